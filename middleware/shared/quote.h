// The quoting family: a text between double quotes with escapes, in the three
// forms our fixed messages use.
//
//   Quote      Go's %q over bytes: \" \\ \a \b \f \n \r \t \v, \xNN for other
//              control bytes and DEL; bytes from 0x80 up pass as they are.
//              Log lines, Sprintf's %q, option errors.
//   QuoteUtf8  strconv.Quote: as Quote, but checks UTF-8: a byte that starts
//              no valid sequence is \xNN, a C1 control (U+0080..U+009F) is
//              \u00NN, other characters stay. riggle's "command %q not found".
//   QuoteAscii only \" and \\ escaped, every other byte outside 0x20..0x7e as
//              \xNN: names read from a possibly damaged store file.
//
// Header-only: the riggle reader's fuzz target is built from a fixed list of
// sources by another compiler, and must not need one more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {
namespace quote_detail {

inline constexpr char kHex[] = "0123456789abcdef";

inline void HexByte(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// One ASCII byte in Go's %q form.
inline void AsciiEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                HexByte(out, c);
            else
                out += static_cast<char>(c);
    }
}

// Length of the valid UTF-8 sequence at s[i] (0 when invalid) and its code point.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace quote_detail

inline std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) quote_detail::AsciiEscaped(out, c);
    return out + "\"";
}

inline std::string QuoteUtf8(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            quote_detail::AsciiEscaped(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = quote_detail::DecodeUtf8(s, i, cp);
        if (n == 0) {
            quote_detail::HexByte(out, c);
            ++i;
        } else if (cp < 0xA0) {
            out += "\\u00";
            out += quote_detail::kHex[cp >> 4];
            out += quote_detail::kHex[cp & 15];
            i += n;
        } else {
            out += s.substr(i, n);
            i += n;
        }
    }
    return out + "\"";
}

inline std::string QuoteAscii(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            quote_detail::HexByte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace tavo
