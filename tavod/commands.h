// tavod's subcommands: one static table of name, usage, options and action.
#pragma once

#include <string>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/shared/flags.h"

namespace tavod {

// One row of the subcommand table (the route table's row is tavod::Command).
struct Subcommand {
    std::string name;
    std::string usage;  // first line is the summary
    bool showByDefault = true;
    void (*flags)(tavo::FlagSet&) = nullptr;
    tavo::Status (*run)(const std::vector<std::string>& args) = nullptr;
};

const std::vector<Subcommand>& Commands();
const tavo::Error& WrongArgs();
std::string summaryLine(const std::string& usage);

tavo::Status helpRun(const std::vector<std::string>& args);
tavo::Status versionRun(const std::vector<std::string>& args);
tavo::Status serveRun(const std::vector<std::string>& args);
void serveFlags(tavo::FlagSet& fs);

// The program entry: prepares the arguments, runs one subcommand, returns the
// exit status.
int Main(int argc, char** argv);

}  // namespace tavod
