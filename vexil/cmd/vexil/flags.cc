#include "flags.h"

#include <algorithm>

#include "middleware/shared/quote.h"

namespace vexil::cli {

namespace {

std::expected<bool, std::string> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::unexpected("parse error");
}

}  // namespace

const tavo::Error& HelpRequested() {
  static const int tag = 0;
  static const tavo::Error e("flag: help requested", &tag);
  return e;
}

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr});
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

tavo::Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return {};
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return {};  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return tavo::Fail("bad flag syntax: " + arg);

    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return tavo::Fail(HelpRequested());
      return tavo::Fail("flag provided but not defined: -" + name);
    }
    if (flag->sw != nullptr) {
      if (!hasValue) {
        *flag->sw = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) {
        return tavo::Fail("invalid value " + tavo::Quote(value) + " for flag -" + name + ": " +
                          b.error());
      }
      *flag->sw = *b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size())
        return tavo::Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *flag->text = value;
  }
  return {};
}

std::string FlagSet::Usage(const std::string& program) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text != nullptr) out += " string";
    out += "\n    \t" + f->usage + "\n";
  }
  return out;
}

}  // namespace vexil::cli
