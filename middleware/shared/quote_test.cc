/*
 * Checks the three quoting functions against a table of exact outputs. All three wrap the text in
 * double quotes and escape the quote and the backslash. Quote and QuoteUtf8 use short escapes such
 * as \n and \t, while QuoteAscii writes every control byte as \x and two hex digits. For bytes at
 * or above 0x80, Quote leaves them raw even when invalid, QuoteUtf8 escapes invalid or cut-short
 * sequences byte by byte, and QuoteAscii escapes every such byte.
 */
#include "middleware/shared/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

// One row per input; every variant's exact output side by side.
TEST(Quote, EveryVariant) {
    struct Case {
        std::string in, quote, utf8, ascii;
    } cases[] = {
        {"", "\"\"", "\"\"", "\"\""},
        {"abc", "\"abc\"", "\"abc\"", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"a\nb\tc\x01", "\"a\\nb\\tc\\x01\"", "\"a\\nb\\tc\\x01\"", "\"a\\x0ab\\x09c\\x01\""},
        {"a\tb\x01", "\"a\\tb\\x01\"", "\"a\\tb\\x01\"", "\"a\\x09b\\x01\""},
        {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\"", "\"\\a\\b\\f\\r\\v\"",
         "\"\\x07\\x08\\x0c\\x0d\\x0b\""},
        {"\x7f", "\"\\x7f\"", "\"\\x7f\"", "\"\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\"", "\"caf\\xc3\\xa9\""},
        {"\xff", "\"\xff\"", "\"\\xff\"", "\"\\xff\""},
        {"\xc2\x85", "\"\xc2\x85\"", "\"\\u0085\"", "\"\\xc2\\x85\""},
        {"\xe2\x82", "\"\xe2\x82\"", "\"\\xe2\\x82\"", "\"\\xe2\\x82\""},  // cut short
        {"\xed\xa0\x80", "\"\xed\xa0\x80\"", "\"\\xed\\xa0\\x80\"",
         "\"\\xed\\xa0\\x80\""},  // surrogate
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"",
         "\"\\xf0\\x9f\\x98\\x80\""},
        {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\"", "\"say \\\"hi\\\"\\n\"",
         "\"say \\\"hi\\\"\\x0a\""},
    };
    for (const auto& c : cases) {
        // The input is streamed after each failed check so the message shows which row failed.
        EXPECT_EQ(Quote(c.in), c.quote) << c.in;
        EXPECT_EQ(QuoteUtf8(c.in), c.utf8) << c.in;
        EXPECT_EQ(QuoteAscii(c.in), c.ascii) << c.in;
    }
}

}  // namespace
}  // namespace tavo
