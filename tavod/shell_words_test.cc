#include "tavod/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavod {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    std::string line;
    Words want;
};

const SplitCase kCases[] = {
    // separators
    {"", {}},
    {"   \t\r\n ", {}},
    {"prog", {"prog"}},
    {"/usr/local/bin/weather-svc --verbose", {"/usr/local/bin/weather-svc", "--verbose"}},
    {"  a\tb\r\nc\n", {"a", "b", "c"}},
    {"a    b", {"a", "b"}},
    // double quotes
    {R"("a b" c)", {"a b", "c"}},
    {R"(x"a b"y)", {"xa by"}},
    {R"("" a)", {"", "a"}},
    {R"(a "")", {"a", ""}},
    {R"("say \"hi\"")", {R"(say "hi")"}},
    {R"("back\\slash")", {R"(back\slash)"}},
    {R"("\$HOME \`x\`")", {"$HOME `x`"}},
    {R"("\n\t\a")", {R"(\n\t\a)"}},  // not escapes inside double quotes: the backslash stays
    {"\"a\\\nb\"", {"ab"}},          // \<newline> inside double quotes is removed
    {R"("$HOME" '$HOME')", {"$HOME", "$HOME"}},  // no expansion
    {R"("it's")", {"it's"}},
    {"\"a\tb\nc\"", {"a\tb\nc"}},
    // single quotes
    {R"('a b' c)", {"a b", "c"}},
    {R"('a\b' 'x"y')", {R"(a\b)", R"(x"y)"}},
    {R"('' x)", {"", "x"}},
    {R"(a'b'"c"d)", {"abcd"}},
    // backslash outside quotes
    {R"(a\ b c)", {"a b", "c"}},
    {R"(\"a\")", {R"("a")"}},
    {R"(\'a)", {"'a"}},
    {R"(a\\b)", {R"(a\b)"}},
    {R"(\#a)", {"#a"}},
    {R"(\n)", {"n"}},
    {"a\\\nb", {"ab"}},
    {"a \\\n b", {"a", "b"}},
    // comments
    {"# all comment", {}},
    {"prog arg # a comment \"unclosed", {"prog", "arg"}},
    {"prog #arg", {"prog"}},
    {"prog a#b", {"prog", "a#b"}},
    {"prog #", {"prog"}},
    {"prog ''#x", {"prog", "#x"}},
    {"prog '#x'", {"prog", "#x"}},
    {"a # b\nc", {"a"}},  // the comment runs to the end of the input, not of the line
    // other shell syntax is ordinary text
    {"a|b c;d e>f $X &", {"a|b", "c;d", "e>f", "$X", "&"}},
    // broken quoting: the words completed before the broken one
    {R"(prog a "b c)", {"prog", "a"}},
    {R"(prog a b"c)", {"prog", "a"}},
    {R"(prog 'a)", {"prog"}},
    {R"(prog "a\")", {"prog"}},
    {R"(prog a\)", {"prog"}},
    {R"(")", {}},
    {R"(prog "a" 'b)", {"prog", "a"}},
};

TEST(SplitShellWords, Cases) {
    for (const SplitCase& c : kCases)
        EXPECT_EQ(SplitShellWords(c.line), c.want) << "line: " << c.line;
}

// Every prefix of a line either splits into the words of the whole line's
// completed prefix or stops short; it never crashes and never invents text.
TEST(SplitShellWords, EveryPrefixSplitsCleanly) {
    const std::string line = R"(prog 'a b' "c \"d\" \$e" f\ g h#i # tail)";
    const Words full = SplitShellWords(line);
    ASSERT_EQ(full, (Words{"prog", "a b", R"(c "d" $e)", "f g", "h#i"}));
    for (size_t k = 0; k <= line.size(); ++k) {
        const Words got = SplitShellWords(line.substr(0, k));
        ASSERT_LE(got.size(), full.size()) << k;
        // All but the last word are complete words of the full line; the last may
        // be cut short by the end of the prefix.
        for (size_t w = 0; w + 1 < got.size(); ++w) EXPECT_EQ(got[w], full[w]) << k;
        if (!got.empty()) {
            EXPECT_EQ(full[got.size() - 1].rfind(got.back(), 0), 0u) << k;
        }
    }
}

}  // namespace
}  // namespace tavod
