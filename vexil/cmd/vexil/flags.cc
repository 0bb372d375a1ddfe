/*
 * Builds vexil's FlagSet on the option table. String and Bool each add one option that points at
 * the caller's variable. Parse hands the table and arguments to ParseGo and keeps only success or
 * the error. Usage renders the registered options sorted by their first name.
 */
#include "flags.h"

#include <algorithm>

namespace vexil::cli {

const tavo::Error& HelpRequested() {
    return tavo::opt::HelpRequested();
}

void FlagSet::String(std::string* target, std::string name, std::string usage) {
    table_.Add({tavo::opt::Kind::kText, {std::move(name)}, target, nullptr, "", std::move(usage)});
}

// Unlike String, the target goes in the fourth slot and the fifth slot holds "false" instead of an
// empty string.
void FlagSet::Bool(bool* target, std::string name, std::string usage) {
    table_.Add(
        {tavo::opt::Kind::kSwitch, {std::move(name)}, nullptr, target, "false", std::move(usage)});
}

tavo::Status FlagSet::Parse(const std::vector<std::string>& args) {
    // What follows the options is ignored.
    auto positional = tavo::opt::ParseGo(table_, args, {});
    // The words left after the options are dropped. The parse error is passed on through
    // tavo::Fail, and flags_test shows it still matches HelpRequested() through Is.
    if (!positional) return tavo::Fail(positional.error());
    return {};
}

std::string FlagSet::Usage(const std::string& program) const {
    // Sorting pointers leaves the table's registration order untouched; only the printed order
    // changes.
    std::vector<const tavo::opt::Option*> sorted;
    for (const auto& o : table_.Options()) sorted.push_back(&o);
    std::sort(sorted.begin(), sorted.end(),
              [](const tavo::opt::Option* a, const tavo::opt::Option* b) {
                  return a->names.front() < b->names.front();
              });
    std::string out = "Usage of " + program + ":\n";
    for (const tavo::opt::Option* o : sorted) {
        out += "  -" + o->names.front();
        // Only text options get the " string" placeholder, so a switch such as -display prints its
        // name alone.
        if (o->kind == tavo::opt::Kind::kText) out += " string";
        out += "\n    \t" + o->help + "\n";
    }
    return out;
}

}  // namespace vexil::cli
