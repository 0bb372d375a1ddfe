/*
 * Exercises Channel's rules: a send completes only when a receiver takes the value, Close releases
 * waiters on both sides, a stop signal or a deadline ends a wait, and TryRecv never blocks. A
 * stress test checks that concurrent senders lose or duplicate no value. It ends with a check of
 * WaitGroup's timed wait.
 */
#include "middleware/sync/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "middleware/sync/wait_group.h"

namespace tavo::sync {
namespace {

using namespace std::chrono_literals;

TEST(Channel, HandOverWaitsForTheTaker) {
    Channel<std::string> ch;
    std::atomic<bool> sent{false};
    std::thread t([&] {
        EXPECT_TRUE(ch.Send("line"));
        sent = true;
    });
    // The pause gives the sender time to block; sent must still be false because no receiver has
    // come.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load());  // unbuffered: nobody has taken it yet
    EXPECT_EQ(ch.Recv().value(), "line");
    t.join();
    EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseReleasesSendersAndReceivers) {
    Channel<int> ch;
    std::thread s([&] { EXPECT_FALSE(ch.Send(1)); });
    std::this_thread::sleep_for(10ms);
    // The sender is released by Close and reports false; afterwards Recv gets nothing and Send
    // fails at once.
    ch.Close();
    s.join();
    EXPECT_EQ(ch.Recv(), std::nullopt);
    EXPECT_FALSE(ch.Send(2));
}

TEST(Channel, StopSignalEndsAWait) {
    Channel<int> in, out;  // separate channels, so the two waits cannot meet
    StopSignal stop;
    std::thread r([&] {
        int v;
        EXPECT_EQ(in.RecvInto(v, &stop), RecvStatus::kStopped);
    });
    std::thread s([&] { EXPECT_FALSE(out.Send(1, &stop)); });
    std::this_thread::sleep_for(10ms);
    stop.Fire();
    r.join();
    s.join();
}

TEST(Channel, AlreadyFiredStopReturnsAtOnce) {
    Channel<int> ch;
    StopSignal stop;
    // The signal fires before either call, so each must give up at once instead of waiting.
    stop.Fire();
    EXPECT_FALSE(ch.Send(1, &stop));
    int v;
    EXPECT_EQ(ch.RecvInto(v, &stop), RecvStatus::kStopped);
}

TEST(Channel, TryRecvTakesOnlyAWaitingSender) {
    Channel<int> ch;
    int v = 0;
    EXPECT_FALSE(ch.TryRecv(v));
    std::thread s([&] { EXPECT_TRUE(ch.Send(7)); });
    while (!ch.TryRecv(v)) std::this_thread::yield();
    s.join();
    EXPECT_EQ(v, 7);
}

TEST(Channel, DeadlinePasses) {
    Channel<int> ch;
    int v;
    // No sender and no receiver arrive, so both calls run until the deadline: RecvInto reports
    // kTimeout and Send returns false.
    EXPECT_EQ(ch.RecvInto(v, nullptr, Channel<int>::Clock::now() + 5ms), RecvStatus::kTimeout);
    EXPECT_FALSE(ch.Send(1, nullptr, Channel<int>::Clock::now() + 5ms));
}

TEST(Channel, ManySendersEachValueTakenOnce) {
    Channel<int> ch;
    // Each sender sends the distinct values s*200 to s*200+199, so together they cover 0 to 1599
    // exactly once.
    constexpr int kSenders = 8, kEach = 200;
    std::vector<std::thread> ts;
    for (int s = 0; s < kSenders; ++s)
        ts.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send(s * kEach + i));
        });
    std::vector<int> seen(kSenders * kEach, 0);
    for (int i = 0; i < kSenders * kEach; ++i) ++seen[*ch.Recv()];
    for (auto& t : ts) t.join();
    // A count of exactly 1 for each value shows every hand-over happened once, with nothing lost
    // or repeated.
    for (int c : seen) EXPECT_EQ(c, 1);
}

TEST(WaitGroup, WaitForTimesOutThenCompletes) {
    WaitGroup wg;
    wg.Add(1);
    // With the count still at 1, the timed wait gives up and returns false.
    EXPECT_FALSE(wg.WaitFor(5ms));
    std::thread t([&] { wg.Done(); });
    wg.Wait();
    t.join();
    // After Done has brought the count to zero, even a zero timeout returns true.
    EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace tavo::sync
