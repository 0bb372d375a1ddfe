/*
 * Parses command lines against an option Table in two styles, GNU and Go's flag package, and
 * returns the positional arguments. Each value is written through the option's text or sw pointer
 * as soon as it is read, so options parsed before an error keep their new values. Both parsers
 * look names up with Table::Find and pass every value through Set, where the BadSwitch style picks
 * the wording of a bad switch value. A request for help is reported as the one static
 * HelpRequested error.
 */
#include "middleware/shared/options.h"

#include <algorithm>

#include "middleware/shared/strfmt.h"

namespace tavo::opt {
namespace {

// Bytes of the UTF-8 sequence that starts `s` (1 for anything malformed).
size_t RuneLen(std::string_view s) {
    // The lead byte picks the length. If the text is too short, or a following byte lacks the
    // 10xxxxxx continuation pattern, one byte is taken, so a name lookup never splits a valid
    // multi-byte character.
    unsigned char c = static_cast<unsigned char>(s[0]);
    size_t n = 1;
    if (c >= 0xf0 && c < 0xf8)
        n = 4;
    else if (c >= 0xe0)
        n = 3;
    else if (c >= 0xc0)
        n = 2;
    if (n > s.size()) return 1;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
    return n;
}

// `shown` is the option as the message names it: "--name" or "-n" in GNU
// style, the bare name in Go style (the message adds the dash).
Status Set(const Option& o, std::string_view shown, std::string_view value, BadSwitch style) {
    // A text option takes the value verbatim, empty included; only a switch can fail here.
    if (o.kind == Kind::kText) {
        *o.text = std::string(value);
        return {};
    }
    auto b = ParseBool(value);
    if (b) {
        *o.sw = *b;
        return {};
    }
    // For example, "maybe" for --on in kGnu gives: invalid value "maybe" for flag --on:
    // strconv.ParseBool: parsing "maybe": invalid syntax.
    switch (style) {
        case BadSwitch::kGnu:
            return Fail(Sprintf(
                "invalid value %q for flag %s: strconv.ParseBool: parsing %q: invalid syntax",
                value, shown, value));
        case BadSwitch::kGoFlag:
            return Fail(Sprintf("invalid value %q for flag -%s: parse error", value, shown));
        case BadSwitch::kGoBoolean:
            return Fail(Sprintf("invalid boolean value %q for -%s: parse error", value, shown));
    }
    return Fail("invalid value");
}

}  // namespace

bool Option::Has(std::string_view name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
}

const Option* Table::Find(std::string_view name) const {
    // Linear scan in registration order; when two options share a name, the earlier one wins.
    for (const Option& o : options_)
        if (o.Has(name)) return &o;
    return nullptr;
}

const Error& HelpRequested() {
    // Built once on first call, so every caller gets the same object; the static tag's address is
    // something no other error shares.
    static const int tag = 0;
    static const Error e("flag: help requested", &tag);
    return e;
}

// Only the listed spellings match, case included; "tRUE" and the empty text give nullopt.
std::optional<bool> ParseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
        return false;
    return std::nullopt;
}

Result<std::vector<std::string>> ParseGnu(const Table& table,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    size_t i = 0;
    while (i < args.size()) {
        const std::string& a = args[i];
        // An empty argument, a lone "-" or anything not starting with '-' is positional. Parsing
        // goes on past it, so options may follow positional arguments.
        if (a.empty() || a == "-" || a[0] != '-') {
            positional.push_back(a);
            ++i;
            continue;
        }
        // Everything after "--" is positional, even text that looks like an option.
        if (a == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1,
                              args.end());
            break;
        }
        // Advanced here so that args[i] is the next argument when a separate value is read.
        ++i;

        // The argument has at least two bytes here, so a[1] exists.
        if (a[1] == '-') {
            // --name, --name=value, --name value
            std::string_view body = std::string_view(a).substr(2);
            size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            // "--=x" is refused; a bare "--" was handled above.
            if (eq != std::string_view::npos && name.empty())
                return Fail(Sprintf("empty flag in argument %q", a));
            const std::string shown = "--" + std::string(name);
            const Option* o = table.Find(name);
            if (!o) {
                // help and h are treated as help only after Find failed, so a table that defines
                // them gets its own option.
                if (name == "help" || name == "h") return Fail(HelpRequested());
                return Fail(Sprintf("flag provided but not defined: %s", shown));
            }
            // With '=' the text after it is the value; a switch alone becomes true; a text option
            // takes the next argument whole, even one starting with '-'.
            if (eq != std::string_view::npos) {
                if (auto st = Set(*o, shown, body.substr(eq + 1), BadSwitch::kGnu); !st)
                    return Fail(st.error());
            } else if (o->kind == Kind::kSwitch) {
                *o->sw = true;
            } else if (i < args.size()) {
                if (auto st = Set(*o, shown, args[i++], BadSwitch::kGnu); !st)
                    return Fail(st.error());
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
            const Option* o = table.Find(name);
            if (!o) {
                if (name == "h") return Fail(HelpRequested());
                return Fail(Sprintf("flag provided but not defined: %s", shown));
            }
            if (o->kind == Kind::kSwitch) {
                // A switch takes a value only after '=' and then ends the argument; without '='
                // the next character is read as another one-letter option.
                if (!rest.empty() && rest[0] == '=') {
                    if (auto st = Set(*o, shown, rest.substr(1), BadSwitch::kGnu); !st)
                        return Fail(st.error());
                    rest = {};
                } else {
                    *o->sw = true;
                }
                continue;
            }
            // A text option takes the rest of the argument, or the next argument when nothing is
            // left.
            if (!rest.empty()) {
                if (rest[0] == '=') rest.remove_prefix(1);
                if (auto st = Set(*o, shown, rest, BadSwitch::kGnu); !st) return Fail(st.error());
                rest = {};
            } else if (i < args.size()) {
                if (auto st = Set(*o, shown, args[i++], BadSwitch::kGnu); !st)
                    return Fail(st.error());
            } else {
                return Fail(Sprintf("flag needs an argument: %s", shown));
            }
        }
    }
    return positional;
}

Result<std::vector<std::string>> ParseGo(const Table& table, const std::vector<std::string>& args,
                                         GoStyle style) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments shorter than two bytes, "-" and the empty text included, are positional.
        // Without interspersed, the first non-option stops option reading, and it and every later
        // argument are returned unread.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!style.interspersed) {
                positional.insert(positional.end(), args.begin() + static_cast<long>(i),
                                  args.end());
                break;
            }
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1,
                              args.end());
            break;
        }
        std::string_view name(arg);
        // One or two dashes are stripped alike; then an empty name, a third dash or a leading '='
        // is a syntax error, so "---x" and "-=x" fail.
        name.remove_prefix(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return Fail("bad flag syntax: " + arg);
        std::optional<std::string_view> value;
        // Only the first '=' splits, so -name=a=b sets "a=b".
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option* o = table.Find(name);
        if (o == nullptr) {
            if (name == "help" || name == "h") return Fail(HelpRequested());
            return Fail("flag provided but not defined: -" + std::string(name));
        }
        // A switch without '=' never takes the next argument, so in "-on false" the "false" is
        // read as a positional argument.
        if (o->kind == Kind::kSwitch && !value) {
            *o->sw = true;
            continue;
        }
        // A text option without '=' takes the next argument even if it starts with '-', so "-n -o"
        // sets name to "-o".
        if (!value) {
            if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
            value = args[++i];
        }
        // The name goes in bare, because the Go-style messages add the dash themselves.
        if (auto st = Set(*o, name, *value, style.bad_switch); !st) return Fail(st.error());
    }
    return positional;
}

}  // namespace tavo::opt
