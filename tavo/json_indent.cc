/*
 * Reformats one JSON value by a recursive descent that checks the grammar and writes the indented
 * copy in the same pass. Indenter keeps the input, a read position that only moves forward and the
 * output so far. Value picks Container, String, Number or a literal by the first character, and
 * Container calls Value for each member one level deeper. The output reaches the caller only after
 * the whole text checks, so any failure yields an empty string.
 */
#include "tavo/json_indent.h"

#include "middleware/shared/json.h"

namespace tavo::cli {

namespace {

// The indenter recurses once per level: deeper documents are refused rather
// than risk the stack. The bound is the parser's, so every answer the daemon
// can send (built from values it parsed) is indented.
constexpr int kMaxDepth = tavo::kMaxJSONDepth;

// These are the four white space characters JSON allows; any other, such as a form feed, makes the
// text fail.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Indenter {
  public:
    explicit Indenter(std::string_view s) : s_(s) {}

    bool Run(std::string& out) {
        SkipSpace();
        if (!Value(0)) return false;
        // Only white space may follow the value, and it is copied as it is, so a trailing line
        // break survives.
        for (std::size_t i = pos_; i < s_.size(); ++i)
            if (!IsSpace(s_[i])) return false;
        out_ += s_.substr(pos_);
        out = std::move(out_);
        return true;
    }

  private:
    void SkipSpace() {
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    }
    void Newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    bool Value(int depth) {
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        // A container at `depth` is nesting level depth + 1.
        if ((c == '{' || c == '[') && depth >= kMaxDepth) return false;
        if (c == '{') return Container(depth, '}', true);
        if (c == '[') return Container(depth, ']', false);
        if (c == '"') return String();
        if (c == '-' || IsDigit(c)) return Number();
        // Literals are compared by prefix, so "nulls" copies null and leaves the s for Run or
        // Container to reject.
        for (std::string_view lit : {"true", "false", "null"}) {
            if (s_.substr(pos_, lit.size()) == lit) {
                out_ += lit;
                pos_ += lit.size();
                return true;
            }
        }
        return false;
    }

    bool Container(int depth, char close, bool object) {
        out_ += s_[pos_++];
        SkipSpace();
        // An empty container, even with white space inside, is written on one line: "[ ]" becomes
        // "[]".
        if (pos_ < s_.size() && s_[pos_] == close) {
            out_ += close;
            ++pos_;
            return true;
        }
        for (;;) {
            // Each member starts on its own line one level in, and the closing bracket returns to
            // this level, so [1,2] becomes "[", "  1,", "  2", "]" on four lines.
            Newline(depth + 1);
            if (object) {
                // Object keys must be strings; String copies the key with its quotes.
                if (pos_ >= s_.size() || s_[pos_] != '"' || !String()) return false;
                SkipSpace();
                if (pos_ >= s_.size() || s_[pos_] != ':') return false;
                ++pos_;
                out_ += ": ";
                SkipSpace();
            }
            if (!Value(depth + 1)) return false;
            SkipSpace();
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] == ',') {
                out_ += ',';
                ++pos_;
                SkipSpace();
                continue;
            }
            if (s_[pos_] != close) return false;
            ++pos_;
            Newline(depth);
            out_ += close;
            return true;
        }
    }

    bool String() {
        std::size_t start = pos_++;
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                out_ += s_.substr(start, pos_ - start);
                return true;
            }
            // Raw control bytes are refused; they may appear only as escapes.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++pos_ >= s_.size()) return false;
                char e = s_[pos_];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k)
                        if (pos_ + k >= s_.size() || !IsHex(s_[pos_ + k])) return false;
                    // This leaves pos_ on the last hex digit; the step below then moves past it,
                    // as it moves past a one-letter escape.
                    pos_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++pos_;
        }
        return false;
    }

    bool Number() {
        std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) return false;
        // A leading zero stands alone: in 01 the number ends after the 0, and the 1 then fails as
        // an unexpected character.
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (IsDigit(s_[pos_])) {
            while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        } else {
            return false;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
            while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        }
        // A fraction or exponent needs at least one digit, so 1. and 1e fail.
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
            while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        }
        out_ += s_.substr(start, pos_ - start);
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string out_;
};

}  // namespace

std::string IndentJSON(std::string_view src) {
    std::string out;
    if (!Indenter(src).Run(out)) return "";
    return out;
}

}  // namespace tavo::cli
