// The spine of tavo: argument rewriting, dispatch, option errors, exit status.
#pragma once

#include <string>
#include <vector>

namespace tavo::cli {

// Runs the program on its arguments (argument 0 is the program name) and
// returns the exit status: 0, 1 for a failed command, 2 for option errors.
int Main(std::vector<std::string> args);

// The first line of a usage text, or "Missing summary.".
std::string summaryLine(const std::string& usage);

}  // namespace tavo::cli
