/*
 * Pins TZ to UTC so the stamps are fixed, and checks the open-failure text.
 */
#include "log_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace vexil::tarn {
namespace {

TEST(LogTimestamp, ZeroPaddedLocalTime) {
    // tzset makes the new TZ take effect before localtime_r runs.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(LogTimestamp(0), "1970/01/01 00:00:00");
    EXPECT_EQ(LogTimestamp(1551441607), "2019/03/01 12:00:07");
}

TEST(OpenErrorText, NamesPathAndReason) {
    EXPECT_EQ(OpenErrorText("/x/y.log", ENOENT), "open /x/y.log: no such file or directory");
}

}  // namespace
}  // namespace vexil::tarn
