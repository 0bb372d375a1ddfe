// The GNU-style option parser of the bus programs, over the core in
// options.h (which does the reading); this adds the usage action and the
// option list.
//
// Options may stand anywhere among the positional arguments: "--name=value",
// "--name value", "-n value", "-nvalue" for a one-letter text option, joined
// one-letter booleans ("-dr"), "--flag=false" for a boolean. "--" ends the
// options; a lone "-" is positional. Error texts are those users of the bus
// programs see ("flag provided but not defined: --bogus").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/shared/options.h"

namespace tavo {

// Returned by Parse after the usage action ran for -h/--help.
const Error& kHelpRequested();

class FlagSet {
  public:
    explicit FlagSet(std::string name);

    // names: one or more spellings without dashes, e.g. {"tcp"} or {"f", "force"}.
    // The target receives the default at once.
    void String(std::string* target, std::vector<std::string> names, std::string def,
                std::string help);
    void Bool(bool* target, std::vector<std::string> names, bool def, std::string help);

    // Where usage and option lists go: 2 by default, 1 for the help subcommand.
    void SetOutput(int fd);
    int Output() const;
    // Called on -h/--help.
    void SetUsage(std::function<void()> usage);

    // Returns the positional arguments, or the first option error.
    Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

    // Two lines per option group, in order of first registration:
    // text option "    %s (= %q)\n        %s\n", other "    %s  (= %s)\n        %s\n".
    std::string OptionList() const;

    const std::string& Name() const { return name_; }

  private:
    opt::Table table_;
    std::string name_;
    int output_fd_ = 2;
    std::function<void()> usage_;
};

}  // namespace tavo
