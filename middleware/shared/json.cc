/*
 * Writes JSON in one fixed compact byte form, reads it with a nesting bound, and decodes fields of
 * fixed records. AppendJSON walks a value recursively. It hands strings to AppendJSONString, which
 * checks UTF-8 through Utf8Len and escapes through AppendU, and hands floats to FormatJSONNumber.
 * ParseJSON rejects empty input and NUL bytes, then drives nlohmann's SAX parser through
 * BoundedBuilder and turns the library's exceptions into Error values. The field readers find keys
 * through FindKey and share one type-error message, treating a missing key and a null value alike.
 */
#include "middleware/shared/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "middleware/shared/strfmt.h"

namespace tavo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 if invalid.
size_t Utf8Len(std::string_view s, size_t i, unsigned& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, and lead bytes from 0xF5 up
    // would encode values past U+10FFFF, so neither range is accepted.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the string.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms and UTF-16 surrogates. E0 80 80 decodes to 0, below 0x800, and ED A0
    // 80 decodes to 0xD800; both return 0.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void AppendU(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 15];
    out += kHex[(cp >> 8) & 15];
    out += kHex[(cp >> 4) & 15];
    out += kHex[cp & 15];
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    out += '"';
    size_t start = 0;
    // start marks the first byte not yet copied. Runs of bytes that need no change are appended in
    // one piece whenever an escape forces a flush, and once at the end.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than the quote, the backslash and the three HTML-sensitive
        // characters passes through unchanged.
        if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(s, start, i - start);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    AppendU(out, c);
            }
            start = ++i;
            continue;
        }
        unsigned cp = 0;
        size_t n = Utf8Len(s, i, cp);
        if (n == 0) {
            out.append(s, start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // These two line separators are escaped; every other valid multi-byte sequence is copied
        // as raw UTF-8.
        if (cp == 0x2028 || cp == 0x2029) {
            out.append(s, start, i - start);
            AppendU(out, cp);
            start = i + n;
        }
        i += n;
    }
    out.append(s, start, s.size() - start);
    out += '"';
}

// std::to_chars without a precision gives the shortest text that reads back to the same double, so
// 1.0 is "1" and 1e3 is "1000".
std::string FormatJSONNumber(double d) {
    if (!std::isfinite(d)) return "null";  // JSON has no form for these
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result r;
    // Exponent form is used only for nonzero magnitudes below 1e-6 or from 1e21 on; zero and
    // everything between use fixed notation.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // 1e-07 -> 1e-7, as the shortest exponent form reads.
        auto e = s.find('e');
        // to_chars writes at least two exponent digits. For "1e-07", e is 1 and s[3] is '0', so
        // that zero is erased to give "1e-7"; "1e+21" is left as it is.
        if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() >= e + 4 && s[e + 2] == '0')
            s.erase(e + 2, 1);
        return s;
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Integers are printed through std::to_string from their stored 64-bit form, so large integers
// keep every digit. Binary and discarded values are written as null.
void AppendJSON(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += FormatJSONNumber(v.get<double>());
            break;
        case Json::value_t::string:
            AppendJSONString(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            // Array elements keep their order. Each element and each object value goes through the
            // same recursive call, so nested strings and numbers follow the same rules.
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                AppendJSON(out, e);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            // nlohmann's object is a std::map<std::string, ...>: iteration is in
            // ascending byte order already.
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                AppendJSONString(out, it.key());
                out += ':';
                AppendJSON(out, it.value());
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out += "null";
            break;
    }
}

std::string EncodeJSON(const Json& v) {
    std::string out;
    AppendJSON(out, v);
    return out;
}

namespace {

// The library's tree builder with a depth count: a container opened past the
// bound stops the parse before anything deeper is built.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    // With exceptions allowed, a syntax error throws and is caught in ParseJSON; a false return
    // then comes only from the depth check.
    explicit BoundedBuilder(Json& out) : Base(out, /*allow_exceptions=*/true) {}

    // The depth check runs before the base builder creates the node, so a container past the bound
    // is never built, and the false return stops sax_parse.
    bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
    bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
    // End events come only for containers whose start was accepted, so each decrement matches an
    // earlier increment.
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool TooDeep() const { return too_deep_; }

  private:
    // The outermost container counts as depth 1. With a bound of N, N nested containers are
    // accepted and the next one sets too_deep_, which stays set.
    bool Enter() {
        if (++depth_ > kMaxJSONDepth) too_deep_ = true;
        return !too_deep_;
    }
    int depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
    size_t i = 0;
    // Skips JSON's four white-space characters; input that is empty or only white space fails
    // before the library sees it.
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    if (i == text.size()) return Fail("unexpected end of JSON input");
    // The library's reader takes a NUL byte for the end of the input and would
    // accept "{}\0anything"; no JSON text holds a raw NUL anywhere.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return Fail(Sprintf("json: invalid NUL byte at offset %d", nul));
    try {
        Json root;
        BoundedBuilder builder(root);
        bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
        // The depth flag is checked before ok, because a depth stop is also what makes sax_parse
        // return false.
        if (builder.TooDeep())
            return Fail(Sprintf("json: nesting deeper than %d levels", kMaxJSONDepth));
        // The builder throws on a syntax error; a plain false means it was stopped.
        if (!ok) return Fail("json: parse stopped");
        return root;
    } catch (const Json::exception& e) {
        std::string m = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (!m.empty() && m[0] == '[') {
            auto close = m.find("] ");
            if (close != std::string::npos) m.erase(0, close + 2);
        }
        return Fail(m);
    }
}

// The exact key is tried first through the object's own lookup. Otherwise keys are scanned in
// ascending byte order and the first one equal when ASCII case is ignored wins: for "Name", with
// keys "NAME" and "name" both present, "NAME" is returned.
const Json* FindKey(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto jt = obj.begin(); jt != obj.end(); ++jt) {
        const std::string& k = jt.key();
        if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*jt;
    }
    return nullptr;
}

// Shares the const lookup; the object is non-const here, so removing const from the result is
// allowed.
Json* FindKey(Json& object, std::string_view key) {
    return const_cast<Json*>(FindKey(std::as_const(object), key));
}

// All three numeric storage kinds report "number", so messages do not depend on how nlohmann
// stored the value; any other kind reports "value".
std::string_view JSONKindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        default:
            return "value";
    }
}

namespace {
Error TypeError(const Json& v, std::string_view record, std::string_view key,
                std::string_view type) {
    return Error(Sprintf("json: cannot unmarshal %s into field %s.%s of type %s",
                         std::string(JSONKindName(v)), std::string(record), std::string(key),
                         std::string(type)));
}
}  // namespace

// Null passes because FindKey returns nullptr for any non-object, so every field read then leaves
// its target untouched.
Status RequireObject(const Json& obj, std::string_view record) {
    if (obj.is_object() || obj.is_null()) return {};
    return Fail(Sprintf("json: cannot unmarshal %s into value of type %s",
                        std::string(JSONKindName(obj)), std::string(record)));
}

Status ReadStringField(const Json& obj, std::string_view record, std::string_view key,
                       std::string& out) {
    const Json* v = FindKey(obj, key);
    // An explicit null is treated like a missing key: the target keeps its previous value and no
    // error is raised.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return Fail(TypeError(*v, record, key, "string"));
    out = v->get<std::string>();
    return {};
}

Status ReadBoolField(const Json& obj, std::string_view record, std::string_view key, bool& out) {
    const Json* v = FindKey(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return Fail(TypeError(*v, record, key, "bool"));
    out = v->get<bool>();
    return {};
}

Status ReadInt64Field(const Json& obj, std::string_view record, std::string_view key,
                      std::int64_t& out) {
    const Json* v = FindKey(obj, key);
    if (!v || v->is_null()) return {};
    // nlohmann stores non-negative integers it parses as unsigned, and is_number_integer is true
    // for both kinds. This branch therefore takes only signed values, and the next one takes
    // unsigned values up to INT64_MAX. 9223372036854775808 and any float, even 1.0, fail as
    // "int64".
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
        return {};
    }
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(v->get<std::uint64_t>());
        return {};
    }
    return Fail(TypeError(*v, record, key, "int64"));
}

Status ReadUint64Field(const Json& obj, std::string_view record, std::string_view key,
                       std::uint64_t& out) {
    const Json* v = FindKey(obj, key);
    if (!v || v->is_null()) return {};
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
        return {};
    }
    // A signed value is accepted only when non-negative, so -1 fails with "of type uint64".
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v->get<std::int64_t>());
        return {};
    }
    return Fail(TypeError(*v, record, key, "uint64"));
}

}  // namespace tavo
