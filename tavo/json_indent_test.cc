/*
 * Tests IndentJSON against a table of inputs and expected outputs, a sweep over every truncation
 * of a valid document, and nesting-depth limits. A single valid JSON value comes back with
 * two-space indentation per level and empty containers written as "{}" or "[]". Leading whitespace
 * is dropped, trailing whitespace is kept as written, and numbers and string escapes pass through
 * unchanged. Any input that is not exactly one JSON value, including empty or trailing text, gives
 * an empty string.
 */
#include "tavo/json_indent.h"

#include <gtest/gtest.h>

#include "middleware/shared/json.h"

namespace tavo::cli {
namespace {

// The first block of cases indents, and the second block must be rejected. Each failure message
// prints the input so the failing case can be identified.
TEST(IndentJSONTest, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"({"code":200})", "{\n  \"code\": 200\n}"},
        {"{\"code\":200}\n", "{\n  \"code\": 200\n}\n"},
        {"  {\"a\" : 1 , \"b\":[ ]}\n\n", "{\n  \"a\": 1,\n  \"b\": []\n}\n\n"},
        {R"({"a":{},"b":[1,{"c":null}],"d":"x"})",
         "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": "
         "\"x\"\n}"},
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"1.50", "1.50"},
        {"-0.0e+10 \t", "-0.0e+10 \t"},
        {R"(["\u00e9\n", "\u003c", true, false])",
         "[\n  \"\\u00e9\\n\",\n  \"\\u003c\",\n  true,\n  false\n]"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        // Not one JSON value: nothing at all.
        {"", ""},
        {"   ", ""},
        {"not json", ""},
        {"{\"a\":1", ""},
        {"{\"a\":1}}", ""},
        {"{} {}", ""},
        {"{\"a\" 1}", ""},
        {"[1,]", ""},
        {"{,}", ""},
        {"01", ""},
        {"1.", ""},
        {"-", ""},
        {"\"a\tb\"", ""},
        {"\"\\x\"", ""},
        {"\"\\u12g4\"", ""},
        {"tru", ""},
        {"nulls", ""},
        {"{\"a\":1}x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(IndentJSON(c.in), c.want) << c.in;
}

TEST(IndentJSONTest, EveryTruncationOfAValidDocumentIsEmptyOrValid) {
    const std::string doc = R"({"a":[1,2.5,{"b":"c\"d"}],"e":{},"f":true})";
    // Each proper prefix, from the empty string at n = 0 up to the document missing its closing
    // brace, must be rejected. The complete document must indent.
    for (std::size_t n = 0; n < doc.size(); ++n) EXPECT_EQ(IndentJSON(doc.substr(0, n)), "") << n;
    EXPECT_NE(IndentJSON(doc), "");
}

// The indenter takes exactly what the parser takes: kMaxJSONDepth levels.
TEST(IndentJSONTest, DepthBoundIsTheParsers) {
    // Exactly kMaxJSONDepth levels must parse and one more must not, and IndentJSON must give a
    // non-empty result just when ParseJSON accepts the input.
    for (int depth : {tavo::kMaxJSONDepth, tavo::kMaxJSONDepth + 1}) {
        std::string doc = std::string(static_cast<size_t>(depth), '[') +
                          std::string(static_cast<size_t>(depth), ']');
        bool parses = tavo::ParseJSON(doc).has_value();
        EXPECT_EQ(!IndentJSON(doc).empty(), parses) << depth;
        EXPECT_EQ(parses, depth <= tavo::kMaxJSONDepth);
    }
}

TEST(IndentJSONTest, DeepNestingIsRefusedNotCrashed) {
    // Twenty thousand open brackets must produce an empty result rather than a crash.
    std::string deep(20000, '[');
    deep += std::string(20000, ']');
    EXPECT_EQ(IndentJSON(deep), "");
}

}  // namespace
}  // namespace tavo::cli
