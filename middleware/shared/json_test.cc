#include "middleware/shared/json.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

std::string RoundTrip(std::string_view in) {
    auto j = ParseJSON(in);
    EXPECT_TRUE(j.has_value()) << in;
    return j ? EncodeJSON(*j) : "";
}

TEST(EncodeJSON, WireForms) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},  // byte order of keys
        {R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"1.0", "1"},
        {"1e3", "1000"},
        {"-0.5", "-0.5"},
        {"1e21", "1e+21"},
        {"1e-7", "1e-7"},
        {"0.000001", "0.000001"},
        {"123456789012345678", "123456789012345678"},      // beyond 2^53, kept exact
        {"18446744073709551615", "18446744073709551615"},  // uint64 max
        {"-9007199254740993", "-9007199254740993"},
        {"[ 1 , {\"x\" : [] } , {} ]", "[1,{\"x\":[]},{}]"},
        {R"("line\nbreak\ttab\u0001")", R"("line\nbreak\ttab\u0001")"},
        {R"("\u2028")", R"("\u2028")"},
        {R"("é")", R"("é")"},
        {"null", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.want) << c.in;
}

TEST(EncodeJSON, InvalidUtf8BecomesReplacementCharacter) {
    std::string out;
    AppendJSONString(out, std::string("a\xff"
                                      "b",
                                      3));
    EXPECT_EQ(out, "\"a\\ufffdb\"");
}

TEST(ParseJSON, Errors) {
    EXPECT_EQ(ParseJSON("").error().message, "unexpected end of JSON input");
    EXPECT_EQ(ParseJSON("  \n").error().message, "unexpected end of JSON input");
    EXPECT_FALSE(ParseJSON("{").has_value());
    EXPECT_FALSE(ParseJSON("{} x").has_value());
    EXPECT_EQ(ParseJSON("{").error().message.find("[json"), std::string::npos);
    // A double out of range would be sent on as null; the reader refuses it.
    EXPECT_EQ(ParseJSON("[1e400]").error().message, "number overflow parsing '1e400'");
    EXPECT_TRUE(ParseJSON("[1e308, 1e-400]").has_value());  // underflow is a plain zero
}

std::string Repeat(std::string_view part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += part;
    return s;
}

std::string Nested(int depth, char open, char close, std::string_view inner = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
    s += inner.empty() ? (open == '{' ? "{}" : "[]") : inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(ParseJSON, NestingBound) {
    struct Case {
        std::string name, text;
        bool ok;
    } cases[] = {
        {"arrays at the bound", Nested(kMaxJSONDepth - 1, '[', ']'), true},
        {"arrays one past", Nested(kMaxJSONDepth, '[', ']'), false},
        {"objects at the bound", Nested(kMaxJSONDepth - 1, '{', '}'), true},
        {"objects one past", Nested(kMaxJSONDepth, '{', '}'), false},
        {"mixed one past", Nested(kMaxJSONDepth / 2, '[', ']', Nested(kMaxJSONDepth / 2, '{', '}')),
         false},
        // Brackets inside strings are text, not nesting.
        {"brackets in a string", "[\"" + std::string(100000, '[') + "\"]", true},
        {"escaped quote then brackets", "[\"\\\"" + std::string(100000, '{') + "\"]", true},
        // Siblings do not add up: depth is nesting, not the number of containers.
        {"many shallow siblings", "[" + Repeat("[[]],", 20000) + "[]]", true},
    };
    for (const auto& c : cases) {
        auto j = ParseJSON(c.text);
        EXPECT_EQ(j.has_value(), c.ok) << c.name;
        if (!c.ok && !j) {
            EXPECT_EQ(j.error().message, "json: nesting deeper than 512 levels") << c.name;
        }
    }
}

// A 200 KB body nesting arrays 100,000 deep ended the daemon: the value was
// copied recursively on a connection thread. The parse now refuses it.
TEST(ParseJSON, DeepBodyRefusedNotCrashed) {
    std::string body = R"({"method":"get","uri":"echo/x","data":)" + Nested(100000, '[', ']') + "}";
    auto j = ParseJSON(body);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().message, "json: nesting deeper than 512 levels");
    // Unclosed deep input fails the same way, not as a syntax error at the end.
    EXPECT_FALSE(ParseJSON(std::string(100000, '[')).has_value());
}

// The reader stopped at a NUL byte: "true\0garbage" parsed as true (found by
// the indenter's fuzz target, which the indenter rightly refused).
TEST(ParseJSON, NulByteAnywhereIsAnError) {
    struct Case {
        std::string text;
        size_t offset;
    } cases[] = {
        {std::string("true\0\0\t0{\"", 10), 4},
        {std::string("{}\0x", 4), 2},
        {std::string("\"a\0b\"", 5), 2},
        {std::string("\0", 1), 0},
    };
    for (const auto& c : cases) {
        auto j = ParseJSON(c.text);
        ASSERT_FALSE(j.has_value()) << c.offset;
        EXPECT_EQ(j.error().message,
                  "json: invalid NUL byte at offset " + std::to_string(c.offset));
    }
}

TEST(FindKey, ExactMatchPreferredThenCaseInsensitive) {
    auto j = *ParseJSON(R"({"URI":"upper","uri":"lower","Method":"m"})");
    EXPECT_EQ(FindKey(j, "uri")->get<std::string>(), "lower");
    EXPECT_EQ(FindKey(j, "method")->get<std::string>(), "m");
    EXPECT_EQ(FindKey(j, "nothing"), nullptr);
}

TEST(ReadFields, TypeMismatchNamesTheField) {
    auto j = *ParseJSON(R"({"id":"7","user":3,"n":-1,"ok":true})");
    std::uint64_t id = 0;
    auto st = ReadUint64Field(j, "Message", "id", id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "json: cannot unmarshal string into field Message.id of type uint64");
    std::string user;
    EXPECT_FALSE(ReadStringField(j, "Message", "user", user));
    EXPECT_FALSE(ReadUint64Field(j, "R", "n", id));
    std::int64_t n = 0;
    EXPECT_TRUE(ReadInt64Field(j, "R", "n", n));
    EXPECT_EQ(n, -1);
    bool ok = false;
    EXPECT_TRUE(ReadBoolField(j, "R", "OK", ok));
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace tavo
