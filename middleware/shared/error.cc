#include "middleware/shared/error.h"

#include <cctype>
#include <cstring>

namespace tavo {

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    std::string out(s);
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

// "open /etc/tavo/tavo.conf: permission denied"
Error SysError(std::string_view op, std::string_view path, int err) {
    std::string m(op);
    if (!path.empty()) {
        m += ' ';
        m += path;
    }
    m += ": ";
    m += ErrnoText(err);
    return Error(std::move(m));
}

}  // namespace tavo
