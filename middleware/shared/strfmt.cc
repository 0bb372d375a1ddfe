/*
 * Renders Go-style printf templates over a list of FmtArg values. VSprintf scans the template and
 * copies plain characters. At each '%' it parses flags, a width and a verb into a Directive, hands
 * the next argument to Render to turn it into text, then gives that text to Pad to fit the width.
 * Arguments are consumed strictly left to right, and only by a verb other than '%'. Directives
 * without an argument or without a verb leave Go-style "%!" markers in the output instead of
 * failing.
 */
#include "middleware/shared/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavo {
namespace {

// A width of -1 means none was given; the verb stays 'v' only until VSprintf stores the parsed
// one.
struct Directive {
    bool minus = false, plus = false, sharp = false, zero = false;
    int width = -1;
    char verb = 'v';
};

// Pads only up to the width and never truncates. '-' pads on the right and wins over '0'. '0'
// inserts zeros after any leading sign, so "-42" at width 5 becomes "-0042". Otherwise spaces go
// on the left.
std::string Pad(std::string s, const Directive& sp) {
    if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
    size_t n = sp.width - s.size();
    if (sp.minus) return s + std::string(n, ' ');
    if (sp.zero) {
        size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        s.insert(at, n, '0');
        return s;
    }
    return std::string(n, ' ') + s;
}

// to_chars in base 16 gives lowercase digits with no prefix, and 16 digits at most, so 32 bytes is
// enough. The "0x" prefix stays lowercase even for %#X.
std::string Hex(std::uint64_t u, bool sharp, bool upper) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
    std::string s(buf, r.ptr);
    if (upper)
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return sharp ? "0x" + s : s;
}

// Emits two digits per byte, high nibble first, with no separator or prefix. Bytes are read as
// unsigned so high bytes index within the table.
std::string HexText(std::string_view t, bool upper) {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* d = upper ? up : lo;
    std::string s;
    for (unsigned char c : t) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Dispatches on the argument's type first and the verb second. The width and the '-' and '0' flags
// are left to Pad.
std::string Render(const FmtArg& a, const Directive& sp) {
    const auto& v = a.v;
    char verb = sp.verb;
    if (auto* s = std::get_if<std::string>(&v)) {
        if (verb == 'q') return Quote(*s);
        if (verb == 'x' || verb == 'X') return HexText(*s, verb == 'X');
        if (verb == 's' || verb == 'v') return *s;
        // A verb a text cannot take is shown inline as "%!<verb>(string=<text>)", not rejected.
        return "%!" + std::string(1, verb) + "(string=" + *s + ")";
    }
    if (auto* i = std::get_if<std::int64_t>(&v)) {
        if (verb == 'x' || verb == 'X') {
            // Go prints a negative number in hex with a leading minus.
            bool neg = *i < 0;
            // The magnitude is negated in unsigned arithmetic, so INT64_MIN works too. For -4110
            // the magnitude is 4110, giving "100e" and, with '#', "-0x100e".
            std::uint64_t mag =
                neg ? (~static_cast<std::uint64_t>(*i) + 1) : static_cast<std::uint64_t>(*i);
            return (neg ? "-" : (sp.plus ? "+" : "")) + Hex(mag, sp.sharp, verb == 'X');
        }
        // Any other verb prints decimal; '+' adds a sign only to non-negative values.
        std::string s = std::to_string(*i);
        if (sp.plus && *i >= 0) s = "+" + s;
        return s;
    }
    if (auto* u = std::get_if<std::uint64_t>(&v)) {
        if (verb == 'x' || verb == 'X') return Hex(*u, sp.sharp, verb == 'X');
        // Unsigned values ignore the '+' flag.
        return std::to_string(*u);
    }
    if (auto* d = std::get_if<double>(&v)) {
        // %f gives six decimals through snprintf; every other verb gives the shortest form through
        // FormatFloatG.
        if (verb == 'f') {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%f", *d);
            return buf;
        }
        return FormatFloatG(*d);
    }
    // A bool prints as true or false whatever the verb.
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    // Elements are joined by single spaces inside brackets and quoted only under %q, so
    // {"tavo","get","x"} under %v gives "[tavo get x]".
    if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
        std::string s = "[";
        for (size_t k = 0; k < l->size(); ++k) {
            if (k) s += ' ';
            s += verb == 'q' ? Quote((*l)[k]) : (*l)[k];
        }
        return s + "]";
    }
    return "";
}

}  // namespace

// NaN and the infinities are spelled as Go spells them. to_chars without a precision gives the
// shortest digits that read back to the same double, so 1.5 gives "1.5". Zero is kept out of the
// magnitude test and always prints in fixed form.
std::string FormatFloatG(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Go's %v uses the shortest representation, switching to exponent form for
    // exponents < -4 or >= 21.
    double a = std::fabs(d);
    std::to_chars_result r;
    if (a != 0 && (a < 1e-4 || a >= 1e21))
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    else
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string VSprintf(std::string_view fmt, const std::vector<FmtArg>& args) {
    std::string out;
    size_t argi = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // A '%' that ends the template emits "%!(NOVERB)" and stops the scan.
        if (++i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Directive sp;
        // Flags may come in any order and may repeat. The first '0' is taken as a flag, so "%05d"
        // means zero padding to width 5.
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-')
                sp.minus = true;
            else if (f == '+')
                sp.plus = true;
            else if (f == '#')
                sp.sharp = true;
            else if (f == '0')
                sp.zero = true;
            else
                break;
        }
        // The width is built digit by digit from -1, so "15" gives 1 and then 15.
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i] - '0');
            ++i;
        }
        // Flags or a width with nothing after them also end the scan with "%!(NOVERB)".
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = fmt[i];
        // "%%" (with any flags or width) emits one '%' and consumes no argument.
        if (sp.verb == '%') {
            out += '%';
            continue;
        }
        // A missing argument leaves "%!<verb>(MISSING)" and formatting goes on; it is not an
        // error.
        if (argi >= args.size()) {
            out += "%!" + std::string(1, sp.verb) + "(MISSING)";
            continue;
        }
        // argi advances only here, so each verb consumes exactly one argument in order.
        out += Pad(Render(args[argi++], sp), sp);
    }
    return out;
}

}  // namespace tavo
