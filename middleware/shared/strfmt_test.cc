/*
 * Checks Sprintf's output for each supported verb, flag and argument kind, and the markers left
 * for missing arguments.
 */
#include "middleware/shared/strfmt.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

// Each row pairs a call with its exact expected text. Together the rows cover the signed %#x sign
// handling, left-justified widths, list arguments, literal %%, an Error argument, a missing
// argument and zero padding after a minus sign.
TEST(Sprintf, Verbs) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {Sprintf("unknown remote name: %q", "a\"b"), "unknown remote name: \"a\\\"b\""},
        {Sprintf("%s failed: [%#x]", "f", -4110), "f failed: [-0x100e]"},
        {Sprintf("[%#x]", 5), "[0x5]"},
        {Sprintf("return code=0x%x", static_cast<unsigned>(-1)), "return code=0xffffffff"},
        {Sprintf("\t%-10s - %s\n", "get", "GET method"), "\tget        - GET method\n"},
        {Sprintf("%-15s|", "TAVO_DIR"), "TAVO_DIR       |"},
        {Sprintf("Run command %s for %v", "get", std::vector<std::string>{"tavo", "get", "x"}),
         "Run command get for [tavo get x]"},
        {Sprintf("%d%%", 50), "50%"},
        {Sprintf("%v %v", true, 1.5), "true 1.5"},
        {Sprintf("%s", Error("boom")), "boom"},
        {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
        {Sprintf("%5d|%05d", 42, -42), "   42|-0042"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, QuoteEscapesControlCharacters) {
    // Quote is reached through strfmt.h, which includes quote.h.
    EXPECT_EQ(Quote("a\nb\tc\x01"), "\"a\\nb\\tc\\x01\"");
    EXPECT_EQ(Quote(""), "\"\"");
}

}  // namespace
}  // namespace tavo
