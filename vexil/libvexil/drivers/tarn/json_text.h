// JSON text as the host library reads and writes it: compact, object keys in
// byte order, and "<", ">", "&", U+2028, U+2029 written as \u escapes so the
// text is safe to embed anywhere (the form the host's own tools produce).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vexil::tarn {

std::string EncodeJSON(const nlohmann::json& value);
std::string EncodeJSON(const nlohmann::ordered_json& value);

// Decodes text that must hold one JSON object; the error says why not.
std::expected<nlohmann::json, std::string> DecodeObject(std::string_view text);

}  // namespace vexil::tarn
