/*
 * Tests RenderTable with the service table's headers, covering centring, wrapping, column widening
 * and right alignment. It also unit-tests IsNumber, WrapCell at the default 30-column limit, and
 * DisplayWidth.
 */
#include "tavo/table.h"

#include <gtest/gtest.h>

namespace tavo::cli {
namespace {

TEST(TableTest, HeadersOnly) {
    // With no rows, the header block is followed directly by the closing border. Each column is
    // then exactly as wide as its upper-cased header.
    EXPECT_EQ(RenderTable({"Service Name", "State", "Exec"}, {}),
              "+--------------+-------+------+\n"
              "| SERVICE NAME | STATE | EXEC |\n"
              "+--------------+-------+------+\n"
              "+--------------+-------+------+\n");
}

// Each case gives its rows and the full expected drawing. In the wrap case,
// "/usr/lib/tavo/echo-service" is 26 wide, and adding " --port" would reach 33, over 30. The break
// falls there, and the EXEC column becomes 26 wide. In the numbers case all three cells pass
// IsNumber and are padded on the left.
TEST(TableTest, Table) {
    struct Case {
        std::vector<std::vector<std::string>> rows;
        std::string want;
    } cases[] = {
        // Headers centred; odd padding puts the extra space on the right.
        {{{"web", "running", "/usr/bin/web"}},
         "+--------------+---------+--------------+\n"
         "| SERVICE NAME |  STATE  |     EXEC     |\n"
         "+--------------+---------+--------------+\n"
         "| web          | running | /usr/bin/web |\n"
         "+--------------+---------+--------------+\n"},
        {{{"a", "stopped", "x"}, {"b", "started error", "y"}},
         "+--------------+---------------+------+\n"
         "| SERVICE NAME |     STATE     | EXEC |\n"
         "+--------------+---------------+------+\n"
         "| a            | stopped       | x    |\n"
         "| b            | started error | y    |\n"
         "+--------------+---------------+------+\n"},
        // A 40-character command line wraps over two lines; other cells are blank there.
        {{{"echo", "running", "/usr/lib/tavo/echo-service --port 80 -v"}},
         "+--------------+---------+----------------------------+\n"
         "| SERVICE NAME |  STATE  |            EXEC            |\n"
         "+--------------+---------+----------------------------+\n"
         "| echo         | running | /usr/lib/tavo/echo-service |\n"
         "|              |         | --port 80 -v               |\n"
         "+--------------+---------+----------------------------+\n"},
        // One word longer than 30 widens its column.
        {{{"x", "running", "/a/very/long/path/without/any/space/at/all"}},
         "+--------------+---------+--------------------------------------------+\n"
         "| SERVICE NAME |  STATE  |                    EXEC                    |\n"
         "+--------------+---------+--------------------------------------------+\n"
         "| x            | running | /a/very/long/path/without/any/space/at/all |\n"
         "+--------------+---------+--------------------------------------------+\n"},
        // Numbers are aligned right.
        {{{"42", "1,000", "3.5"}},
         "+--------------+-------+------+\n"
         "| SERVICE NAME | STATE | EXEC |\n"
         "+--------------+-------+------+\n"
         "|           42 | 1,000 |  3.5 |\n"
         "+--------------+-------+------+\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RenderTable({"Service Name", "State", "Exec"}, c.rows), c.want);
}

// Accepted forms are optional surrounding whitespace, an optional minus, digits either plain or in
// well-formed groups of three, and an optional fraction with digits. A plus sign, an exponent,
// empty parts and stray characters are rejected.
TEST(TableTest, IsNumber) {
    struct Case {
        const char* in;
        bool want;
    } cases[] = {
        {"42", true},    {"-42", true},        {" 7 ", true},     {"\t3.25\n", true},
        {"1,000", true}, {"12,345,678", true}, {"1234567", true}, {"999,999.5", true},
        {"0.5", true},   {"", false},          {"-", false},      {"abc", false},
        {"1,00", false}, {"1234,567", false},  {"1,2345", false}, {"1,", false},
        {",100", false}, {"1.", false},        {".5", false},     {"1.5.2", false},
        {"--1", false},  {"1 2", false},       {"+1", false},     {"1e3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsNumber(c.in), c.want) << '"' << c.in << '"';
}

// Empty input still yields one empty line. Thirty characters stay on one line because the limit is
// inclusive. In the alphabet case "a" to "o" fill 29 columns, and adding " p" would make 31, so
// "p" moves down. A word longer than the limit stands alone, and newlines split the text first.
TEST(TableTest, WrapCell) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {""}},
        {"short", {"short"}},
        {"exactly thirty characters long", {"exactly thirty characters long"}},
        {"a b c d e f g h i j k l m n o p", {"a b c d e f g h i j k l m n o", "p"}},
        {"word-longer-than-thirty-characters x", {"word-longer-than-thirty-characters", "x"}},
        {"two\nlines", {"two", "lines"}},
    };
    for (const auto& c : cases) EXPECT_EQ(WrapCell(c.in), c.want) << c.in;
}

// The two bytes of é count once, and the colour sequences count nothing.
TEST(TableTest, DisplayWidthCountsCharactersNotBytesOrColours) {
    EXPECT_EQ(DisplayWidth("caf\xc3\xa9"), 4u);
    EXPECT_EQ(DisplayWidth("\x1b[1;31mred\x1b[0m"), 3u);
    EXPECT_EQ(DisplayWidth(""), 0u);
}

}  // namespace
}  // namespace tavo::cli
