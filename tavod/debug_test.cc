/*
 * Tests the debug route and the thread dump behind it by parking a named thread on a condition
 * variable, so that a known, blocked thread exists while the dump runs. Each test checks one
 * property of the dump: the thread count matches the number of "thread " header lines, and names,
 * function symbols and source files appear. A thread that blocks the dump signal is listed with a
 * fixed note instead of a stack. The request's body and query change nothing, and dumps started
 * from three threads at once each finish.
 */
#include "tavod/debug.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "tavod/test_support.h"
#include "tavod/thread_dump.h"

namespace tavod {

// Outside the anonymous namespace and not inlined, so that its name appears in
// the dump exactly.
__attribute__((noinline)) void ParkedThreadBody(std::mutex& mu, std::condition_variable& cv,
                                                bool& parked, bool& done) {
    // The name has 11 characters, within Linux's 16-byte thread name limit including the
    // terminator; the tests search the dump for it in quotes.
    pthread_setname_np(pthread_self(), "tavo-parked");
    std::unique_lock lock(mu);
    parked = true;
    // The predicate keeps the thread waiting through spurious wake-ups until the destructor sets
    // done.
    cv.wait(lock, [&] { return done; });
}

namespace {

// A thread parked on a condition variable until the test ends.
class Parked {
  public:
    explicit Parked(bool block_dump_signal = false) {
        thread_ = std::thread([this, block_dump_signal] {
            // Signal masks are per thread, so only this parked thread stops receiving the dump
            // signal; the test thread still receives it.
            if (block_dump_signal) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, ThreadDumpSignal());
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            ParkedThreadBody(mu_, cv_, parked_, done_);
        });
        // Holding the mutex with `parked_` set means the thread is inside cv.wait.
        for (;;) {
            std::lock_guard g(mu_);
            if (parked_) break;
        }
    }
    // done_ is set under the mutex before notifying, so the waiter cannot check the predicate,
    // miss the change and sleep forever.
    ~Parked() {
        {
            std::lock_guard g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool parked_ = false;
    bool done_ = false;
    std::thread thread_;
};

// Renders the response, expects HTTP 200, and returns the JSON envelope whose "result" holds the
// answer.
Json debugAnswer(const Request& r) {
    test::Answer a = test::Render(debugGet(r, "admin"));
    EXPECT_EQ(a.status, 200);
    return a.json;
}

// Counts header lines only, for example "thread 1", "  frame", "thread 2" gives 2, since stack
// frames are indented under them.
int threadEntries(const std::string& dump) {
    int n = 0;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) n += line.starts_with("thread ");
    return n;
}

TEST(DebugTest, DumpShowsEveryThreadWithNamesAndFunctions) {
    Parked parked;
    Json a = debugAnswer(Request{});
    ASSERT_EQ(a["code"], 200);
    const Json& result = a["result"];
    ASSERT_EQ(result.size(), 2u);
    ASSERT_TRUE(result["count"].is_string());
    ASSERT_TRUE(result["stacks"].is_string());
    const std::string stacks = result["stacks"];

    EXPECT_EQ(std::stoi(result["count"].get<std::string>()), threadEntries(stacks)) << stacks;
    // At least the test thread and the parked thread.
    EXPECT_GE(threadEntries(stacks), 2);
    EXPECT_NE(stacks.find("\"tavo-parked\""), std::string::npos) << stacks;
    EXPECT_NE(stacks.find("ParkedThreadBody"), std::string::npos) << stacks;
    EXPECT_NE(stacks.find("DebugTest_DumpShowsEveryThreadWithNamesAndFunctions_Test::TestBody"),
              std::string::npos)
        << stacks;
    EXPECT_NE(stacks.find("debug_test.cc:"), std::string::npos) << stacks;
    EXPECT_EQ(stacks.find("did not answer"), std::string::npos) << stacks;
}

TEST(DebugTest, ThreadBlockingTheSignalIsListedWithoutStack) {
    Parked parked(/*block_dump_signal=*/true);
    const std::string stacks = DumpAllThreads();
    size_t at = stacks.find("\"tavo-parked\"");
    ASSERT_NE(at, std::string::npos) << stacks;
    size_t next = stacks.find('\n', at);
    EXPECT_EQ(stacks.compare(next + 1, 45, "(no stack: the thread blocks the dump signal)"), 0)
        << stacks;
    EXPECT_EQ(std::to_string(CountThreads()), std::to_string(threadEntries(stacks)));
}

TEST(DebugTest, RequestContentDoesNotMatter) {
    Request r;
    r.body = "{\"ignored\":true}";
    r.query = "x=1";
    Json a = debugAnswer(r);
    EXPECT_EQ(a["result"].size(), 2u);
    EXPECT_TRUE(a["result"].contains("count"));
    EXPECT_TRUE(a["result"].contains("stacks"));
}

// Three threads dump at the same time, and each dump must still include the parked thread.
TEST(DebugTest, DumpsOneAfterAnother) {
    Parked parked;
    std::vector<std::thread> callers;
    std::atomic<int> complete{0};
    for (int i = 0; i < 3; ++i)
        callers.emplace_back(
            [&] { complete += DumpAllThreads().find("tavo-parked") != std::string::npos; });
    for (auto& t : callers) t.join();
    EXPECT_EQ(complete.load(), 3);
}

}  // namespace
}  // namespace tavod
