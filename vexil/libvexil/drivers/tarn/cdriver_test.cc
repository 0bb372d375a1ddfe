/*
 * Checks that cdriver_exit, even repeated without init, leaves both globals NULL.
 */
#include "cdriver.h"

#include <gtest/gtest.h>

extern "C" {
extern FILE* logfile;
extern void* dlhandle;
}

TEST(CDriverExit, WithoutInitOnlyClearsTheHandles) {
    cdriver_exit();
    cdriver_exit();
    EXPECT_EQ(logfile, nullptr);
    EXPECT_EQ(dlhandle, nullptr);
}
