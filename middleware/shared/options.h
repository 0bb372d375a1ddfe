// The option-parsing core of all four programs: the option table, the value
// parsing, and the two ways of reading a command line that our programs need.
//
//   ParseGnu  tavo and tavod: options anywhere among the positional arguments,
//             "--name=value", "--name value", "-n value", "-nvalue", joined
//             one-letter switches ("-dr"); "--" ends the options, a lone "-"
//             is positional. Errors name the option as typed ("--bogus").
//   ParseGo   vexil and riggle, Go's flag package: one or two dashes alike,
//             "-name value" or "-name=value" for text, "-name" or
//             "-name=<bool>" for a switch; reading stops at the first
//             non-option (unless interspersed) or after "--". Errors name
//             the option with one dash ("-bogus").
//
// Both print nothing. Asking for help (-h, --help, -help when the table has no
// such option) is the HelpRequested error; the caller shows its usage text.
// Usage texts stay with each program: their layouts have nothing in common.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/error.h"

namespace tavo::opt {

enum class Kind { kText, kSwitch };

struct Option {
    Kind kind = Kind::kSwitch;
    std::vector<std::string> names;  // spellings without dashes
    std::string* text = nullptr;     // where a text option's value goes
    bool* sw = nullptr;              // where a switch's value goes
    std::string def;                 // the default, as text
    std::string help;

    bool Has(std::string_view name) const;
};

// The options of one program or command, in order of registration.
class Table {
  public:
    void Add(Option o) { options_.push_back(std::move(o)); }
    const Option* Find(std::string_view name) const;
    const std::vector<Option>& Options() const { return options_; }

  private:
    std::vector<Option> options_;
};

// "flag: help requested", recognised by identity.
const Error& HelpRequested();

// Go's strconv.ParseBool spellings: 1 t T true TRUE True, 0 f F false FALSE False.
std::optional<bool> ParseBool(std::string_view v);

// Sets the option's target from `value`; for a switch, a value ParseBool refuses
// is an error whose text is the caller's.
enum class BadSwitch {
    kGnu,        // invalid value %q for flag --name: strconv.ParseBool: parsing %q: invalid syntax
    kGoFlag,     // invalid value %q for flag -name: parse error
    kGoBoolean,  // invalid boolean value %q for -name: parse error
};

// Returns the positional arguments.
Result<std::vector<std::string>> ParseGnu(const Table& table, const std::vector<std::string>& args);

struct GoStyle {
    bool interspersed = false;  // options may also follow positional arguments, until "--"
    BadSwitch bad_switch = BadSwitch::kGoFlag;
};
// Returns the positional arguments (with a stop at the first one, it and all after it).
Result<std::vector<std::string>> ParseGo(const Table& table, const std::vector<std::string>& args,
                                         GoStyle style);

}  // namespace tavo::opt
