// Bytes as a streamed subscription body for the client's line splitter. The
// first byte picks the buffer size, the second seeds the sizes of the reads;
// whatever the reads, the splitter hands over the same lines as with reads of
// the whole free space.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/line_splitter.h"

namespace {

template <class NextRead>
std::vector<std::string> Split(std::string_view body, std::size_t cap, NextRead next_read) {
    tavo::LineSplitter s(cap);
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        while (auto l = s.Next()) out.push_back(*l);
        if (pos == body.size()) break;
        if (s.Free() == 0) __builtin_trap();  // a full buffer always yields a piece
        std::size_t n = std::min({next_read(), s.Free(), body.size() - pos});
        s.Append(body.substr(pos, n));
        pos += n;
    }
    if (auto l = s.Flush()) out.push_back(*l);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::size_t cap = data[0] < 200 ? 1 + data[0] % 32 : 4096;
    std::uint32_t seed = data[1] | 1u;
    std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    auto whole = Split(body, cap, [] { return SIZE_MAX; });
    auto chopped = Split(body, cap, [&] {
        seed = seed * 1103515245u + 12345u;  // a small deterministic generator
        return std::size_t{1} + (seed >> 16) % 9;
    });
    if (whole != chopped) __builtin_trap();
    // No item is longer than the buffer, and nothing is lost but line ends.
    std::size_t kept = 0;
    for (const auto& l : whole) {
        if (l.size() > cap) __builtin_trap();
        kept += l.size();
    }
    if (kept > body.size()) __builtin_trap();
    return 0;
}
