/*
 * Sends systemd's readiness datagram: it builds a unix socket address from $NOTIFY_SOCKET, opens a
 * throwaway datagram socket and sends once, returning silently at every failed step.
 */
#include "tavod/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tavod {

void NotifyReady() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return;
    const size_t len = std::strlen(name);
    sockaddr_un addr{};
    // len must stay below the size of sun_path, so a path name keeps a zero byte after it from the
    // zeroed addr.
    if (len >= sizeof addr.sun_path) return;
    if (name[0] != '/' && name[0] != '@') return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract: no terminating NUL counts
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    static constexpr char kReady[] = "READY=1";
    (void)::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), addr_len);
    ::close(fd);
}

}  // namespace tavod
