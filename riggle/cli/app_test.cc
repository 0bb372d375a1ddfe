/*
 * Drives App::Run end to end through Call, which prepends a program path, builds a fresh test app
 * wired to the string `ran`, and captures the status and both streams. The before hook writes
 * "system:" or "plain:" into `ran`, and the briding-devices action appends "ran" and its
 * arguments. `ran` thus shows whether the hook and the action ran and what they saw. The expected
 * texts pin the exact help layout.
 */
#include "riggle/cli/app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "middleware/shared/quote.h"

namespace riggle::cli {
namespace {

struct Outcome {
    Status status;
    std::string out, err;
    std::string ran;  // what the command saw
};

App TestApp(std::string& ran) {
    App app;
    app.name = "tool";
    app.usage = "does things";
    app.version = "0.1";
    // One author with no email gives the singular AUTHOR heading and no angle brackets.
    app.authors = {{"Someone", ""}};
    app.flags = {{"system-docker", {}, "using system-docker"}};
    app.before = [&ran](const Context& ctx) -> Status {
        ran = ctx.Bool("system-docker") ? "system:" : "plain:";
        return {};
    };
    app.commands = {
        {"briding-devices",
         {},
         "list bridging device's name",
         "",
         [&ran](const Context& ctx) -> Status {
             ran += "ran";
             for (const auto& a : ctx.Args()) ran += " " + a;
             return {};
         }},
        {"fail", {}, "fails", "", [](const Context&) -> Status { return ActionFailed("broken"); }}};
    app.commandNotFound = [](const Context& ctx, std::string_view w) {
        ctx.out() << ctx.app().name << ": command " << tavo::QuoteUtf8(w) << " not found.\n";
    };
    return app;
}

Outcome Call(std::vector<std::string> args) {
    Outcome r;
    // Run drops argv[0]; the help texts use app.name, not this path.
    args.insert(args.begin(), "/opt/pkg/bin/tool");
    std::ostringstream out, err;
    const App app = TestApp(r.ran);
    r.status = app.Run(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

const char kAppHelp[] =
    "NAME:\n"
    "   tool - does things\n"
    "\n"
    "USAGE:\n"
    "   tool [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   0.1\n"
    "\n"
    "AUTHOR:\n"
    "   Someone\n"
    "\n"
    "COMMANDS:\n"
    "   briding-devices  list bridging device's name\n"
    "   fail             fails\n"
    "   help, h          Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --system-docker  using system-docker\n"
    "   --help, -h       show help\n"
    "   --version, -v    print the version\n";

const char kCommandHelp[] =
    "NAME:\n"
    "   tool briding-devices - list bridging device's name\n"
    "\n"
    "USAGE:\n"
    "   tool briding-devices [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

TEST(AppTest, NoCommandShowsHelp) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"-h"}, {"help"}, {"h"}, {"--system-docker"}}) {
        const Outcome r = Call(args);
        EXPECT_TRUE(r.status);
        EXPECT_EQ(r.out, kAppHelp);
        EXPECT_EQ(r.err, "");
    }
}

TEST(AppTest, Version) {
    // The single-dash long form works because one and two dashes are the same switch.
    for (const char* v : {"--version", "-v", "-version"}) {
        const Outcome r = Call({v});
        EXPECT_EQ(r.out, "tool version 0.1\n");
    }
}

TEST(AppTest, RunsTheCommandAfterTheHook) {
    EXPECT_EQ(Call({"briding-devices"}).ran, "plain:ran");
    EXPECT_EQ(Call({"--system-docker", "briding-devices"}).ran, "system:ran");
    EXPECT_EQ(Call({"-system-docker", "briding-devices", "x"}).ran, "system:ran x");
    EXPECT_EQ(Call({"--system-docker=false", "briding-devices"}).ran, "plain:ran");
    // "--" ends the global switches and is dropped, so the command word still follows.
    EXPECT_EQ(Call({"--", "briding-devices"}).ran, "plain:ran");
}

TEST(AppTest, SwitchAfterTheCommandIsNotGlobal) {
    // The command's set defines only help, so a global switch after the command word is a usage
    // error; the hook has already run, so `ran` holds only its prefix.
    const Outcome r = Call({"briding-devices", "--system-docker"});
    EXPECT_EQ(r.ran, "plain:");
    EXPECT_FALSE(r.status);
    EXPECT_TRUE(IsUsageError(r.status.error()));
    // The message shows the switch with one dash however it was written, and the command-level
    // message uses a colon where the global one uses a period.
    EXPECT_EQ(r.out.rfind("Incorrect Usage: flag provided but not defined: -system-docker\n\n", 0),
              0u);
}

TEST(AppTest, CommandHelp) {
    EXPECT_EQ(Call({"briding-devices", "--help"}).out, kCommandHelp);
    // The help command's argument picks the command and gives the same text as that command's own
    // --help.
    EXPECT_EQ(Call({"help", "briding-devices"}).out, kCommandHelp);
    EXPECT_EQ(Call({"briding-devices", "--help"}).ran, "plain:");
}

TEST(AppTest, UnknownCommand) {
    const Outcome r = Call({"bogus"});
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, "tool: command \"bogus\" not found.\n");
    EXPECT_EQ(Call({"help", "bogus"}).out, "tool: command \"bogus\" not found.\n");
    // The unknown word reaches commandNotFound verbatim; the test's handler quotes it, escaping
    // the inner quotes and the newline.
    EXPECT_EQ(Call({"say \"hi\"\n"}).out, "tool: command \"say \\\"hi\\\"\\n\" not found.\n");
}

TEST(AppTest, UnknownSwitch) {
    const Outcome r = Call({"--nope", "briding-devices"});
    EXPECT_FALSE(r.status);
    EXPECT_TRUE(IsUsageError(r.status.error()));
    EXPECT_EQ(r.out,
              std::string("Incorrect Usage. flag provided but not defined: -nope\n\n") + kAppHelp);
    EXPECT_EQ(r.ran, "");
    // Malformed syntax and a bad boolean value are usage errors too; only their message text is
    // checked here.
    EXPECT_NE(Call({"---x"}).out.find("bad flag syntax: ---x"), std::string::npos);
    EXPECT_NE(Call({"--system-docker=maybe"}).out.find("invalid boolean value \"maybe\""),
              std::string::npos);
}

TEST(AppTest, ActionFailureIsReturned) {
    const Outcome r = Call({"fail"});
    ASSERT_FALSE(r.status);
    EXPECT_FALSE(IsUsageError(r.status.error()));
    EXPECT_EQ(r.status.error().message, "broken");
    // An action's failure prints nothing and comes back unreported.
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace riggle::cli
