/*
 * Tests the option parsers against a fixture table with one text option (name, n) and one switch
 * (on, o). It covers the ParseBool spellings, the ParseGo forms with and without interspersed, the
 * same bad command lines worded in each of the three error styles, and help being recognised by
 * identity in both parsers.
 */
#include "middleware/shared/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::opt {
namespace {

using Args = std::vector<std::string>;

// Each case builds its own Fixture, so values set by one case cannot leak into the next; the
// table's pointers aim at this object's own members.
struct Fixture {
    std::string name;
    bool on = false;
    Table table;
    Fixture() {
        table.Add({Kind::kText, {"name", "n"}, &name, nullptr, "", "a text"});
        table.Add({Kind::kSwitch, {"on", "o"}, nullptr, &on, "false", "a switch"});
    }
};

TEST(ParseBool, GoSpellings) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        EXPECT_EQ(ParseBool(t), true) << t;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        EXPECT_EQ(ParseBool(f), false) << f;
    for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

TEST(ParseGo, Forms) {
    // The first case stops at "rest", so -on stays positional. The second reads on past it, the
    // third ends options at "--", the fourth stops at "-", and the fifth shows a text option
    // taking "-o" as its value.
    struct Case {
        Args args;
        bool interspersed;
        Args positional;
        std::string name;
        bool on;
    } cases[] = {
        {{"-name", "x", "rest", "-on"}, false, {"rest", "-on"}, "x", false},
        {{"-name", "x", "rest", "-on"}, true, {"rest"}, "x", true},
        {{"--name=x", "--on=false", "--", "-on"}, true, {"-on"}, "x", false},
        {{"-", "-on"}, false, {"-", "-on"}, "", false},
        {{"-n", "-o"}, false, {}, "-o", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // bad_switch keeps its default of kGoFlag; only successful parses are checked here.
        auto got = ParseGo(f.table, c.args, {.interspersed = c.interspersed});
        ASSERT_TRUE(got) << testing::PrintToString(c.args);
        EXPECT_EQ(*got, c.positional) << testing::PrintToString(c.args);
        EXPECT_EQ(f.name, c.name) << testing::PrintToString(c.args);
        EXPECT_EQ(f.on, c.on) << testing::PrintToString(c.args);
    }
}

// Each message style, from the same bad command lines.
TEST(Parse, MessageStyles) {
    // Only --on=maybe reaches Set, where the three styles differ. For an unknown option or a
    // missing value, the only difference is that ParseGnu names the option as typed ("--bogus")
    // and the Go styles use one dash.
    struct Case {
        Args args;
        std::string gnu, go_flag, go_boolean;
    } cases[] = {
        {{"--on=maybe"},
         "invalid value \"maybe\" for flag --on: strconv.ParseBool: parsing \"maybe\": invalid "
         "syntax",
         "invalid value \"maybe\" for flag -on: parse error",
         "invalid boolean value \"maybe\" for -on: parse error"},
        {{"--bogus"},
         "flag provided but not defined: --bogus",
         "flag provided but not defined: -bogus",
         "flag provided but not defined: -bogus"},
        {{"--name"},
         "flag needs an argument: --name",
         "flag needs an argument: -name",
         "flag needs an argument: -name"},
        {{"-x"},
         "flag provided but not defined: -x",
         "flag provided but not defined: -x",
         "flag provided but not defined: -x"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto gnu = ParseGnu(f.table, c.args);
        auto go_flag = ParseGo(f.table, c.args, {});
        auto go_boolean = ParseGo(f.table, c.args, {.bad_switch = BadSwitch::kGoBoolean});
        // Each parser must fail on each line, so reading error() below is valid.
        ASSERT_FALSE(gnu || go_flag || go_boolean) << testing::PrintToString(c.args);
        EXPECT_EQ(gnu.error().message, c.gnu);
        EXPECT_EQ(go_flag.error().message, c.go_flag);
        EXPECT_EQ(go_boolean.error().message, c.go_boolean);
    }
}

// The fixture has no h or help option, so both spellings must give HelpRequested in both parsers;
// -help is checked with ParseGo alone.
TEST(Parse, HelpIsRecognisedByIdentity) {
    for (const Args& args : {Args{"-h"}, Args{"--help"}}) {
        Fixture f;
        auto gnu = ParseGnu(f.table, args);
        auto go = ParseGo(f.table, args, {});
        ASSERT_FALSE(gnu);
        ASSERT_FALSE(go);
        EXPECT_TRUE(gnu.error().Is(HelpRequested()));
        EXPECT_TRUE(go.error().Is(HelpRequested()));
    }
    Fixture f;
    auto go = ParseGo(f.table, {"-help"}, {});
    ASSERT_FALSE(go);
    EXPECT_TRUE(go.error().Is(HelpRequested()));
}

}  // namespace
}  // namespace tavo::opt
