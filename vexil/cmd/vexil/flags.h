// A flag parser with the conventions of the host's other tools: one or two
// dashes, "-name value" or "-name=value" for text options, "-name" or
// "-name=<bool>" for switches, reading stops at the first non-option or "--".
// Parsing prints nothing; the caller shows the message and the usage text.
#pragma once

#include <string>
#include <vector>

#include "middleware/shared/error.h"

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
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* sw = nullptr;
  };
  Flag* find(const std::string& name);
  std::vector<Flag> flags_;
};

}  // namespace vexil::cli
