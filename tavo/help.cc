/*
 * Prints the help. With no arguments it lists the commands shown by default with their usage
 * summaries, then the environment variables. With arguments it writes the full usage of each named
 * command to standard error.
 */
#include "tavo/help.h"

#include "middleware/shared/strfmt.h"
#include "tavo/app.h"

namespace tavo::cli {

namespace {

struct EnvVar {
    const char* name;
    const char* description;
};

constexpr EnvVar kEnvironment[] = {
    {"TAVO_DEBUG", "print debug message"},
    {"TAVO_FORMAT", "one of \"indent-json\" or \"json\""},
    {"TAVO_TIMEOUT", "request timeout in second"},
    {"TAVO_DIR", ""},
};

}  // namespace

Status helpCmd::run(const std::vector<std::string>& args) {
    const auto& table = Commands();
    // Every named argument is handled, and an unknown one only prints an error line, so help
    // returns success either way.
    if (!args.empty()) {
        for (const auto& a : args) {
            auto it = table.find(a);
            if (it != table.end())
                WriteErr(it->second->usage());
            else
                WriteErr(Sprintf("error: unknown command: %s\n", a));
        }
        return {};
    }
    std::string out = "Usage: tavo [subcommand] [options]\nAvailable commands:\n\n";
    // The table is ordered by name, which is the order the help promises.
    for (const auto& [name, cmd] : table)
        if (cmd->showByDefault()) out += Sprintf("\t%-10s - %s\n", name, summaryLine(cmd->usage()));
    out += "\nEnvironment:\n";
    for (const auto& e : kEnvironment) out += Sprintf("\t%-15s - %s\n", e.name, e.description);
    out += "\n";
    WriteOut(out);
    return {};
}

}  // namespace tavo::cli
