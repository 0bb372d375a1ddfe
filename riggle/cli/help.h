// Help and version texts of the application framework (urfave/cli v1 layout).
#pragma once

#include <string>
#include <string_view>

namespace riggle::cli {

class App;
struct Command;
struct BoolFlag;

std::string AppHelp(const App& app);
std::string CommandHelp(const App& app, const Command& cmd);
std::string VersionText(const App& app);

// Pads the first cell of each run of lines holding a tab to the widest cell of
// the run plus two blanks (the effect of Go's tabwriter with padding 2).
std::string AlignColumns(std::string_view text);

}  // namespace riggle::cli
