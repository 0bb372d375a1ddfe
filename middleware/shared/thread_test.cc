/*
 * Checks that both start functions run their work, and that a refused stack size returns an error
 * without running the function.
 */
#include "middleware/shared/thread.h"

#include <gtest/gtest.h>

#include <future>

namespace tavo {
namespace {

TEST(StartDetached, RunsTheFunction) {
    // Covers both the default stack (0) and an explicit 512 KiB one.
    for (std::size_t stack : {std::size_t{0}, std::size_t{512 * 1024}}) {
        std::promise<int> ran;
        ASSERT_TRUE(StartDetached([&ran] { ran.set_value(7); }, stack));
        EXPECT_EQ(ran.get_future().get(), 7);
    }
}

// A stack below the system's minimum is refused before any thread starts.
TEST(StartDetached, ReportsFailureWithoutRunning) {
    bool ran = false;
    // pthread_attr_setstacksize rejects a 1-byte stack with EINVAL.
    Status st = StartDetached([&ran] { ran = true; }, 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "cannot start a thread: invalid argument");
    EXPECT_FALSE(ran);
}

TEST(StartJoinable, RunsTheFunction) {
    int value = 0;
    auto t = StartJoinable([&value] { value = 3; });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(value, 3);
}

}  // namespace
}  // namespace tavo
