/*
 * Turns errno values into lowercase message text, builds system-call errors of the form "op path:
 * text" that keep the errno, and reads a whole file into a string, reporting open and read
 * failures in that form.
 */
#include "middleware/shared/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace tavo {

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    std::string out(s);
    // Only the first character is lowered, so "Permission denied" becomes "permission denied" and
    // the rest of strerror's wording stays as it is.
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

// "open /etc/tavo/tavo.conf: permission denied"
Error SysError(std::string_view op, std::string_view path, int err) {
    std::string m(op);
    // With an empty path the space is left out too, giving "read: <text>" rather than "read :
    // <text>".
    if (!path.empty()) {
        m += ' ';
        m += path;
    }
    m += ": ";
    m += ErrnoText(err);
    Error e(std::move(m));
    e.sys_errno = err;
    return e;
}

Result<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried; it is not reported as a failure.
            if (errno == EINTR) continue;
            // The error is built before close because close may change errno.
            Error e = SysError("read", path, errno);
            ::close(fd);
            return Fail(std::move(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace tavo
