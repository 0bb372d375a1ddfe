/*
 * Small text helpers for the wrappers: mask to prefix length, caller name for error messages,
 * signed hex statuses and newline trimming. ToMaskBits parses through parseIPv4, which takes a
 * plain dotted quad or IPv4-mapped IPv6 text, then checks that the mask is one leading run of
 * ones. funcName passes the compiler's function text to bareFunctionName and adds a fixed package
 * prefix.
 */
#include "util.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vexil::tarn {

namespace {

// Accepts a dotted quad, or an IPv4-mapped IPv6 text as Go's ParseIP does.
bool parseIPv4(std::string_view text, uint32_t* out) {
    std::string s(text);
    in_addr a4{};
    // The IPv4 form refuses three-part text such as "255.255.255" and the leading zero in "00".
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
        *out = ntohl(a4.s_addr);
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only the ::ffff: prefix is taken; "ffff::" parses as IPv6 but is refused here.
    if (std::memcmp(a6.s6_addr, kMapped, sizeof kMapped) != 0) return false;
    uint32_t v = 0;
    for (int i = 12; i < 16; i++) v = (v << 8) | a6.s6_addr[i];
    *out = v;
    return true;
}

}  // namespace

std::string ToMaskBits(std::string_view mask) {
    uint32_t m = 0;
    if (!parseIPv4(mask, &m)) return "0";
    int ones = std::countl_one(m);
    // A canonical mask has no one bit after its leading run.
    if (ones < 32 && (m << ones) != 0) return "0";
    return std::to_string(ones);
}

std::string bareFunctionName(std::string_view pretty) {
    size_t paren = pretty.find('(');
    std::string_view head = pretty.substr(0, paren);
    // Cuts at the first "(" and keeps what follows the last ":" or blank, so "int main()" gives
    // "main".
    size_t start = head.find_last_of(": ");
    return std::string(start == std::string_view::npos ? head : head.substr(start + 1));
}

std::string funcName(std::source_location loc) {
    return "vexil/libvexil/drivers/tarn." + bareFunctionName(loc.function_name());
}

std::string SignedHex(int status) {
    // Widened first so negating the smallest int cannot overflow; it prints as -0x80000000.
    long long v = status;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s0x%llx", v < 0 ? "-" : "",
                  static_cast<unsigned long long>(v < 0 ? -v : v));
    return buf;
}

std::string trimOneNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace vexil::tarn
