/*
 * Writes until the whole text is gone, dropping the written prefix after each partial write. It
 * retries after EINTR and, on EAGAIN, waits with poll, without a timeout, until the descriptor
 * accepts more.
 */
#include "middleware/shared/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tavo {

Status WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            // An interrupted poll just loops back to write.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(SysError("write", "", errno));
            continue;
        }
        return Fail(SysError("write", "", errno));
    }
    return {};
}

}  // namespace tavo
