#include "json_text.h"

#include <gtest/gtest.h>

namespace vexil::tarn {
namespace {

TEST(EncodeJSON, CompactWithKeysInByteOrder) {
  auto obj = nlohmann::json::parse(R"({"b": 1, "B": [true, null], "a": {"z": "x", "y": 2.5}})");
  EXPECT_EQ(EncodeJSON(obj), R"({"B":[true,null],"a":{"y":2.5,"z":"x"},"b":1})");
}

TEST(EncodeJSON, EscapesLikeTheHostTools) {
  nlohmann::json obj = {{"k", "<a&b>\xe2\x80\xa8\"\n"}};
  EXPECT_EQ(EncodeJSON(obj), R"({"k":"\u003ca\u0026b\u003e\u2028\"\n"})");
}

TEST(DecodeObject, RefusesAllButObjects) {
  EXPECT_TRUE(DecodeObject(R"({"a":1})").has_value());
  for (const char* text : {"", "[1]", "\"x\"", "{", "3"}) {
    EXPECT_FALSE(DecodeObject(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vexil::tarn
