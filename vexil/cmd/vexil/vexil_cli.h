// vexil's command line: reads the options, runs one action and reports the
// outcome only through the log file and the exit status.
#pragma once

#include <expected>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/error.h"

namespace vexil::cli {

struct Options {
    std::string act, bridge, addr, mask, dhcprange, dnsservers, ifname;
    bool display = false;
};

class FlagSet;
// Defines the eight options of vexil on `flags`, bound to `opts`.
void DefineOptions(FlagSet& flags, Options& opts);

// One "[vexil_cli] ..." line in the log file, through a handle of its own.
tavo::Status logging(std::initializer_list<std::string_view> values);

// Parses `args` (program name first), runs the action; returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& err);

}  // namespace vexil::cli
