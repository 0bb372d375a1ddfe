/*
 * Table tests for the helpers: mask parsing, signed hex, caller names and newline trimming.
 */
#include "util.h"

#include <gtest/gtest.h>

namespace vexil::tarn {
namespace {

// Every malformed or non-contiguous mask, empty text included, maps to "0", as does 0.0.0.0.
TEST(ToMaskBits, Table) {
    struct Case {
        const char* mask;
        const char* bits;
    } cases[] = {
        {"255.255.255.0", "24"},
        {"255.255.255.255", "32"},
        {"255.0.255.0", "0"},
        {"0.0.0.0", "0"},
        {"", "0"},
        {"255.255.128.0", "17"},
        {"128.0.0.0", "1"},
        {"255.255.255.1", "0"},
        {"255.255.255", "0"},
        {"255.255.255.00", "0"},
        {"::ffff:255.255.0.0", "16"},
        {"ffff::", "0"},
        {"not a mask", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToMaskBits(c.mask), c.bits) << c.mask;
}

// The smallest int checks that negation happens in a wider type.
TEST(SignedHex, Table) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {-4110, "-0x100e"}, {5, "0x5"},    {0, "0x0"},
        {-1, "-0x1"},       {255, "0xff"}, {-2147483647 - 1, "-0x80000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignedHex(c.status), c.text) << c.status;
}

// funcName's default argument captures this caller's location, so the name ends in namedCaller.
std::string namedCaller() {
    return funcName();
}

TEST(FuncName, EndsWithTheCallersName) {
    EXPECT_EQ(namedCaller(), "vexil/libvexil/drivers/tarn.namedCaller");
    // Return types with template arguments and namespace qualifiers are stripped down to the last
    // name.
    EXPECT_EQ(bareFunctionName("std::expected<void, vexil::tarn::VexilError> "
                               "vexil::tarn::SetBridgeUp(const string&)"),
              "SetBridgeUp");
    EXPECT_EQ(bareFunctionName("int main()"), "main");
}

TEST(TrimOneNewline, Table) {
    // Only one newline is removed per call.
    EXPECT_EQ(trimOneNewline("OK\n\n"), "OK\n");
    EXPECT_EQ(trimOneNewline("OK\n"), "OK");
    EXPECT_EQ(trimOneNewline("OK"), "OK");
    EXPECT_EQ(trimOneNewline(""), "");
}

}  // namespace
}  // namespace vexil::tarn
