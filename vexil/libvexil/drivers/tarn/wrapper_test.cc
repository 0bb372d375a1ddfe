#include "wrapper.h"

#include <gtest/gtest.h>

#include <cstring>

#include "errors.h"

namespace vexil::tarn {
namespace {

TEST(VexilError, TextCarriesThePrefix) {
    EXPECT_EQ(VexilError("Vswitch br1 already exists!").Error(),
              "Cannot configure network by vexil: Vswitch br1 already exists!");
}

TEST(TextFromBuffer, StopsAtNulAndNeverReadsPastTheBuffer) {
    char buf[8];
    std::memcpy(buf, "ab\0cdefg", 8);
    EXPECT_EQ(textFromBuffer(buf, sizeof buf), "ab");
    // A library that fills the whole buffer leaves no NUL.
    std::memcpy(buf, "abcdefgh", 8);
    EXPECT_EQ(textFromBuffer(buf, sizeof buf), "abcdefgh");
    EXPECT_EQ(textFromBuffer(nullptr, 8), "");
}

TEST(GetIfIdx, MissingInterfaceIsMinusOne) {
    EXPECT_EQ(GetIfIdx("no-such-if0"), -1);
    // Loopback exists in every network namespace.
    EXPECT_GE(GetIfIdx("lo"), 1);
}

}  // namespace
}  // namespace vexil::tarn
