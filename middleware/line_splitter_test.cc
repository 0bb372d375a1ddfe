#include "middleware/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {
namespace {

// Feeds `input` in reads of `step` bytes (never more than the free space), as
// the subscription reader does, and collects what it hands over.
std::vector<std::string> Split(const std::string& input, std::size_t cap, std::size_t step) {
    LineSplitter s(cap);
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        while (auto l = s.Next()) out.push_back(*l);
        if (pos == input.size()) break;
        std::size_t n = std::min({step, s.Free(), input.size() - pos});
        s.Append(std::string_view(input).substr(pos, n));
        pos += n;
    }
    if (auto l = s.Flush()) out.push_back(*l);
    return out;
}

TEST(LineSplitterTest, EveryReadSize) {
    std::string x10000(10000, 'x');
    struct Case {
        std::string in;
        std::size_t cap;
        std::vector<std::string> want;
    } cases[] = {
        {"a\nb\n", 8, {"a", "b"}},
        {"a\r\nb", 8, {"a", "b"}},
        {"\n", 8, {""}},
        {"{\"a\":1}\n\n", 16, {"{\"a\":1}", ""}},
        {"a\rb\n", 8, {"a\rb"}},
        {"abcdefghij\n", 4, {"abcd", "efgh", "ij"}},
        {"abcd\nef\n", 4, {"abcd", "ef"}},          // a line that fills the buffer exactly
        {"abc\r\nd\n", 4, {"abc", "d"}},            // "\r\n" across the buffer's edge
        {"abc\rdef\n", 4, {"abc", "\rdef"}},        // a lone "\r" at the edge stays data
        {"abcdabcd\n\n", 4, {"abcd", "abcd", ""}},  // an empty line after it still counts
        {x10000 + "\n",
         4096,
         {std::string(4096, 'x'), std::string(4096, 'x'), std::string(1808, 'x')}},
    };
    for (const auto& c : cases)
        for (std::size_t step = 1; step <= c.cap; ++step)
            EXPECT_EQ(Split(c.in, c.cap, step), c.want) << c.in.substr(0, 20) << " step " << step;
}

}  // namespace
}  // namespace tavo
