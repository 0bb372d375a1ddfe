/*
 * Tests EncodeJSON's key order and escaping, and which texts DecodeObject accepts or refuses.
 */
#include "json_text.h"

#include <gtest/gtest.h>

namespace vexil::tarn {
namespace {

// Uppercase "B" sorts before lowercase "a" in byte order, nested objects are sorted too, and
// blanks between tokens are dropped.
TEST(EncodeJSON, CompactWithKeysInByteOrder) {
    auto obj = nlohmann::json::parse(R"({"b": 1, "B": [true, null], "a": {"z": "x", "y": 2.5}})");
    EXPECT_EQ(EncodeJSON(obj), R"({"B":[true,null],"a":{"y":2.5,"z":"x"},"b":1})");
}

TEST(EncodeJSON, EscapesLikeTheHostTools) {
    // The three bytes are U+2028 in UTF-8 and are escaped like <, > and &; the quote and newline
    // keep their ordinary JSON escapes.
    nlohmann::json obj = {{"k", "<a&b>\xe2\x80\xa8\"\n"}};
    EXPECT_EQ(EncodeJSON(obj), R"({"k":"\u003ca\u0026b\u003e\u2028\"\n"})");
}

TEST(DecodeObject, RefusesAllButObjects) {
    EXPECT_TRUE(DecodeObject(R"({"a":1})").has_value());
    // Empty text, an array, a string, a truncated object and a number are all refused.
    for (const char* text : {"", "[1]", "\"x\"", "{", "3"}) {
        EXPECT_FALSE(DecodeObject(text).has_value()) << text;
    }
}

// Decoded answers are copied and dumped recursively: nesting is bounded.
TEST(DecodeObject, RefusesDeepNestingBeforeParsing) {
    // Builds an object whose single value is depth nested empty arrays.
    auto nested = [](int depth) {
        return "{\"a\":" + std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']') + "}";
    };
    EXPECT_TRUE(DecodeObject(nested(511)).has_value());
    // 100000 levels fail on the depth check with its own message, not on the parser.
    auto deep = DecodeObject(nested(100000));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "JSON nested too deeply");
    // Brackets inside strings, escaped quotes too, are text.
    EXPECT_TRUE(DecodeObject("{\"a\":\"\\\"" + std::string(1000, '[') + "\"}").has_value());
}

}  // namespace
}  // namespace vexil::tarn
