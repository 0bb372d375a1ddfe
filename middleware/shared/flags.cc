/*
 * FlagSet sorts each option's spellings shortest first, writes the default into the caller's
 * variable, and registers the option in an opt::Table. Parse hands that table to opt::ParseGnu.
 * Only when ParseGnu fails with the help error does Parse run the usage action, or, if there is
 * none, write "Usage of <name>:" and OptionList to the output descriptor. Every result, help
 * included, goes back to the caller unchanged. OptionList renders the table sorted by each
 * option's first, shortest spelling.
 */
#include "middleware/shared/flags.h"

#include <algorithm>

#include "middleware/shared/strfmt.h"
#include "middleware/shared/write_all.h"

namespace tavo {

namespace {

std::string WithDashes(std::string_view name) {
    // A one-letter name gets one dash and a longer name gets two: "d" becomes "-d" and "tcp"
    // becomes "--tcp".
    return (name.size() > 1 ? "--" : "-") + std::string(name);
}

// Orders by length, then by bytes, so {"delete", "d"} becomes {"d", "delete"} and is listed as
// "-d, --delete".
bool ShorterFirst(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

const Error& kHelpRequested() {
    return opt::HelpRequested();
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string* target, std::vector<std::string> names, std::string def,
                     std::string help) {
    std::sort(names.begin(), names.end(), ShorterFirst);
    *target = def;
    table_.Add(
        {opt::Kind::kText, std::move(names), target, nullptr, std::move(def), std::move(help)});
}

void FlagSet::Bool(bool* target, std::vector<std::string> names, bool def, std::string help) {
    std::sort(names.begin(), names.end(), ShorterFirst);
    *target = def;
    table_.Add({opt::Kind::kSwitch, std::move(names), nullptr, target, def ? "true" : "false",
                std::move(help)});
}

void FlagSet::SetOutput(int fd) {
    output_fd_ = fd;
}
int FlagSet::Output() const {
    return output_fd_;
}
void FlagSet::SetUsage(std::function<void()> usage) {
    usage_ = std::move(usage);
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
    auto positional = opt::ParseGnu(table_, args);
    // A successful parse, or any error other than the help request, is returned untouched; the
    // usage output below runs only for help.
    if (positional || !positional.error().Is(opt::HelpRequested())) return positional;
    if (usage_) {
        usage_();
    } else {
        // Usage text that cannot be shown is no reason to fail the parse.
        (void)WriteAll(output_fd_, Sprintf("Usage of %s:\n", name_) + OptionList());
    }
    return positional;
}

std::string FlagSet::OptionList() const {
    std::vector<const opt::Option*> order;
    for (const opt::Option& o : table_.Options()) order.push_back(&o);
    // Sorting by first spelling puts "-d" before "-r"; stable_sort keeps registration order when
    // two options share a first spelling.
    std::stable_sort(order.begin(), order.end(), [](const opt::Option* a, const opt::Option* b) {
        return a->names.front() < b->names.front();
    });
    std::string out;
    for (const opt::Option* o : order) {
        std::string names;
        for (const std::string& n : o->names) {
            if (!names.empty()) names += ", ";
            names += WithDashes(n);
        }
        // A text default is quoted through %q with one space before the parenthesis, and a
        // boolean's default is bare with two spaces: "    --tcp (= \"\")" versus "    -d, --delete
        // (= false)".
        if (o->kind == opt::Kind::kText)
            out += Sprintf("    %s (= %q)\n        %s\n", names, o->def, o->help);
        else
            out += Sprintf("    %s  (= %s)\n        %s\n", names, o->def, o->help);
    }
    return out;
}

}  // namespace tavo
