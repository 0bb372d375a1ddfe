/*
 * Table-driven tests of FlagSet. They feed argument lists through Parse and compare the positional
 * result, the option variables, the error text and the number of usage calls. The lists cover long
 * and short forms, joined one-letter groups, "=" values, "--" and help. The last tests check
 * OptionList's exact text, including the order of spellings and the quoting of defaults, and the
 * default listing written to a pipe when no usage action is set.
 */
#include "middleware/shared/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavo {
namespace {

using Args = std::vector<std::string>;

// The options of tavo's profile and genkey commands and of tavod's serve,
// all in one set so every form meets booleans and text options alike.
struct Opts {
    // force starts as true so RegistrationSetsDefaults can show that Bool overwrote it with the
    // registered default false.
    bool del = false, rec = false, force = true;
    // tcp starts as "unset" so the empty default written by String is visible.
    std::string tcp = "unset";
    FlagSet set{"test"};
    int usage_calls = 0;
    Opts() {
        set.Bool(&del, {"delete", "d"}, false, "delete key");
        set.Bool(&rec, {"r", "recursive"}, false, "recursive");
        set.Bool(&force, {"f", "force"}, false, "force");
        set.String(&tcp, {"tcp"}, "",
                   "TCP address <addr:port> to listen on in addition to the unix socket.");
        // Counts usage calls; every case except the help ones expects this to stay 0.
        set.SetUsage([this] { ++usage_calls; });
    }
};

TEST(FlagSetTest, RegistrationSetsDefaults) {
    Opts o;
    EXPECT_FALSE(o.del);
    EXPECT_FALSE(o.force);
    EXPECT_EQ(o.tcp, "");
}

// Covers options mixed with positionals, joined booleans like "-rdf", boolean values given after
// "=", and "--" handling. A boolean never consumes the next argument: "--force false" leaves
// "false" positional. A text option always does, even "--force", and a repeated "--tcp" keeps the
// last value.
TEST(FlagSetTest, Forms) {
    struct Case {
        Args args;
        Args positional;
        bool del, rec, force;
        std::string tcp;
    } cases[] = {
        {{}, {}, false, false, false, ""},
        {{"a", "b"}, {"a", "b"}, false, false, false, ""},
        {{"-d", "key"}, {"key"}, true, false, false, ""},
        {{"key", "--delete"}, {"key"}, true, false, false, ""},
        {{"-dr", "k"}, {"k"}, true, true, false, ""},
        {{"-rdf"}, {}, true, true, true, ""},
        {{"--recursive", "--force"}, {}, false, true, true, ""},
        {{"--force=false"}, {}, false, false, false, ""},
        {{"--force=0", "-f"}, {}, false, false, true, ""},
        {{"-f=true"}, {}, false, false, true, ""},
        {{"-d=false", "-r=T"}, {}, false, true, false, ""},
        {{"--force", "false"}, {"false"}, false, false, true, ""},  // a boolean takes no next
                                                                    // argument
        {{"--d"}, {}, true, false, false, ""},
        {{"--tcp", "x:1"}, {}, false, false, false, "x:1"},
        {{"--tcp=x:1", "rest"}, {"rest"}, false, false, false, "x:1"},
        {{"--tcp="}, {}, false, false, false, ""},
        {{"--tcp", "--force"}, {}, false, false, false, "--force"},  // the value may look like an
                                                                     // option
        {{"a", "--tcp", "v", "b"}, {"a", "b"}, false, false, false, "v"},
        {{"--", "-d", "--tcp"}, {"-d", "--tcp"}, false, false, false, ""},
        {{"-d", "--", "--"}, {"--"}, true, false, false, ""},
        {{"-", "-d"}, {"-"}, true, false, false, ""},
        {{"", "-r"}, {""}, false, true, false, ""},
        {{"--tcp", "a", "--tcp", "b"}, {}, false, false, false, "b"},
    };
    // Each case builds a fresh Opts, so values set by one case cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Opts o;
        auto pos = o.set.Parse(c.args);
        ASSERT_TRUE(pos.has_value()) << pos.error().message;
        EXPECT_EQ(*pos, c.positional);
        EXPECT_EQ(o.del, c.del);
        EXPECT_EQ(o.rec, c.rec);
        EXPECT_EQ(o.force, c.force);
        EXPECT_EQ(o.tcp, c.tcp);
        EXPECT_EQ(o.usage_calls, 0);
    }
}

// A one-letter text option takes its value as the next argument, joined ("-nv"), after "=", or
// from the rest of a joined group. In "-dnv", d is set and n receives "v", while "x" stays
// positional.
TEST(FlagSetTest, ShortTextOption) {
    struct Case {
        Args args;
        std::string value;
        Args positional;
    } cases[] = {
        {{"-n", "v"}, "v", {}},      {{"-nv"}, "v", {}},      {{"-n=v"}, "v", {}},
        {{"-dnv", "x"}, "v", {"x"}}, {{"-dn", "v"}, "v", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FlagSet set("t");
        std::string n;
        bool d = false;
        set.String(&n, {"n"}, "def", "name");
        set.Bool(&d, {"d"}, false, "d");
        auto pos = set.Parse(c.args);
        ASSERT_TRUE(pos.has_value()) << pos.error().message;
        EXPECT_EQ(n, c.value);
        EXPECT_EQ(*pos, c.positional);
    }
}

// Only d and f are registered here, so "--tcp" is unknown. "-delete" is read as joined letters: d
// is accepted and e is the first unknown. Boolean values other than the accepted spellings fail
// with the conversion text.
TEST(FlagSetTest, Errors) {
    struct Case {
        Args args;
        std::string want;
    } cases[] = {
        {{"--bogus", "uri"}, "flag provided but not defined: --bogus"},
        {{"uri", "--bogus=1"}, "flag provided but not defined: --bogus"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-dx"}, "flag provided but not defined: -x"},
        {{"-delete"}, "flag provided but not defined: -e"},
        {{"---d"}, "flag provided but not defined: ---d"},
        {{"--tcp"}, "flag provided but not defined: --tcp"},
        {{"--force=x"},
         "invalid value \"x\" for flag --force: strconv.ParseBool: parsing \"x\": invalid syntax"},
        {{"-f=yes"},
         "invalid value \"yes\" for flag -f: strconv.ParseBool: parsing \"yes\": invalid syntax"},
        {{"--delete="},
         "invalid value \"\" for flag --delete: strconv.ParseBool: parsing \"\": invalid syntax"},
        {{"--=x"}, "empty flag in argument \"--=x\""},
        {{"--="}, "empty flag in argument \"--=\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FlagSet set("t");
        bool d = false, f = false;
        set.Bool(&d, {"d", "delete"}, false, "delete key");
        set.Bool(&f, {"f", "force"}, false, "force");
        auto pos = set.Parse(c.args);
        // None of these errors may be mistaken for the help request, which would have run the
        // usage path.
        ASSERT_FALSE(pos.has_value());
        EXPECT_EQ(pos.error().message, c.want);
        EXPECT_FALSE(pos.error().Is(kHelpRequested()));
    }
}

// A text option at the end of the arguments, alone or at the end of a joined group ("-dn"), has no
// value to take and fails.
TEST(FlagSetTest, MissingArgument) {
    struct Case {
        Args args;
        std::string want;
    } cases[] = {
        {{"--tcp"}, "flag needs an argument: --tcp"},
        {{"a", "-n"}, "flag needs an argument: -n"},
        {{"-dn"}, "flag needs an argument: -n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FlagSet set("t");
        std::string tcp, n;
        bool d = false;
        set.String(&tcp, {"tcp"}, "", "");
        set.String(&n, {"n"}, "", "");
        set.Bool(&d, {"d"}, false, "");
        auto pos = set.Parse(c.args);
        ASSERT_FALSE(pos.has_value());
        EXPECT_EQ(pos.error().message, c.want);
    }
}

// Help is recognised in every form, including inside a joined group ("-dh") and with a value
// ("--help=1"). Each such parse fails with the tagged help error after exactly one usage call.
TEST(FlagSetTest, HelpCallsUsage) {
    for (Args args :
         {Args{"-h"}, Args{"--help"}, Args{"a", "-h", "b"}, Args{"-dh"}, Args{"--help=1"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Opts o;
        auto pos = o.set.Parse(args);
        ASSERT_FALSE(pos.has_value());
        EXPECT_TRUE(pos.error().Is(kHelpRequested()));
        EXPECT_EQ(o.usage_calls, 1);
    }
    // After "--" it is an argument like any other.
    Opts o;
    // After "--" the help spelling is an ordinary positional argument and the usage action is not
    // called.
    auto pos = o.set.Parse({"--", "-h"});
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(*pos, Args{"-h"});
    EXPECT_EQ(o.usage_calls, 0);
}

// Without SetUsage, Parse writes the default listing to the descriptor given to SetOutput, here a
// pipe's write end.
TEST(FlagSetTest, HelpWithoutUsageActionWritesTheListing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FlagSet set("serve");
    std::string tcp;
    set.String(&tcp, {"tcp"}, "", "addr");
    set.SetOutput(fds[1]);
    EXPECT_EQ(set.Output(), fds[1]);
    auto pos = set.Parse({"--help"});
    // The write end is closed before reading, so read returns 0 instead of blocking if nothing was
    // written.
    close(fds[1]);
    ASSERT_FALSE(pos.has_value());
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "Usage of serve:\n    --tcp (= \"\")\n        addr\n");
}

TEST(FlagSetTest, OptionListOfTavodServe) {
    FlagSet set("serve");
    // A new FlagSet writes to descriptor 2 until SetOutput changes it.
    EXPECT_EQ(set.Output(), 2);
    std::string tcp;
    set.String(&tcp, {"tcp"}, "",
               "TCP address <addr:port> to listen on in addition to the unix socket.");
    // An empty text default is rendered by %q as two quote characters.
    EXPECT_EQ(set.OptionList(),
              "    --tcp (= \"\")\n"
              "        TCP address <addr:port> to listen on in addition to the unix socket.\n");
}

TEST(FlagSetTest, OptionListOfTavoProfileAndGenkey) {
    FlagSet profile("profile");
    bool d = false, r = false;
    // The spellings are registered long first but are listed short first, because registration
    // sorted them.
    profile.Bool(&d, {"delete", "d"}, false, "delete key");
    profile.Bool(&r, {"recursive", "r"}, false, "recursive");
    EXPECT_EQ(profile.OptionList(),
              "    -d, --delete  (= false)\n"
              "        delete key\n"
              "    -r, --recursive  (= false)\n"
              "        recursive\n");

    FlagSet genkey("genkey");
    bool f = false;
    // A true default is shown as "(= true)", and the quotes inside a text default are escaped by
    // %q.
    genkey.Bool(&f, {"f", "force"}, true, "overwrite");
    std::string q;
    genkey.String(&q, {"quote", "q"}, "a \"b\"", "quoted default");
    EXPECT_EQ(genkey.OptionList(),
              "    -f, --force  (= true)\n"
              "        overwrite\n"
              "    -q, --quote (= \"a \\\"b\\\"\")\n"
              "        quoted default\n");
}

}  // namespace
}  // namespace tavo
