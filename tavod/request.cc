/*
 * Decodes percent-escaped URL components and looks up query parameters. QueryValue splits the raw
 * query on '&' and '=', turns '+' into a space, then percent-decodes each name and value.
 */
#include "tavod/request.h"

namespace tavod {

namespace {
// Returns -1 for any character that is not a hexadecimal digit.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // An escape needs two more characters, so "%4" at the end of the input fails, while "%41"
        // decodes to 'A'.
        if (i + 2 >= in.size()) return false;
        int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string Request::QueryValue(const std::string& name) const {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string part = query.substr(pos, amp - pos);
        size_t eq = part.find('=');
        // A part without '=' has an empty value, so "recursive" alone gives "".
        std::string k = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
        for (auto& c : k)
            if (c == '+') c = ' ';
        for (auto& c : v)
            if (c == '+') c = ' ';
        std::string dk, dv;
        // A part whose name or value has a bad escape is skipped and the scan goes on. The first
        // matching part wins, so "recursive=1&recursive=0" gives "1".
        if (PercentDecode(k, dk) && dk == name && PercentDecode(v, dv)) return dv;
        pos = amp + 1;
    }
    return "";
}

}  // namespace tavod
