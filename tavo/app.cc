/*
 * Turns the raw argument list into one subcommand run and an exit status. Main first rewrites the
 * bare program name and the help and version spellings into subcommand names, then looks the name
 * up in the Commands table. The chosen command registers its options on a FlagSet named after it,
 * the remaining arguments are parsed, and the command runs on the positional ones. Option errors
 * give 2, while an unknown name or a failed run gives 1. summaryLine extracts the first line of a
 * trimmed usage text.
 */
#include "tavo/app.h"

#include <unistd.h>

#include <cstdlib>

#include "middleware/debug/source_file_hook.h"
#include "middleware/shared/flags.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "tavo/command.h"

namespace tavo::cli {

namespace {

// Strips the six ASCII whitespace characters from both ends, and empty or all-blank input yields
// "". E.g. "  ab\n" gives b=2, e=3, substr(2, 2) = "ab".
std::string Trim(std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// When the usage has no newline, find returns npos and substr keeps the whole string. A first line
// of zero or one character counts as missing, so "" and "x" both give the fallback.
std::string summaryLine(const std::string& usage) {
    std::string t = Trim(usage);
    std::string first = t.substr(0, t.find('\n'));
    if (first.size() > 1) return first;
    return "Missing summary.";
}

int Main(std::vector<std::string> args) {
    // Any non-empty value counts, and logging is switched on before the debug line below can be
    // emitted.
    if (const char* d = std::getenv("TAVO_DEBUG"); d && *d) debug::EnableDebugLogging();

    // The empty vector gains a name so args[1] can be indexed. The spellings are rewritten only
    // when they are the sole argument, so "tavo -h get" keeps "-h" and fails as an unknown
    // command.
    if (args.empty()) args.push_back("tavo");
    if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) args[1] = "help";
    if (args.size() == 2 && args[1] == "--version") args[1] = "version";
    if (args.size() == 1) args.push_back("help");

    const std::string name = args[1];
    FlagSet fs(name);
    // Only help sends its option output to descriptor 1; every other command keeps the FlagSet
    // default.
    if (name == "help") fs.SetOutput(1);

    const auto& table = Commands();
    auto it = table.find(name);
    log::Debugf("Run command %s for %v", name, args);
    // The error goes to descriptor 2, the full help runs with no arguments and its result is
    // ignored, and the status is 1.
    if (it == table.end()) {
        WriteErr(Sprintf("error: unknown command: %s\n", name));
        (void)table.at("help")->run({});
        return 1;
    }
    Command* cmd = it->second;

    // Options are registered before the usage printer is set and before Parse. The lambda holds fs
    // by reference, which stays valid because fs outlives every call made from within Main.
    cmd->flags(fs);
    fs.SetUsage([cmd, &fs] {
        WriteErr(Sprintf("Usage: %s\n\nOptions:\n\n", Trim(cmd->usage())));
        WriteFd(fs.Output(), fs.OptionList());
    });

    auto positional = fs.Parse(std::vector<std::string>(args.begin() + 2, args.end()));
    // Every parse failure, including a help request, gives status 2.
    if (!positional) {
        // The usage printer has already run for -h/--help.
        if (!positional.error().Is(kHelpRequested()))
            WriteFd(fs.Output(), Sprintf("error: %v\n", positional.error()));
        return 2;
    }

    auto st = cmd->run(*positional);
    if (st) return 0;
    // Only the wrong-arguments error gets the command's untrimmed usage appended, and it still
    // gives status 1.
    if (st.error().Is(errWrongArgs())) {
        WriteErr(Sprintf("error: %v\n%s", st.error(), cmd->usage()));
        return 1;
    }
    WriteErr(Sprintf("error: %v\n", st.error()));
    return 1;
}

}  // namespace tavo::cli
