#include "tavod/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace tavod {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Service> Make(const std::string& mode, std::int64_t duration = 0) {
    ServiceConfig c;
    c.Name = "svc";
    c.ExecStart = std::string(TESTSVC_BIN) + " " + mode;
    c.Duration = duration;
    return std::make_shared<Service>(c);
}

Message Get(std::uint64_t id, const std::string& uri) {
    Message m;
    m.Id = id;
    m.User = "admin";
    m.Method = "GET";
    m.Uri = uri;
    return m;
}

TEST(Service, RequestAnswerAndRelease) {
    auto s = Make("echo");
    ASSERT_TRUE(s->Push(1, Get(1, "svc/a")));
    auto q = s->Pull(1);
    ASSERT_TRUE(q);
    auto line = q->Recv();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"uri\":\"svc/a\""), std::string::npos);
    EXPECT_EQ(s->ConnectionCount(), 1);
    auto release = s->GetCloseFunction(1);
    release();
    release();  // a second run changes nothing
    EXPECT_EQ(s->ConnectionCount(), 0);
    EXPECT_EQ(s->Pull(1), nullptr);
    s->Stop();
    EXPECT_EQ(s->StateStr(), "stopped");
}

TEST(Service, AStopFromAnOldRunLeavesTheNewRunAlone) {
    auto s = Make("echo");
    ASSERT_TRUE(s->Start());
    auto first = s->Generation();
    s->Stop();
    ASSERT_TRUE(s->Start());
    ASSERT_NE(s->Generation(), first);
    s->StopRun(first);  // as the first run's late idle timer would
    EXPECT_EQ(s->StateStr(), "running");
    s->StopRun(s->Generation());
    EXPECT_EQ(s->StateStr(), "stopped");
}

TEST(Service, IdleStopCountsTicksWithoutOpenRequests) {
    SetServiceTickForTest(20ms);
    auto s = Make("echo", 3);
    ASSERT_TRUE(s->Subscribe(5, Get(5, "svc/")));  // an open subscription keeps it
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s->StateStr(), "running");
    EXPECT_EQ(s->Duration(), 5);  // raised from 3
    s->GetCloseFunction(5)();
    for (int i = 0; i < 100 && s->StateStr() != "stopped"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s->StateStr(), "stopped");
    SetServiceTickForTest(1000ms);
}

TEST(Service, EventsGoToSubscriptionsByPlainPrefix) {
    auto s = Make("echo");
    struct Sub {
        std::string uri;
        bool gets;
    } subs[] = {{"svc/alerts", true}, {"svc/al", true}, {"svc/alerts/storm", true}, {"svc/alerts/storm/x", false}};
    std::vector<std::shared_ptr<Queue>> qs;
    for (size_t i = 0; i < 4; ++i) qs.push_back(*s->Subscribe(10 + i, Get(10 + i, subs[i].uri)));
    std::vector<std::string> got(4);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < 4; ++i)
        readers.emplace_back([&, i] {
            if (auto l = qs[i]->Recv()) got[i] = *l;
        });
    Message ev;
    ev.Uri = "svc/alerts/storm";
    ev.Method = "ALERT";
    s->publish(ev);
    s->Stop();  // closes every queue, so the reader that gets nothing ends too
    for (auto& t : readers) t.join();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(!got[i].empty(), subs[i].gets) << subs[i].uri;
    EXPECT_EQ(got[0], R"({"id":0,"user":"","method":"ALERT","uri":"svc/alerts/storm","event":"","data":null})");
}

TEST(Service, PushToAStoppingServiceDoesNotWaitForEver) {
    auto s = Make("stubborn");  // ignores SIGINT: its stop takes five seconds
    ASSERT_TRUE(s->Start());
    std::thread stopper([&] { s->Stop(); });
    std::this_thread::sleep_for(100ms);
    // Start waits for the stop, then starts a new run and hands the request over.
    auto st = s->Push(1, Get(1, "svc/x"));
    stopper.join();
    EXPECT_TRUE(st);
    s->GetCloseFunction(1)();
    s->Stop();
}

TEST(Service, StartFailuresLeaveStartedError) {
    for (std::string exec : {"", "   ", "/nonexistent/program", "no-such-program-here"}) {
        ServiceConfig c;
        c.Name = "bad";
        c.ExecStart = exec;
        auto s = std::make_shared<Service>(c);
        EXPECT_FALSE(s->Start()) << exec;
        EXPECT_EQ(s->StateStr(), "started error") << exec;
        EXPECT_FALSE(s->Push(1, Get(1, "bad/x"))) << exec;
        EXPECT_EQ(s->ConnectionCount(), 0);
    }
}

}  // namespace
}  // namespace tavod
