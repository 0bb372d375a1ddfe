// riggle's command line: its switches and its one command.
#pragma once

#include <string>

#include "riggle/cli/app.h"

namespace riggle {

// The application; `argv0` is the program's path as typed. The hook that runs
// before the command fixes the store directory from the system-docker switch.
cli::App MakeApp(const std::string& argv0);

}  // namespace riggle
