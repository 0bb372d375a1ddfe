/*
 * Checks how the group picks its kill reason: the first error wins, an explicit Kill reason
 * outlives later clean ends, and all-clean tasks end with no error.
 */
#include "middleware/sync/task_group.h"

#include <gtest/gtest.h>

namespace tavo::sync {
namespace {

TEST(TaskGroup, FirstErrorIsTheReason) {
    TaskGroup g;
    g.Go([&]() -> Status {
        // Blocks until the other task's error kills the group, then ends cleanly.
        g.Dying().Wait();
        return {};
    });
    g.Go([]() -> Status { return Fail("listener broke"); });
    auto r = g.Wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "listener broke");
}

TEST(TaskGroup, KillReasonIsKeptOverLaterNoError) {
    TaskGroup g;
    Error stop("requested stop", &g);
    g.Go([&]() -> Status {
        g.Dying().Wait();
        return {};
    });
    g.Kill(stop);
    auto r = g.Wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Is(stop));
}

TEST(TaskGroup, LastTaskEndingCleanlyKillsWithNoError) {
    TaskGroup g;
    g.Go([]() -> Status { return {}; });
    EXPECT_FALSE(g.Wait().has_value());
    EXPECT_FALSE(g.Alive());
}

}  // namespace
}  // namespace tavo::sync
