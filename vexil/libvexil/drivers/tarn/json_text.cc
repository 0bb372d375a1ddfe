#include "json_text.h"

#include "middleware/shared/json_depth.h"

namespace vexil::tarn {

namespace {

// Outside strings compact JSON holds none of these bytes, so a plain pass
// over the dumped text only touches string contents.
std::string escapeHTMLAndSeparators(const std::string& dumped) {
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); i++) {
        char c = dumped[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
                   (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
            out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value) {
    return escapeHTMLAndSeparators(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
    return escapeHTMLAndSeparators(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::expected<nlohmann::json, std::string> DecodeObject(std::string_view text) {
    // The host library's answers are decoded, copied and dumped, and nlohmann's
    // copy and dump recurse once per nesting level: deeper text is refused
    // before it is parsed.
    if (tavo::JSONNestsTooDeep(text)) return std::unexpected("JSON nested too deeply");
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected("not valid JSON");
    if (!value.is_object()) return std::unexpected("not a JSON object");
    return value;
}

}  // namespace vexil::tarn
