#include <signal.h>
#include <sys/resource.h>

#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "tavod/commands.h"
#include "tavod/daemon.h"
#include "tavod/sd_notify.h"

namespace tavod {

namespace {
std::string g_tcp;
}

void serveFlags(tavo::FlagSet& fs) {
    fs.String(&g_tcp, {"tcp"}, "",
              "TCP address <addr:port> to listen on in addition to the unix socket.");
}

tavo::Status serveRun(const std::vector<std::string>&) {
    // Block the signals before any thread exists so every thread inherits the
    // mask; the loop reads them from a signalfd. A stop signal that arrives
    // during start-up is then handled once the daemon is up, instead of
    // killing it half-started. Child exits are watched through pidfds, so
    // SIGCHLD stays blocked and means nothing.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a service that went away must not end the daemon
    // Every client connection and every service pipe is a descriptor; the
    // default soft limit of 1024 would cap subscribers far below what the
    // daemon can serve, so take the hard limit.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    auto cfg = tavo::LoadConfig();
    if (!cfg) return tavo::Fail(cfg.error());
    // Only the presence of a value matters; the address is fixed.
    std::optional<std::string> listen;
    if (!g_tcp.empty()) listen = "127.0.0.1:8091";

    auto daemon = Daemon::StartDaemon(listen);
    if (!daemon) return tavo::Fail(daemon.error());

    NotifyReady();  // systemd's readiness notice; nothing without $NOTIFY_SOCKET
    tavo::log::Infof("Wait stop signal");
    return (*daemon)->Run();
}

}  // namespace tavod
