#include "riggle/cli/quote.h"

#include <cstdint>

namespace riggle::cli {
namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (0 when invalid) and its code point.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n;
    std::uint32_t min;
    // Lead bytes C0, C1 and F5 and above are rejected outright; overlong and surrogate forms are
    // caught after decoding.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // E.g. ED A0 80 decodes to U+D800, a surrogate, and E0 80 80 decodes to 0, below the minimum
    // 0x800; both return 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string GoQuote(std::string_view s) {
    std::string q = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': q += "\\\""; break;
                case '\\': q += "\\\\"; break;
                case '\a': q += "\\a"; break;
                case '\b': q += "\\b"; break;
                case '\f': q += "\\f"; break;
                case '\n': q += "\\n"; break;
                case '\r': q += "\\r"; break;
                case '\t': q += "\\t"; break;
                case '\v': q += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        q += "\\x";
                        q += kHex[c >> 4];
                        q += kHex[c & 15];
                    } else {
                        q += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) {
            q += "\\x";
            q += kHex[c >> 4];
            q += kHex[c & 15];
            ++i;
        } else if (cp < 0xA0) {
            q += "\\u00";
            q += kHex[cp >> 4];
            q += kHex[cp & 15];
            i += n;
        } else {
            q += s.substr(i, n);
            i += n;
        }
    }
    return q + "\"";
}

}  // namespace riggle::cli
