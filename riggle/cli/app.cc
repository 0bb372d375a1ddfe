/*
 * Runs a command line in two passes. Run parses the global switches up to the first word that is
 * not a switch, handles help and version, calls the before hook, then hands the rest to
 * RunCommand. RunCommand parses that command's own switches (only help) anywhere among its
 * arguments before calling its action. Usage errors carry the address of a private tag, so
 * IsUsageError can tell them from action failures.
 */
#include "riggle/cli/app.h"

#include <algorithm>

#include "riggle/cli/help.h"

namespace riggle::cli {

BoolFlag HelpFlag() {
    return BoolFlag{"help", {"h"}, "show help"};
}
BoolFlag VersionFlag() {
    return BoolFlag{"version", {"v"}, "print the version"};
}

namespace {

Command HelpCommand() {
    return Command{
        "help", {"h"}, "Shows a list of commands or help for one command", "[command]", nullptr};
}

// Only its address matters: usage errors are recognised by that pointer.
const int kUsageTag = 0;

std::unexpected<Error> UsageError(std::string message) {
    return tavo::Fail(Error(std::move(message), &kUsageTag));
}

}  // namespace

bool IsUsageError(const Error& e) {
    return e.tag == &kUsageTag;
}

bool Context::Bool(std::string_view name) const {
    // A command switch shadows a global one of the same name only when the command's set defines
    // it.
    if (local_ != nullptr && local_->Defines(name)) return local_->Bool(name);
    return global_.Bool(name);
}

const std::vector<std::string>& Context::Args() const {
    return local_ != nullptr ? local_->Args() : global_.Args();
}

bool Command::Has(std::string_view n) const {
    return n == name || std::find(aliases.begin(), aliases.end(), n) != aliases.end();
}

std::vector<Command> App::VisibleCommands() const {
    std::vector<Command> all = commands;
    all.push_back(HelpCommand());
    return all;
}

std::vector<BoolFlag> App::VisibleFlags() const {
    std::vector<BoolFlag> all = flags;
    all.push_back(HelpFlag());
    all.push_back(VersionFlag());
    return all;
}

const Command* App::FindCommand(std::string_view word) const {
    for (const auto& c : commands) {
        if (c.Has(word)) return &c;
    }
    return nullptr;
}

Status App::Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) const {
    FlagSet global(VisibleFlags(), /*interspersed=*/false);
    // Drops the program name; an empty argv yields no arguments.
    const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    if (auto bad = global.Parse(args)) {
        out << "Incorrect Usage. " << *bad << "\n\n" << AppHelp(*this);
        return UsageError(*bad);
    }
    const Context ctx(*this, global, nullptr, out, err);
    if (global.Bool("help")) {
        out << AppHelp(*this);
        return {};
    }
    if (global.Bool("version")) {
        out << VersionText(*this);
        return {};
    }
    if (before) {
        if (auto s = before(ctx); !s) return s;
    }
    const auto& rest = global.Args();
    if (!rest.empty()) {
        // User commands are searched first, so one named or aliased "help" or "h" takes precedence
        // over the built-in help command.
        if (const Command* c = FindCommand(rest[0])) return RunCommand(*c, global, rest, out, err);
        if (HelpCommand().Has(rest[0])) return RunCommand(HelpCommand(), global, rest, out, err);
    }
    // Reached with nothing left, which prints the app help, or with an unknown first word, which
    // HelpAction passes to ShowCommandHelp and from there to commandNotFound.
    return HelpAction(ctx);
}

Status App::RunCommand(const Command& cmd, const FlagSet& global,
                       const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) const {
    FlagSet local({HelpFlag()}, /*interspersed=*/true);
    const Context ctx(*this, global, &local, out, err);
    // The command word itself is dropped, so "help briding-devices" leaves ["briding-devices"] as
    // the help command's argument.
    if (auto bad = local.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
        out << "Incorrect Usage: " << *bad << "\n\n" << CommandHelp(*this, cmd);
        return UsageError(*bad);
    }
    if (local.Bool("help")) {
        out << CommandHelp(*this, cmd);
        return {};
    }
    // The built-in help command has no action, so it lands here and shows help for its first
    // argument.
    if (!cmd.action) return HelpAction(ctx);
    return cmd.action(ctx);
}

// The help command, which is also what runs when no command is named.
Status App::HelpAction(const Context& ctx) const {
    if (!ctx.Args().empty()) return ShowCommandHelp(ctx, ctx.Args().front());
    ctx.out() << AppHelp(*this);
    return {};
}

Status App::ShowCommandHelp(const Context& ctx, std::string_view word) const {
    for (const auto& c : VisibleCommands()) {
        if (c.Has(word)) {
            ctx.out() << CommandHelp(*this, c);
            return {};
        }
    }
    if (commandNotFound) {
        commandNotFound(ctx, word);
        return {};
    }
    const std::string message = "No help topic for '" + std::string(word) + "'";
    ctx.err() << message << "\n";
    return UsageError(message);
}

}  // namespace riggle::cli
