/*
 * Holds boolean switches with one value slot per switch at the same index. Parse gives the core
 * option parser a table whose entries point into those slots, so the parser's writes become the
 * values that Bool reads. Name lookup is a linear scan over each switch's name and aliases.
 */
#include "riggle/cli/flag.h"

#include <algorithm>

#include "middleware/shared/options.h"

namespace riggle::cli {
namespace {

std::string Dashed(const std::string& name) {
    // One-letter names get one dash and longer ones two, e.g. "h" becomes "-h" and "help" becomes
    // "--help".
    return (name.size() == 1 ? "-" : "--") + name;
}

}  // namespace

bool BoolFlag::Has(std::string_view n) const {
    return n == name || std::find(aliases.begin(), aliases.end(), n) != aliases.end();
}

std::string BoolFlag::HelpLine() const {
    std::string line = Dashed(name);
    for (const auto& a : aliases) line += ", " + Dashed(a);
    return line + "\t" + usage;
}

// make_unique of an array value-initialises it, so every switch starts off.
FlagSet::FlagSet(std::vector<BoolFlag> flags, bool interspersed)
    : flags_(std::move(flags)),
      values_(std::make_unique<bool[]>(flags_.size())),
      interspersed_(interspersed) {}

const BoolFlag* FlagSet::Find(std::string_view name) const {
    for (const auto& f : flags_) {
        if (f.Has(name)) return &f;
    }
    return nullptr;
}

bool FlagSet::Defines(std::string_view name) const {
    return Find(name) != nullptr;
}

bool FlagSet::Bool(std::string_view name) const {
    const BoolFlag* f = Find(name);
    // The pointer difference gives the switch's index into values_; an unknown name reads as off.
    return f != nullptr && values_[static_cast<std::size_t>(f - flags_.data())];
}

std::optional<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
    // Cleared first, so a failed parse leaves no arguments from an earlier call.
    args_.clear();
    tavo::opt::Table table;
    for (std::size_t i = 0; i < flags_.size(); ++i) {
        std::vector<std::string> names{flags_[i].name};
        names.insert(names.end(), flags_[i].aliases.begin(), flags_[i].aliases.end());
        table.Add({tavo::opt::Kind::kSwitch, std::move(names), nullptr, &values_[i], "false",
                   flags_[i].usage});
    }
    auto positional = tavo::opt::ParseGo(
        table, args,
        {.interspersed = interspersed_, .bad_switch = tavo::opt::BadSwitch::kGoBoolean});
    if (!positional) return positional.error().message;
    args_ = std::move(*positional);
    return std::nullopt;
}

}  // namespace riggle::cli
