#include "middleware/shared/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

TEST(JSONNestsTooDeep, Cases) {
    struct Case {
        const char* name;
        std::string text;
        int max_depth;
        bool too_deep;
    };
    const Case cases[] = {
        {"empty text", "", 2, false},
        {"flat values", R"({"a":1,"b":[1,2]})", 2, false},
        {"exactly at the bound", "[{[]}]", 3, false},
        {"one past the bound", "[{[{}]}]", 3, true},
        {"closed levels do not add up", "[[]][[]][[]]", 2, false},
        {"brackets inside a string", R"(["[[[{{{"])", 1, false},
        {"escaped quote keeps the string open", R"(["\"[[[{"])", 1, false},
        {"escaped backslash closes the string", R"(["\\"[[[)", 2, true},
        {"invalid text is not judged", "]]][[[", 2, false},
        {"default bound reached", std::string(kMaxJSONDepth, '['), kMaxJSONDepth, false},
        {"default bound passed", std::string(kMaxJSONDepth + 1, '['), kMaxJSONDepth, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONNestsTooDeep(c.text, c.max_depth), c.too_deep) << c.name;
    }
    EXPECT_FALSE(JSONNestsTooDeep(std::string(kMaxJSONDepth, '{')));
    EXPECT_TRUE(JSONNestsTooDeep(std::string(kMaxJSONDepth + 1, '{')));
}

}  // namespace
}  // namespace tavo
