#include "riggle/cli/flag.h"

#include <algorithm>

namespace riggle::cli {
namespace {

std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// strconv.ParseBool's spellings.
std::optional<bool> ParseBool(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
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

FlagSet::FlagSet(std::vector<BoolFlag> flags, bool interspersed)
    : flags_(std::move(flags)), values_(flags_.size(), false), interspersed_(interspersed) {}

const BoolFlag* FlagSet::Find(std::string_view name) const {
    for (const auto& f : flags_) {
        if (f.Has(name)) return &f;
    }
    return nullptr;
}

bool FlagSet::Defines(std::string_view name) const { return Find(name) != nullptr; }

bool FlagSet::Bool(std::string_view name) const {
    const BoolFlag* f = Find(name);
    return f != nullptr && values_[static_cast<std::size_t>(f - flags_.data())];
}

std::optional<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
    args_.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') {
            if (!interspersed_) {
                args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                return std::nullopt;
            }
            args_.push_back(s);
            continue;
        }
        if (s == "--") {
            args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            return std::nullopt;
        }
        std::string_view name(s);
        name.remove_prefix(s[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + s;
        std::optional<std::string_view> value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const BoolFlag* f = Find(name);
        if (f == nullptr) return "flag provided but not defined: -" + std::string(name);
        bool on = true;
        if (value) {
            const auto parsed = ParseBool(*value);
            if (!parsed) {
                return "invalid boolean value \"" + std::string(*value) + "\" for -" +
                       std::string(name) + ": parse error";
            }
            on = *parsed;
        }
        values_[static_cast<std::size_t>(f - flags_.data())] = on;
    }
    return std::nullopt;
}

}  // namespace riggle::cli
