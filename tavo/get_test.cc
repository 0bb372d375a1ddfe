/*
 * Table tests of how command words become a message body and how answers are shaped for printing,
 * each case compared as a whole string.
 */
#include "tavo/get.h"

#include <gtest/gtest.h>

#include "middleware/shared/json.h"

namespace tavo::cli {
namespace {

TEST(PrepareJsonObjectTest, Table) {
    struct Case {
        std::vector<std::string> words;
        std::string want;  // as the client sends it
    } cases[] = {
        {{}, "null"},
        {{"{\"a\":1}"}, R"({"a":1})"},
        {{"{\"a\":", "1}"}, R"({"a":1})"},
        {{"{\"b\":1,\"a\":[1.0,1e3]}"}, R"({"a":[1,1000],"b":1})"},
        {{"[1,2]"}, "[1,2]"},
        {{"5"}, "5"},
        {{"\"<&>\""}, R"("\u003c\u0026\u003e")"},
        {{"a=1", "b=2"}, R"({"a":"1","b":"2"})"},
        {{"hello"}, R"({"hello":""})"},
        {{"a=1=2"}, R"({"a":"1=2"})"},
        {{"a=1", "a=2"}, R"({"a":"2"})"},
        {{"not", "json"}, R"({"json":"","not":""})"},
        {{""}, R"({"":""})"},
        {{"=x"}, R"({"":"x"})"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets mark each word, so empty words and word breaks show in a failure message.
        for (const auto& w : c.words) shown += "[" + w + "]";
        EXPECT_EQ(EncodeJSON(prepareJsonObject(c.words)), c.want) << shown;
    }
}

TEST(FormatOutputTest, Table) {
    struct Case {
        std::string text, format, want;
    } cases[] = {
        {R"({"code":200})", "indent-json", "{\n  \"code\": 200\n}\n"},
        {"{\"code\":200}\n", "indent-json", "{\n  \"code\": 200\n}\n"},
        {"{\"code\":404}\n\n", "indent-json", "{\n  \"code\": 404\n}\n\n"},
        {"not json", "indent-json", "\n"},
        {"", "indent-json", "\n"},
        {R"({"code":200})", "", "{\"code\":200}\n"},
        {"{\"code\":200}\n", "", "{\"code\":200}\n"},
        {"not json", "", "not json\n"},
    };
    // With indent-json, "not json" gives just a line break, because IndentJSON refuses it and
    // formatOutput still ends the output.
    for (const auto& c : cases) EXPECT_EQ(formatOutput(c.text, c.format), c.want) << c.text;
}

}  // namespace
}  // namespace tavo::cli
