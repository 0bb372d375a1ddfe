/*
 * Tests FlagSet as DefineOptions sets it up for vexil, using tables of cases. It checks which
 * command lines parse and into what values, and which are refused with the help marker or a
 * Go-style message. It also checks the exact usage text, and that Run prints the reason then the
 * usage and returns 2.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vexil_cli.h"

namespace vexil::cli {
namespace {

// The Options live beside the status because the FlagSet writes through pointers into p.opts.
struct Parsed {
    Options opts;
    tavo::Status result;
};

// Each call uses a fresh FlagSet and Options, so no value carries over between cases; args exclude
// the program name.
Parsed parse(std::vector<std::string> args) {
    Parsed p;
    FlagSet flags;
    DefineOptions(flags, p.opts);
    p.result = flags.Parse(args);
    return p;
}

TEST(FlagSet, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string act, bridge, addr;
        bool display;
    } cases[] = {
        {{}, "", "", "", false},
        {{"-act", "create_vswitch"}, "create_vswitch", "", "", false},
        {{"--act=x", "-bridge=br1"}, "x", "br1", "", false},
        {{"-bridge", "br1", "-bridge", "br2"}, "", "br2", "", false},
        {{"-bridge", "-addr"}, "", "-addr", "", false},
        {{"-addr="}, "", "", "", false},
        {{"-display"}, "", "", "", true},
        {{"--display=true", "-display=0"}, "", "", "", false},
        {{"-display=T"}, "", "", "", true},
        {{"-display", "false", "-act", "x"}, "", "", "", true},
        {{"stop", "-act", "x"}, "", "", "", false},
        {{"-act", "a", "--", "-act", "b"}, "a", "", "", false},
        {{"-act", "a", "-", "-act", "b"}, "a", "", "", false},
    };
    // Notable rows: in "-bridge -addr" the text option takes the next word "-addr" as its value.
    // In "-display false", "false" is a non-option, so reading stops and -act is never set. A
    // leading "stop", "--" or a lone "-" ends reading, "-display=T" reads as true, and the last
    // repeated -bridge wins.
    for (const auto& c : cases) {
        auto p = parse(c.args);
        ASSERT_TRUE(p.result.has_value()) << testing::PrintToString(c.args);
        EXPECT_EQ(p.opts.act, c.act) << testing::PrintToString(c.args);
        EXPECT_EQ(p.opts.bridge, c.bridge) << testing::PrintToString(c.args);
        EXPECT_EQ(p.opts.addr, c.addr) << testing::PrintToString(c.args);
        EXPECT_EQ(p.opts.display, c.display) << testing::PrintToString(c.args);
    }
}

TEST(FlagSet, RefusedForms) {
    struct Case {
        std::vector<std::string> args;
        bool help;
        std::string message;
    } cases[] = {
        {{"-h"}, true, ""},
        {{"--help"}, true, ""},
        {{"-act", "x", "-h"}, true, ""},
        {{"-nope"}, false, "flag provided but not defined: -nope"},
        {{"--Act=x"}, false, "flag provided but not defined: -Act"},
        {{"-bridge"}, false, "flag needs an argument: -bridge"},
        {{"-display=yes"}, false, "invalid value \"yes\" for flag -display: parse error"},
        {{"-display="}, false, "invalid value \"\" for flag -display: parse error"},
        {{"-display=a\"\n"}, false, "invalid value \"a\\\"\\n\" for flag -display: parse error"},
        {{"---act"}, false, "bad flag syntax: ---act"},
        {{"-=x"}, false, "bad flag syntax: -=x"},
    };
    // Help is recognised by identity through Is, not by its text. "--Act=x" shows that names are
    // case sensitive and that messages name the flag with one dash. A rejected value is shown
    // quoted, with the quote and newline escaped with backslashes.
    for (const auto& c : cases) {
        auto p = parse(c.args);
        ASSERT_FALSE(p.result.has_value()) << testing::PrintToString(c.args);
        EXPECT_EQ(p.result.error().Is(HelpRequested()), c.help) << testing::PrintToString(c.args);
        if (!c.help) {
            EXPECT_EQ(p.result.error().message, c.message) << testing::PrintToString(c.args);
        }
    }
}

// Names come in sorted order, not DefineOptions order: ifname is defined last but prints between
// dnsservers and mask. Each help line starts with four spaces and a tab.
constexpr const char* kUsage =
    "Usage of /usr/bin/vexil:\n"
    "  -act string\n"
    "    \taction list: create_vswitch/update_vswitch/delete_vswitch/create_dhcpd/update_dhcpd/"
    "create_physical_bridge\n"
    "  -addr string\n"
    "    \tIPv4 address\n"
    "  -bridge string\n"
    "    \tbridge name\n"
    "  -dhcprange string\n"
    "    \tdhcp IP range splited by a comma without space\n"
    "  -display\n"
    "    \tdisplay in TARN\n"
    "  -dnsservers string\n"
    "    \tdhcp server list splited by a comma without space\n"
    "  -ifname string\n"
    "    \tinterface name\n"
    "  -mask string\n"
    "    \tsubnet mask\n";

TEST(FlagSet, UsageText) {
    Options opts;
    FlagSet flags;
    DefineOptions(flags, opts);
    EXPECT_EQ(flags.Usage("/usr/bin/vexil"), kUsage);
}

// Here args include the program name, which Run strips and reuses in "Usage of". For -h the reason
// is empty, so err holds only the usage, yet the status is still 2.
TEST(Run, BadCommandLineShowsReasonThenUsageWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"/usr/bin/vexil", "-h"}, ""},
        {{"/usr/bin/vexil", "-x"}, "flag provided but not defined: -x\n"},
        {{"/usr/bin/vexil", "-act"}, "flag needs an argument: -act\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(cli::Run(c.args, err), 2);
        EXPECT_EQ(err.str(), c.reason + kUsage);
    }
}

}  // namespace
}  // namespace vexil::cli
