/*
 * Parses a service file's text into a ServiceConfig in one pass, and reads that text from disk for
 * ReadServiceConfig. A Parser walks the characters through get(), which counts lines and folds
 * "\r\n". Parse hands each line to parseHeader, which sets the current section, or to parseKey,
 * which passes the raw value from parseValue to assign, where it is converted and stored in the
 * config being built. The first fault stops the parse and comes back as "line N: ...", naming the
 * line where the offending header or key began; an unclosed quote names the line where its value
 * ended.
 */
#include "tavod/service_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "middleware/shared/strfmt.h"

namespace tavod {
namespace {

// get returns bytes as unsigned values 0..255, so -1 can never be mistaken for a character.
constexpr int kEof = -1;

bool isAlpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
bool isAlnum(int c) {
    return isAlpha(c) || isDigit(c);
}
// Blanks within a line; the newline ends it and is never a blank.
bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// ASCII only; bytes outside A-Z, UTF-8 ones included, compare exactly.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string charText(int c) {
    return std::string(1, static_cast<char>(c));
}

enum class Section { kNone, kService, kTavo };

// Only called once a section is set, so anything that is not kService is kTavo.
std::string_view sectionName(Section s) {
    return s == Section::kService ? "Service" : "Tavo";
}

// A value as written: nothing for a key given alone (no "=").
using RawValue = std::optional<std::string>;

// Values arrive with quotes and escapes already resolved, so "yes" written in quotes is plain yes
// here. The empty word in kFalse makes "Enable =" false; any other word, such as "2" or "yes
// please", fails.
tavo::Result<bool> parseBool(const RawValue& v) {
    if (!v) return true;  // a boolean key alone means true
    static constexpr std::string_view kTrue[] = {"true", "yes", "on", "1"};
    static constexpr std::string_view kFalse[] = {"false", "no", "off", "0", ""};
    for (std::string_view w : kTrue)
        if (equalFold(*v, w)) return true;
    for (std::string_view w : kFalse)
        if (equalFold(*v, w)) return false;
    return tavo::Fail("not a boolean");
}

tavo::Result<int64_t> parseWhole(const RawValue& v) {
    if (!v || v->empty()) return tavo::Fail("not a whole number");
    std::string_view s = *v;
    // One optional sign; from_chars takes '-' but not '+'.
    const bool plus = s.front() == '+';
    if (plus) s.remove_prefix(1);
    // digits is what must start with a digit. After a '+' it is the rest as is, so "+-1" leaves
    // "-1" and fails; otherwise one leading '-' is skipped, so "-" and "-x" fail here. from_chars
    // still parses s with its '-'.
    const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
    if (digits.empty() || !isDigit(digits.front())) return tavo::Fail("not a whole number");
    int64_t n = 0;
    // Out-of-range input such as 9223372036854775808 sets ec, and trailing text such as "5s" or
    // "1.5" leaves end short of the end; both fail.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return tavo::Fail("not a whole number");
    return n;
}

// A scanner over the file's text that counts lines. "\r\n" reads as one "\n",
// so files written on other systems read the same.
class Parser {
  public:
    // text_ is a view, so the text must outlive the Parser, as it does for the temporary in
    // ParseServiceConfig.
    explicit Parser(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);  // a UTF-8 byte-order mark
    }

    // Each pass starts at a line's first character after blanks. Blank and comment lines are
    // consumed whole, and the header and key parsers consume through their line's newline, so the
    // loop never starts mid-line. EOF at a line start returns the config built so far, which for
    // an empty file is all defaults.
    tavo::Result<ServiceConfig> Parse() {
        for (;;) {
            int c = get();
            while (isBlank(c)) c = get();
            if (c == kEof) return cfg_;
            if (c == '\n') continue;
            if (c == '#' || c == ';') {
                skipLine();
                continue;
            }
            tavo::Status st = c == '[' ? parseHeader() : parseKey(c);
            if (!st) return tavo::Fail(st.error());
        }
    }

  private:
    int get() {
        if (pos_ >= text_.size()) return kEof;
        char c = text_[pos_++];
        // A lone '\r' is returned as is and counts as a blank.
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') c = text_[pos_++];
        // line_ advances as the newline is consumed, so once it is read line_ already names the
        // next line; callers capture the line before reading.
        if (c == '\n') ++line_;
        return static_cast<unsigned char>(c);
    }

    void skipLine() {
        for (int c = get(); c != '\n' && c != kEof; c = get()) {
        }
    }

    std::unexpected<tavo::Error> fail(int line, std::string_view what) const {
        return tavo::Fail(tavo::Sprintf("line %d: %s", line, what));
    }

    // After "[": the name, "]", then only blanks or a comment.
    tavo::Status parseHeader() {
        // Captured before any get, so a header cut off by its newline, as in "[Service\n", still
        // reports its own line.
        const int line = line_;
        std::string name;
        int c = get();
        while (isAlnum(c) || c == '-' || c == '.') {
            name += static_cast<char>(c);
            c = get();
        }
        // A blank after the name is accepted only in the subsection form; "[ Service ]" and "[Serv
        // ice]" end as bad headers in this branch.
        if (c == ' ' || c == '\t') {
            // git's [section "subsection"]: well formed, but no section of ours has one.
            while (c == ' ' || c == '\t') c = get();
            if (c != '"' || name.empty()) return fail(line, "bad section header");
            std::string sub;
            for (c = get(); c != '"'; c = get()) {
                if (c == '\n' || c == kEof) return fail(line, "bad section header");
                // A backslash takes the next character literally but cannot escape the end of the
                // line.
                if (c == '\\') c = get();
                if (c == '\n' || c == kEof) return fail(line, "bad section header");
                sub += static_cast<char>(c);
            }
            if (get() != ']') return fail(line, "bad section header");
            // Even a well-formed subsection header is rejected, and the error names both parts.
            return fail(line, tavo::Sprintf("unknown section %q with subsection %q", name, sub));
        }
        if (c != ']' || name.empty()) return fail(line, "bad section header");
        for (c = get(); isBlank(c); c = get()) {
        }
        if (c == '#' || c == ';')
            skipLine();
        else if (c != '\n' && c != kEof)
            return fail(line, "a section header must stand on a line of its own");
        // Matched without case. A repeated section just switches back, so its later keys overwrite
        // earlier values.
        if (equalFold(name, "Service"))
            section_ = Section::kService;
        else if (equalFold(name, "Tavo"))
            section_ = Section::kTavo;
        else
            return fail(line, tavo::Sprintf("unknown section %q", name));
        return {};
    }

    // From the key's first character to the end of its (possibly continued) line.
    tavo::Status parseKey(int c) {
        // Parse has already read c; no newline has been consumed since, so line_ is still the
        // key's line.
        const int line = line_;
        if (!isAlpha(c))
            return fail(line, tavo::Sprintf("bad key name starting with %q", charText(c)));
        std::string key;
        // A key stops at the first character outside letters, digits and '-', so "Exec_Start" or
        // "Exec Start" is reported as key "Exec" lacking "=".
        while (isAlnum(c) || c == '-') {
            key += static_cast<char>(c);
            c = get();
        }
        while (isBlank(c)) c = get();
        // nullopt for a key alone, possibly followed by a comment; a string, possibly empty, after
        // "=". assign tells the two apart.
        RawValue value;
        if (c == '=') {
            auto v = parseValue();
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
        } else if (c == '#' || c == ';') {
            skipLine();
        } else if (c != '\n' && c != kEof) {
            return fail(line, tavo::Sprintf("expected \"=\" after key %q", key));
        }
        // Checked only after the value is parsed, so a syntax fault in a value outside any section
        // is reported first.
        if (section_ == Section::kNone)
            return fail(line, tavo::Sprintf("key %q outside any section", key));
        return assign(line, key, value);
    }

    // After "=": up to the end of the line, joined lines included. Blanks outside
    // quotes are kept between words but dropped at both ends.
    tavo::Result<std::string> parseValue() {
        std::string out;
        std::string blanks;  // held back until something follows them
        bool quoted = false;
        bool comment = false;
        for (;;) {
            int c = get();
            if (c == '\n' || c == kEof) {
                // When c is the newline, line_ has already moved on, so one is taken off to name
                // the line where the value ended; after joined lines that is the last of them.
                if (quoted) return fail(line_ - (c == '\n' ? 1 : 0), "unclosed quote");
                return out;
            }
            // Inside a comment the rest of the line is swallowed, quotes and backslashes included,
            // so a backslash there does not join lines.
            if (comment) continue;
            if (!quoted && isBlank(c)) {
                // Blanks before the first kept character are dropped. Trailing blanks stay held in
                // blanks and are never appended.
                if (!out.empty()) blanks += static_cast<char>(c);
                continue;
            }
            if (!quoted && (c == '#' || c == ';')) {
                comment = true;
                continue;
            }
            // Held blanks are written only once something follows them, an escape included.
            out += blanks;
            blanks.clear();
            if (c == '\\') {
                const int line = line_;
                c = get();
                switch (c) {
                    // The newline is skipped and reading goes on with the next line. For
                    // "/bin/prog \\\n  --flag" the blank before the backslash and the next line's
                    // two leading blanks are all kept, giving "/bin/prog   --flag".
                    case '\n':
                    case kEof:  // a backslash at the very end joins an empty line
                        continue;
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case '\\':
                    // An escaped quote is added as a character and does not toggle quoting.
                    case '"':
                        break;
                    default:
                        return fail(line, tavo::Sprintf("unknown escape %q", "\\" + charText(c)));
                }
                out += static_cast<char>(c);
                continue;
            }
            if (c == '"') {
                // Quotes only switch the mode and are not copied, so they may surround any part of
                // a value: a" b "c gives "a b c".
                quoted = !quoted;
                continue;
            }
            out += static_cast<char>(c);
        }
    }

    // Reached only with section_ set. bad is called only when a value is present: parseBool fails
    // only on a present value, and Duration checks for a missing one first.
    tavo::Status assign(int line, const std::string& key, const RawValue& value) {
        auto missing = [&] { return fail(line, tavo::Sprintf("missing value for key %q", key)); };
        auto bad = [&](std::string_view type) {
            return fail(line, tavo::Sprintf("bad %s value %q for key %q", type, *value, key));
        };
        if (section_ == Section::kService) {
            // Text keys need "=" but accept an empty value.
            if (equalFold(key, "Name") || equalFold(key, "ExecStart")) {
                if (!value) return missing();
                (equalFold(key, "Name") ? cfg_.Name : cfg_.ExecStart) = *value;
                return {};
            }
            if (equalFold(key, "Enable")) {
                auto b = parseBool(value);
                if (!b) return bad("boolean");
                cfg_.Enable = *b;
                return {};
            }
        } else if (equalFold(key, "Duration")) {
            if (!value) return missing();
            auto n = parseWhole(value);
            if (!n) return bad("whole number");
            cfg_.Duration = *n;
            return {};
        }
        return fail(line,
                    tavo::Sprintf("unknown key %q in section %q", key, sectionName(section_)));
    }

    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
    Section section_ = Section::kNone;
    ServiceConfig cfg_;
};

}  // namespace

tavo::Result<ServiceConfig> ParseServiceConfig(std::string_view text) {
    return Parser(text).Parse();
}

tavo::Result<ServiceConfig> ReadServiceConfig(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of any program exec'd while the file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tavo::Fail(tavo::SysError("open", path, errno));
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; every exit below closes fd.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return tavo::Fail(tavo::SysError("read", path, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // A service file is a handful of lines; anything this large is not one.
        if (text.size() > (1u << 20)) {
            ::close(fd);
            return tavo::Fail(path + ": file too large");
        }
    }
    ::close(fd);
    auto cfg = ParseServiceConfig(text);
    // Parse errors gain the path in front, giving "<path>: line N: ...".
    if (!cfg) return tavo::Fail(tavo::Wrap(path, cfg.error()));
    return cfg;
}

}  // namespace tavod
