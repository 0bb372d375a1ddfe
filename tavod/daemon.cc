/*
 * Builds and runs the daemon. StartDaemon loads the config, finds or creates the server pair,
 * loads the trust table and services, copies the route table, replaces a dead unix socket, and
 * opens the unix listener and, when an address is set, the TLS listener, each with its own
 * connection limit. Every request goes to Dispatch, which takes the first route that matches the
 * path, then checks trust, then picks the handler for the method. Dispatch runs the handler on the
 * loop or, for offLoop rows, on the worker pool, posting the answer back to the loop. Run blocks
 * on the loop until SIGINT or SIGTERM, then stops the services, closes the listeners and stops the
 * loop.
 */
#include "tavod/daemon.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "middleware/client.h"
#include "middleware/config.h"
#include "middleware/shared/keypair.h"
#include "middleware/shared/log.h"
#include "middleware/shared/tls_config.h"
#include "tavod/api10.h"
#include "tavod/certificates.h"
#include "tavod/debug.h"
#include "tavod/metrics.h"
#include "tavod/monitor.h"
#include "tavod/profile.h"
#include "tavod/service_manager.h"

namespace tavod {

using tavo::Fail;
using tavo::log::Debugf;
using tavo::log::Infof;

namespace {

// Worker threads for handlers that block; the loop itself never waits.
constexpr int kWorkers = 2;

// Adapters from each handler's own signature to Handler; the function is captured by value, and
// only the Daemon parts a handler needs are passed on.
template <class F>
Handler Plain(F f) {
    return [f](Daemon&, const Request& r, const std::string& user) { return f(r, user); };
}
template <class F>
Handler WithServices(F f) {
    return [f](Daemon& d, const Request& r, const std::string& user) {
        return f(d.Services(), r, user);
    };
}
// Trust handlers also get the server certificate path, taken from the Daemon at call time.
template <class F>
Handler WithTrust(F f) {
    return [f](Daemon& d, const Request& r, const std::string& user) {
        return f(d.Trust(), d.CertFile(), r, user);
    };
}

// Watching the bus: both for the administrator only, both on the loop,
// where the relay and its counters live.
Handler MonitorHandler() {
    return [](Daemon&, const Request& r, const std::string& user) {
        return monitorRoute(Monitors(), r, user);
    };
}
// The caller check is made here because the metrics route has no handler of its own; the answer is
// plain text, not JSON.
Handler MetricsHandler() {
    return [](Daemon& d, const Request&, const std::string& user) {
        if (user != "admin") return Forbidden();
        return TextResponse(std::string(kMetricsContentType), d.MetricsText());
    };
}

// Matches "/a/{x}/b" and "/profile/{key:.*}" against a decoded path.
bool MatchRoute(const std::string& pattern, const std::string& path,
                std::map<std::string, std::string>& vars) {
    // Dispatch reuses one vars map across rows, so values left by a row that failed to match are
    // removed.
    vars.clear();
    size_t pi = 0, si = 0;
    while (pi < pattern.size()) {
        if (pattern[pi] == '{') {
            size_t close = pattern.find('}', pi);
            std::string var = pattern.substr(pi + 1, close - pi - 1);
            pi = close + 1;
            auto colon = var.find(':');
            // A ".*" variable takes the whole rest of the path, slashes included:
            // "/profile/{key:.*}" on "/profile/a/b" gives key "a/b", and on "/profile/" gives "".
            if (colon != std::string::npos && var.substr(colon + 1) == ".*") {
                vars[var.substr(0, colon)] = path.substr(si);
                si = path.size();
                continue;
            }
            // Any other variable takes text up to the next slash: "/certificates/{fingerprint}" on
            // "/certificates/ab" gives "ab", and on "/certificates/" it does not match.
            size_t end = path.find('/', si);
            if (end == std::string::npos) end = path.size();
            if (end == si) return false;  // a variable matches one non-empty segment
            vars[var] = path.substr(si, end - si);
            si = end;
            continue;
        }
        if (si >= path.size() || path[si] != pattern[pi]) return false;
        ++pi;
        ++si;
    }
    // The whole path must be used up, so "/certificates" does not match "/certificates/x".
    return si == path.size();
}

// The row named "" gives "/", which matches only the root path.
std::string RoutePattern(const Command& c) {
    return "/" + c.name;
}

// A socket file is stale when no daemon answers on it. The probe is a GET of
// "/" through the daemon client, sent to this very socket: asking the
// configured "local" remote instead could reach another daemon (or none, when
// "local" is a TCP address) and so delete a live daemon's socket.
bool SocketAnswers(const tavo::Config& cfg, const std::string& path) {
    // The probe remote is added to a copy, so the caller's config is not changed.
    tavo::Config probe = cfg;
    probe.Remotes["tavod-probe"] = tavo::RemoteConfig{"unix:" + path};
    auto client = tavo::NewClient(probe, "tavod-probe");
    // A client that cannot be built counts as no answer, so the socket is treated as stale.
    if (!client) return false;
    // Any answer, whatever its status, means a daemon is alive on this socket.
    return client->Get("/").has_value();
}

}  // namespace

// Built once, on the first call. Dispatch takes the first row that matches, so order counts.
// Fields are name, the two untrusted flags, get, put, post, delete, and offLoop; the trailing true
// marks rows whose handlers block.
const std::vector<Command>& RouteTable() {
    static const std::vector<Command> table = {
        {"", false, false, WithServices(api10Root), WithServices(api10Root),
         WithServices(api10Root), WithServices(api10Root)},
        {"certificates", false, false, WithTrust(certificatesGet), nullptr,
         WithTrust(certificatesPost), nullptr, true},
        {"certificates/{fingerprint}", false, false, WithTrust(certificateFingerprintGet), nullptr,
         nullptr, WithTrust(certificateFingerprintDelete), true},
        {"services", false, false, WithServices(servicesGet), WithServices(servicesPut), nullptr,
         nullptr},
        {"services/{name}/stop", false, false, nullptr, WithServices(servicesNameStop), nullptr,
         nullptr},
        {"profile/{key:.*}", false, false, Plain(profileKeyGet), Plain(profileKeyPut),
         Plain(profileKeyPost), Plain(profileKeyDelete), true},
        {"debug", false, false, Plain(debugGet), nullptr, nullptr, nullptr, true},
        {"monitor", false, false, MonitorHandler(), nullptr, MonitorHandler(), nullptr},
        {"metrics", false, false, MetricsHandler(), nullptr, nullptr, nullptr},
    };
    return table;
}

// Over TLS the first client certificate the trust table knows decides the user; over the unix
// socket only the address "@" is trusted, and always as "admin".
std::pair<bool, std::string> Daemon::isTrustedClient(const Peer& peer) const {
    if (peer.over_tls) {
        for (const auto& der : peer.cert_ders)
            if (auto name = clientCerts.CheckTrustState(der)) return {true, *name};
        return {false, ""};
    }
    if (peer.unix_address == "@") return {true, "admin"};
    return {false, ""};
}

// The route is matched before trust, so an unknown path gets 404 even from an untrusted peer. A
// method that is not GET, PUT, POST or DELETE also gets 404, and a route without a handler for the
// method gets 501.
ResponsePtr Daemon::Dispatch(Request& r, const Peer& peer) {
    const Command* row = nullptr;
    for (const auto& c : mux)
        if (MatchRoute(RoutePattern(c), r.path, r.vars)) {
            row = &c;
            break;
        }
    if (!row) {
        Debugf("sending top level 404: %s", r.target);
        return NotFound();
    }
    auto [trusted, user] = isTrustedClient(peer);
    if (!trusted) {
        Debugf("rejecting request from untrusted client");
        return Forbidden();
    }
    Debugf("handling %s %s", r.method, r.target);
    const Handler* h = nullptr;
    if (r.method == "GET")
        h = &row->get;
    else if (r.method == "PUT")
        h = &row->put;
    else if (r.method == "POST")
        h = &row->post;
    else if (r.method == "DELETE")
        h = &row->del;
    else
        return NotFound();
    if (!*h) return NotImplemented();
    if (!row->offLoop) return (*h)(*this, r, user);
    // Blocking work goes to the pool; its answer comes back to the loop.
    auto answer = Deferred();
    // The handler, request and user are copied into the task because the caller's request is not
    // held past this return. The Deferred goes back at once and is resolved on the loop thread.
    // The destructor joins the pool before the loop goes away.
    boost::asio::post(workers, [this, h = *h, req = r, user = std::move(user), answer]() mutable {
        ResponsePtr done = h(*this, req, user);
        boost::asio::post(loop, [answer, done = std::move(done)] { answer->Resolve(done); });
    });
    return answer;
}

std::string Daemon::MetricsText() {
    DaemonMetrics m;
    // All state names from kStopped through kStopping are listed, so the output shows every state
    // even when no service is in it.
    for (int s = kStopped; s <= kStopping; ++s) m.states.push_back(StateText(s));
    for (const auto& svc : services.All())
        m.services.push_back({svc->Name(), svc->StateStr(), svc->Stats(), svc->OpenRequests(),
                              svc->Subscriptions()});
    // Sorting by name keeps the output order stable from one scrape to the next.
    std::sort(m.services.begin(), m.services.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // A listener that was never opened, such as TLS with no listen address, is left out.
    auto listener = [&](const char* name, const std::unique_ptr<Listener>& l) {
        if (!l) return;
        auto st = l->Stats();
        m.listeners.push_back(
            {name, st.open, st.handshakes_refused, st.refused_413, st.refused_431});
    };
    listener("unix", unixl);
    listener("tls", tcpl);
    m.monitors = static_cast<int>(Monitors().size());
    return RenderMetrics(m);
}

// The loop is declared first, so it is built before services takes its executor and destroyed
// last.
Daemon::Daemon() : workers(kWorkers), services(loop.get_executor()) {}

Daemon::~Daemon() {
    // Work still on the pool posts to the loop, so the pool ends first.
    workers.join();
}

tavo::Result<std::unique_ptr<Daemon>> Daemon::StartDaemon(
    std::optional<std::string> listen_override) {
    std::unique_ptr<Daemon> d(new Daemon());
    auto cfg = tavo::LoadConfig();
    if (!cfg) return Fail(cfg.error());
    // The override wins even when it is empty, and an empty address means no TLS listener.
    std::string listen = listen_override ? *listen_override : cfg->ListenAddr;
    std::string sock = tavo::LocalSocketPath();
    Infof("Listening on %s and %s", listen, sock);

    d->certf = tavo::CertPath("server");
    d->keyf = tavo::KeyPath("server");
    Debugf("looking for existing certificates: %s %s", d->certf, d->keyf);
    // The server pair must exist before the trust table is loaded, because Reload reads the server
    // certificate.
    if (auto st = tavo::FindOrGenCert(d->certf, d->keyf); !st) return Fail(st.error());

    d->clientCerts.Reload(d->certf);
    d->services.Reload();

    for (const auto& row : RouteTable()) {
        Debugf("Register handler %s", RoutePattern(row));
        d->mux.push_back(row);
    }

    struct stat st {};
    // lstat also sees a socket file whose target is gone. The file is removed only when nothing
    // answers on it, and ENOENT is accepted in case it vanished in the meantime.
    if (::lstat(sock.c_str(), &st) == 0 && !SocketAnswers(*cfg, sock)) {
        Infof("Detected old but dead unix socket, deleting it...");
        if (::unlink(sock.c_str()) != 0 && errno != ENOENT)
            return Fail(tavo::SysError("remove", sock, errno));
    }

    auto ul = ListenUnix(d->loop, sock);
    if (!ul) return Fail(tavo::Wrap("cannot listen on unix socket", ul.error()));
    d->unixl = std::move(*ul);
    // Mode 0700 and owner root mean only root can connect over the unix socket; on failure the
    // listener is closed before returning.
    if (::chmod(sock.c_str(), 0700) != 0) {
        auto e = tavo::SysError("chmod", sock, errno);
        d->unixl->Close();
        return Fail(e);
    }
    if (::chown(sock.c_str(), 0, 0) != 0) {
        auto e = tavo::SysError("chown", sock, errno);
        d->unixl->Close();
        return Fail(e);
    }

    if (!listen.empty()) {
        auto tls = tavo::GetTLSConfig(d->certf, d->keyf, tavo::TlsSide::kServer);
        if (!tls) {
            d->unixl->Close();
            return Fail(tls.error());
        }
        auto tl = ListenTLS(d->loop, listen, *tls);
        if (!tl) {
            d->unixl->Close();
            return Fail(tavo::Wrap("cannot listen on TCP address " + listen, tl.error()));
        }
        d->tcpl = std::move(*tl);
    }

    // Each listener has its own connection budget within the descriptor
    // limit, so connections to the TCP port can never use up the unix
    // socket's; what is left over is for service pipes and files.
    ServerLimits unix_limits, tls_limits;
    // Example: with a soft limit of 1024, usable is 768, the unix socket gets at most 576 and TLS
    // at most 192. With a limit of 200, usable is raised to 64, giving 48 and 16. If getrlimit
    // fails or there is no limit, the defaults stay.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        long usable = static_cast<long>(lim.rlim_cur) - 256;
        if (usable < 64) usable = 64;
        long unix_budget = std::min<long>(unix_limits.max_connections, usable * 3 / 4);
        long tls_budget =
            std::min<long>(tls_limits.max_connections, std::max<long>(usable - unix_budget, 16));
        unix_limits.max_connections = static_cast<int>(unix_budget);
        tls_limits.max_connections = static_cast<int>(tls_budget);
        // TLS handshakes under way can never exceed the TLS connection limit.
        tls_limits.max_handshakes = std::min(tls_limits.max_handshakes, tls_limits.max_connections);
    }
    // A raw pointer is captured because the unique_ptr is moved out to the caller on return.
    Daemon* self = d.get();
    auto dispatch = [self](Request& r, const Peer& p) { return self->Dispatch(r, p); };
    d->unixl->Serve(dispatch, unix_limits);
    if (d->tcpl) d->tcpl->Serve(dispatch, tls_limits);
    return d;
}

tavo::Status Daemon::Run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) return Fail(tavo::SysError("signalfd", "", errno));
    boost::asio::posix::stream_descriptor signals(loop, sfd);
    signalfd_siginfo info{};
    bool stopping = false;
    // Reads one signal and is not re-armed; stopping also ensures StopAll starts only once.
    std::function<void()> wait_signal = [&] {
        signals.async_read_some(boost::asio::buffer(&info, sizeof info),
                                [&](const boost::system::error_code& ec, size_t) {
                                    if (ec || stopping) return;
                                    stopping = true;
                                    Infof("Services stopping");
                                    // When the services have stopped, closing both listeners and
                                    // stopping the loop makes loop.run return below.
                                    services.StopAll([this] {
                                        Infof("Services stopped");
                                        if (unixl) unixl->Close();
                                        if (tcpl) tcpl->Close();
                                        loop.stop();
                                    });
                                });
    };
    wait_signal();
    // signals, info and stopping are locals referenced by the handlers, and they stay alive while
    // run blocks.
    loop.run();
    return {};
}

}  // namespace tavod
