// JSON on the wire.
//
// Parsing uses nlohmann::json; encoding is ours, because every byte the daemon
// and the client emit is fixed: compact, object keys in ascending byte order,
// "<", ">" and "&" inside strings as \u003c, \u003e, \u0026 (and U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD), floating-point numbers in their
// shortest round-trip form (1.0 as 1, 1e3 as 1000, exponent form below 1e-6 and
// from 1e21 on). Integers are kept exact: a document's integer beyond 2^53 is
// sent back with every digit rather than rounded through a double.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"
#include "middleware/shared/json_depth.h"

namespace tavo {

using Json = nlohmann::json;
// A JSON object held as a map from text keys to any JSON value.
using Jmap = nlohmann::json;

std::string EncodeJSON(const Json& value);
void AppendJSON(std::string& out, const Json& value);
void AppendJSONString(std::string& out, std::string_view text);
std::string FormatJSONNumber(double d);

// ParseJSON accepts nesting up to kMaxJSONDepth (json_depth.h). Every value
// from outside the process goes through ParseJSON, so this bound is what keeps
// the recursive walks over a value (copy, filter, encode, indent) within the
// stack of a connection thread.

// Decodes one JSON document (surrounding white space allowed). A document
// nesting deeper than kMaxJSONDepth fails, checked while parsing.
Result<Json> ParseJSON(std::string_view text);

// Key lookup with the decoder's rule: an exact match is preferred, otherwise a
// key equal without regard to ASCII case.
const Json* FindKey(const Json& object, std::string_view key);
Json* FindKey(Json& object, std::string_view key);

// Typed field readers for decoding fixed records. A missing key leaves the
// target untouched; a present key of the wrong JSON type is an error naming the
// field ("json: cannot unmarshal <kind> into field <record>.<key> of type <t>").
Status ReadStringField(const Json& obj, std::string_view record, std::string_view key,
                       std::string& out);
Status ReadBoolField(const Json& obj, std::string_view record, std::string_view key, bool& out);
Status ReadInt64Field(const Json& obj, std::string_view record, std::string_view key,
                      std::int64_t& out);
Status ReadUint64Field(const Json& obj, std::string_view record, std::string_view key,
                       std::uint64_t& out);
// Requires `obj` to be an object (or null, which decodes to nothing).
Status RequireObject(const Json& obj, std::string_view record);

std::string_view JSONKindName(const Json& v);

}  // namespace tavo
