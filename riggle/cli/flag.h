// Boolean switches and their parsing, in the manner of Go's flag package:
// "-name" and "--name" are the same switch, "-name=false" sets a value, the
// first argument that is not a switch ends the switches, and "--" ends them
// and is dropped. The reading is the tree's option core (ParseGo).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riggle::cli {

struct BoolFlag {
    std::string name;
    std::vector<std::string> aliases;
    std::string usage;

    bool Has(std::string_view n) const;
    // "--name, -a" and the usage, separated by a tab (columns are aligned later).
    std::string HelpLine() const;
};

class FlagSet {
  public:
    // With `interspersed`, switches may also follow other arguments (until
    // "--"), as command switches may.
    FlagSet(std::vector<BoolFlag> flags, bool interspersed);

    // Returns the error text of the first bad switch.
    std::optional<std::string> Parse(const std::vector<std::string>& args);

    // Whether the switch known by any of its names is on.
    bool Bool(std::string_view name) const;
    bool Defines(std::string_view name) const;
    const std::vector<std::string>& Args() const { return args_; }
    const std::vector<BoolFlag>& Flags() const { return flags_; }

  private:
    const BoolFlag* Find(std::string_view name) const;

    std::vector<BoolFlag> flags_;
    std::unique_ptr<bool[]> values_;  // one per flag; the core sets them through pointers
    bool interspersed_;
    std::vector<std::string> args_;
};

}  // namespace riggle::cli
