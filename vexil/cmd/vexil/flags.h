// vexil's options in the conventions of the host's other tools (Go's flag
// package): one or two dashes, "-name value" or "-name=value" for text
// options, "-name" or "-name=<bool>" for switches, reading stops at the first
// non-option or "--". The reading is the tree's option core (ParseGo); this
// adds the usage text. Parsing prints nothing; the caller shows the message
// and the usage text.
#pragma once

#include <string>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/shared/options.h"

namespace vexil::cli {

// Returned by Parse for -h or -help: show the usage alone. Any other error
// carries the one-line reason.
const tavo::Error& HelpRequested();

class FlagSet {
  public:
    void String(std::string* target, std::string name, std::string usage);
    void Bool(bool* target, std::string name, std::string usage);

    // `args` excludes the program name. The last of repeated options wins.
    tavo::Status Parse(const std::vector<std::string>& args);
    // "Usage of <program>:" and every option in name order.
    std::string Usage(const std::string& program) const;

  private:
    tavo::opt::Table table_;
};

}  // namespace vexil::cli
