/*
 * Checks BridgeNameOf against a table of JSON texts, each giving whether a value rather than an
 * error is expected and which name, and checks that a very deeply nested value is refused while a
 * moderately nested one still parses.
 */
#include "riggle/db/bridge_names.h"

#include <gtest/gtest.h>

namespace riggle::db {
namespace {

// One table row: `name` is compared only when `ok` is true.
struct NameCase {
    const char* json;
    bool ok;
    const char* name;
};

// Lets gtest print a failing parameter as its JSON text instead of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.json;
}

class BridgeNameOfTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(BridgeNameOfTest, Decodes) {
    const NameCase& c = GetParam();
    const auto name = BridgeNameOf(c.json);
    ASSERT_EQ(name.has_value(), c.ok) << c.json;
    if (c.ok) {
        EXPECT_EQ(*name, c.name);
    }
}

// A repeated key yields the last value ("b"); a wrong-case key, a null value or any non-string
// value gives the empty name; arrays, strings, truncated text and text after the object are
// errors.
INSTANTIATE_TEST_SUITE_P(
    Values, BridgeNameOfTest,
    ::testing::Values(NameCase{R"({"BridgeName":"br-1"})", true, "br-1"},
                      NameCase{R"({"BridgeName":42})", true, ""},
                      NameCase{R"({"BridgeName":null})", true, ""},
                      NameCase{R"({"BridgeName":{"a":1}})", true, ""},
                      NameCase{R"({"bridgename":"x"})", true, ""},
                      NameCase{R"({"BridgeName":"a","BridgeName":"b"})", true, "b"},
                      NameCase{R"({})", true, ""}, NameCase{"null", true, ""},
                      NameCase{"", false, ""}, NameCase{R"({"BridgeName":"br)", false, ""},
                      NameCase{"[1,2]", false, ""}, NameCase{"\"s\"", false, ""},
                      NameCase{R"({"BridgeName":"x"} junk)", false, ""}));

// 100000 open brackets must fail with the depth message itself, while 500 still parse to "br", so
// the limit lies between the two.
TEST(BridgeNameOf, DeepNestingIsRefused) {
    const std::string deep =
        R"({"BridgeName":"br","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const auto name = BridgeNameOf(deep);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message, "invalid JSON: nested too deeply");
    const std::string shallow =
        R"({"BridgeName":"br","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_EQ(BridgeNameOf(shallow).value(), "br");
}

}  // namespace
}  // namespace riggle::db
