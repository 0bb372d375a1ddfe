#include "middleware/shared/flags.h"

#include <algorithm>

#include "middleware/shared/strfmt.h"
#include "middleware/shared/write_all.h"

namespace tavo {

namespace {

// Go's strconv.ParseBool, with its error text.
Result<bool> ParseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
    return Fail(Sprintf("strconv.ParseBool: parsing %q: invalid syntax", v));
}

// Bytes of the UTF-8 sequence that starts `s` (1 for anything malformed).
size_t RuneLen(std::string_view s) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    size_t n = 1;
    if (c >= 0xf0 && c < 0xf8) n = 4;
    else if (c >= 0xe0) n = 3;
    else if (c >= 0xc0) n = 2;
    if (n > s.size()) return 1;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
    return n;
}

std::string WithDashes(std::string_view name) {
    return (name.size() > 1 ? "--" : "-") + std::string(name);
}

bool ShorterFirst(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

const Error& kHelpRequested() {
    static const int tag = 0;
    static const Error e("flag: help requested", &tag);
    return e;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string* target, std::vector<std::string> names, std::string def,
                     std::string help) {
    std::sort(names.begin(), names.end(), ShorterFirst);
    *target = def;
    Flag f{Kind::kString, std::move(names), target, nullptr, std::move(def), std::move(help)};
    flags_.push_back(std::move(f));
}

void FlagSet::Bool(bool* target, std::vector<std::string> names, bool def, std::string help) {
    std::sort(names.begin(), names.end(), ShorterFirst);
    *target = def;
    Flag f{Kind::kBool, std::move(names), nullptr, target, def ? "true" : "false", std::move(help)};
    flags_.push_back(std::move(f));
}

void FlagSet::SetOutput(int fd) { output_fd_ = fd; }
int FlagSet::Output() const { return output_fd_; }
void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
    for (const Flag& f : flags_)
        if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return &f;
    return nullptr;
}

Status FlagSet::Set(const Flag& f, std::string_view shown_name, std::string_view value) {
    if (f.kind == Kind::kString) {
        *f.str = std::string(value);
        return {};
    }
    auto b = ParseBool(value);
    if (!b) return Fail(Sprintf("invalid value %q for flag %s: %v", value, shown_name, b.error()));
    *f.boolean = *b;
    return {};
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    auto help = [&]() -> std::unexpected<Error> {
        if (usage_) {
            usage_();
        } else {
            // Usage text that cannot be shown is no reason to fail the parse.
            (void)WriteAll(output_fd_, Sprintf("Usage of %s:\n", name_) + OptionList());
        }
        return Fail(kHelpRequested());
    };

    size_t i = 0;
    while (i < args.size()) {
        const std::string& a = args[i];
        if (a.empty() || a == "-" || a[0] != '-') {
            positional.push_back(a);
            ++i;
            continue;
        }
        if (a == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        ++i;

        if (a[1] == '-') {
            // --name, --name=value, --name value
            std::string_view body = std::string_view(a).substr(2);
            size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            if (eq != std::string_view::npos && name.empty())
                return Fail(Sprintf("empty flag in argument %q", a));
            const std::string shown = "--" + std::string(name);
            const Flag* f = Find(name);
            if (!f) {
                if (name == "help" || name == "h") return help();
                return Fail(Sprintf("flag provided but not defined: %s", shown));
            }
            if (eq != std::string_view::npos) {
                if (auto st = Set(*f, shown, body.substr(eq + 1)); !st) return Fail(st.error());
            } else if (f->kind == Kind::kBool) {
                *f->boolean = true;
            } else if (i < args.size()) {
                if (auto st = Set(*f, shown, args[i++]); !st) return Fail(st.error());
            } else {
                return Fail(Sprintf("flag needs an argument: %s", shown));
            }
            continue;
        }

        // One-letter options, possibly joined: -d, -dr, -nvalue, -n value, -f=false
        std::string_view rest = std::string_view(a).substr(1);
        while (!rest.empty()) {
            size_t n = RuneLen(rest);
            std::string_view name = rest.substr(0, n);
            rest.remove_prefix(n);
            const std::string shown = "-" + std::string(name);
            const Flag* f = Find(name);
            if (!f) {
                if (name == "h") return help();
                return Fail(Sprintf("flag provided but not defined: %s", shown));
            }
            if (f->kind == Kind::kBool) {
                if (!rest.empty() && rest[0] == '=') {
                    if (auto st = Set(*f, shown, rest.substr(1)); !st) return Fail(st.error());
                    rest = {};
                } else {
                    *f->boolean = true;
                }
                continue;
            }
            if (!rest.empty()) {
                if (rest[0] == '=') rest.remove_prefix(1);
                if (auto st = Set(*f, shown, rest); !st) return Fail(st.error());
                rest = {};
            } else if (i < args.size()) {
                if (auto st = Set(*f, shown, args[i++]); !st) return Fail(st.error());
            } else {
                return Fail(Sprintf("flag needs an argument: %s", shown));
            }
        }
    }
    return positional;
}

std::string FlagSet::OptionList() const {
    std::vector<const Flag*> order;
    for (const Flag& f : flags_) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const Flag* a, const Flag* b) {
        return a->names.front() < b->names.front();
    });
    std::string out;
    for (const Flag* f : order) {
        std::string names;
        for (const std::string& n : f->names) {
            if (!names.empty()) names += ", ";
            names += WithDashes(n);
        }
        if (f->kind == Kind::kString)
            out += Sprintf("    %s (= %q)\n        %s\n", names, f->def, f->help);
        else
            out += Sprintf("    %s  (= %s)\n        %s\n", names, f->def, f->help);
    }
    return out;
}

}  // namespace tavo
