/*
 * Runs the daemon's command line: Main rewrites the arguments so the first one is a subcommand
 * name, finds it in the static table from Commands, lets it register flags on a FlagSet, parses
 * the rest and runs it with the positional arguments left over. Exit status is 0 on success, 1 for
 * an unknown subcommand or a failed run, and 2 when flag parsing stops, a help request included.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "middleware/debug/source_file_hook.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "middleware/shared/write_all.h"
#include "tavod/commands.h"

namespace tavod {

// One static Error serves the whole run; Main checks a failed run against it with Is so it can
// print the subcommand's usage under the message.
const tavo::Error& WrongArgs() {
    static const char tag = 0;
    static const tavo::Error e("wrong number of subcommand arguments", &tag);
    return e;
}

const std::vector<Subcommand>& Commands() {
    static const std::vector<Subcommand> table = {
        {"help", "Presents details on how to use.\n", true, nullptr, helpRun},
        {"serve", "Run tavod daemon (default subcommand)\n", true, serveFlags, serveRun},
        {"version", "Prints the version number\n", true, nullptr, versionRun},
    };
    return table;
}

namespace {

// Help and error texts for the terminal; a stream that cannot take them has
// nobody left to tell.
void WriteFd(int fd, const std::string& s) {
    (void)tavo::WriteAll(fd, s);
}

// Empty or all-whitespace input gives an empty string; "  ab" with a line end gives b=2, e=3 and
// so "ab".
std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The match is exact and case-sensitive; the pointer points into the static table, so it stays
// valid for the whole run.
const Subcommand* Find(const std::string& name) {
    for (const auto& c : Commands())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

// With no line end, find gives npos and the whole trimmed text is kept; a first line of zero or
// one character is replaced, so an empty usage is listed as "Missing summary.".
std::string summaryLine(const std::string& usage) {
    std::string t = Trim(usage);
    std::string first = t.substr(0, t.find('\n'));
    return first.size() > 1 ? first : "Missing summary.";
}

tavo::Status helpRun(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::string out = "Usage: tavod [subcommand] [options]\nAvailable commands:\n\n";
        std::vector<const Subcommand*> sorted;
        for (const auto& c : Commands()) sorted.push_back(&c);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
        for (const auto* c : sorted)
            if (c->showByDefault)
                out += tavo::Sprintf("\t%-10s - %s\n", c->name, summaryLine(c->usage));
        out += "\n";
        WriteFd(1, out);
        return {};
    }
    // Unknown names are reported but do not fail the call, so "tavod help foo" still exits 0.
    for (const auto& a : args) {
        if (const Subcommand* c = Find(a))
            WriteFd(2, c->usage);
        else
            WriteFd(2, tavo::Sprintf("error: unknown command: %s\n", a));
    }
    return {};
}

tavo::Status versionRun(const std::vector<std::string>& args) {
    if (!args.empty()) return tavo::Fail(WrongArgs());
    WriteFd(1, "0.1\n");
    return {};
}

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // These rewrites run in order: a lone -h, --help or --version becomes its subcommand before
    // the leading-dash rule below can turn it into serve flags; "tavod" alone becomes "tavod
    // serve", and "tavod -v" becomes "tavod serve -v".
    if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) args[1] = "help";
    if (args.size() == 2 && args[1] == "--version") args[1] = "version";
    if (args.size() == 1) args.push_back("serve");
    if (!args[1].empty() && args[1][0] == '-') args.insert(args.begin() + 1, "serve");

    // Any non-empty value turns debug logging on before the first Debugf below.
    const char* dbg = getenv("TAVO_DEBUG");
    if (dbg && *dbg) tavo::debug::EnableDebugLogging();

    tavo::FlagSet fs(args[1]);
    if (args[1] == "help") fs.SetOutput(1);
    const Subcommand* cmd = Find(args[1]);
    tavo::log::Debugf("Run command %s with %v", args[1], args);
    if (!cmd) {
        WriteFd(2, tavo::Sprintf("error: unknown command: %s\n", args[1]));
        (void)helpRun({});
        return 1;
    }
    if (cmd->flags) cmd->flags(fs);
    // The callback captures cmd and fs by reference, so it is valid only while Main runs; the
    // header always goes to stderr and the option list to the FlagSet's output.
    fs.SetUsage([&] {
        WriteFd(2, tavo::Sprintf("Usage: %s\n\nOptions:\n\n", Trim(cmd->usage)));
        WriteFd(fs.Output(), fs.OptionList());
    });
    std::vector<std::string> rest(args.begin() + 2, args.end());
    auto positional = fs.Parse(rest);
    if (!positional) {
        // A help request exits 2 without an error line.
        if (positional.error().Is(tavo::kHelpRequested())) return 2;
        WriteFd(fs.Output(), tavo::Sprintf("error: %v\n", positional.error()));
        return 2;
    }
    auto st = cmd->run(*positional);
    if (!st) {
        // A wrong argument count also prints the subcommand's full usage after the message.
        if (st.error().Is(WrongArgs())) {
            WriteFd(2, tavo::Sprintf("error: %v\n%s", st.error(), cmd->usage));
            return 1;
        }
        WriteFd(2, tavo::Sprintf("error: %v\n", st.error()));
        return 1;
    }
    return 0;
}

}  // namespace tavod

int main(int argc, char** argv) {
    return tavod::Main(argc, argv);
}
