/*
 * Builds the help and version texts as plain strings, with a tab between name and description on
 * each command and switch line. AlignColumns then splits the text into lines and pads each run of
 * consecutive tabbed lines to a shared column. The usage, version and author parts are left out
 * when empty.
 */
#include "riggle/cli/help.h"

#include <algorithm>
#include <vector>

#include "riggle/cli/app.h"

namespace riggle::cli {

std::string AlignColumns(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        // Each piece keeps its newline, so joining the pieces back rebuilds the text.
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size();) {
        if (lines[i].find('\t') == std::string_view::npos) {
            out += lines[i++];
            continue;
        }
        std::size_t j = i, width = 0;
        for (; j < lines.size() && lines[j].find('\t') != std::string_view::npos; ++j) {
            // The width is measured up to the first tab of each line in the run.
            width = std::max(width, lines[j].find('\t'));
        }
        for (; i < j; ++i) {
            const std::size_t tab = lines[i].find('\t');
            out += lines[i].substr(0, tab);
            // Pads to the widest first cell plus two: cells "ab" and "abcd" in one run get 4 and 2
            // blanks, so both descriptions start at column 6.
            out.append(width + 2 - tab, ' ');
            out += lines[i].substr(tab + 1);
        }
    }
    return out;
}

std::string AppHelp(const App& app) {
    std::string t = "NAME:\n   " + app.name;
    if (!app.usage.empty()) t += " - " + app.usage;
    t +=
        "\n\nUSAGE:\n   " + app.name + " [global options] command [command options] [arguments...]";
    if (!app.version.empty()) t += "\n\nVERSION:\n   " + app.version;
    if (!app.authors.empty()) {
        t += app.authors.size() == 1 ? "\n\nAUTHOR:" : "\n\nAUTHORS:";
        for (const auto& a : app.authors) {
            t += "\n   " + a.name;
            if (!a.email.empty()) t += " <" + a.email + ">";
        }
    }
    t += "\n\nCOMMANDS:";
    for (const auto& c : app.VisibleCommands()) {
        t += "\n   " + c.name;
        for (const auto& a : c.aliases) t += ", " + a;
        t += "\t" + c.usage;
    }
    t += "\n\nGLOBAL OPTIONS:";
    for (const auto& f : app.VisibleFlags()) t += "\n   " + f.HelpLine();
    // Headings carry no tab and end a run, so commands and options are aligned separately; the
    // final newline makes the text end with one.
    return AlignColumns(t + "\n");
}

std::string CommandHelp(const App& app, const Command& cmd) {
    const std::string helpName = app.name + " " + cmd.name;
    std::string t = "NAME:\n   " + helpName + " - " + cmd.usage + "\n\nUSAGE:\n   " + helpName +
                    " [command options] " +
                    (cmd.argsUsage.empty() ? "[arguments...]" : cmd.argsUsage) + "\n\nOPTIONS:\n";
    t += "   " + HelpFlag().HelpLine() + "\n";
    return AlignColumns(t);
}

std::string VersionText(const App& app) {
    return app.name + " version " + app.version + "\n";
}

}  // namespace riggle::cli
