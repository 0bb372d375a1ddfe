#include "tavod/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <thread>

namespace tavod {
namespace {

// The daemon ignores SIGPIPE (a service that went away must not end it); so
// must the process that runs services here, or a write racing a service's
// exit kills the whole test binary.
const bool kPipeSignalIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

using namespace std::chrono_literals;

// The test thread runs the loop itself, so the service is used as the daemon
// uses it: from one thread, driven by events.
class Loop {
  public:
    // Runs the loop until `done` holds or `limit` passes; returns `done()`.
    template <class F>
    bool RunUntil(F done, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            ctx.restart();
            ctx.run_for(10ms);
        }
        return done();
    }
    boost::asio::io_context ctx;
};

// Records what the relay delivers.
class Sink : public AsyncSink {
  public:
    void Complete(ResponsePtr) override {}
    void ServiceAnswer(ServiceReply reply) override {
        answered = true;
        kind = reply.kind;
        if (reply.kind != ServiceReply::Kind::kNone) answer = std::move(reply.body);
    }
    Backlog StreamEvent(std::shared_ptr<const std::string> line) override {
        events.push_back(*line);
        return {0, 0};
    }
    void StreamEnd() override { ended = true; }
    void StreamAbort() override { aborted = true; }

    bool answered = false, ended = false, aborted = false;
    ServiceReply::Kind kind = ServiceReply::Kind::kNone;
    std::optional<std::string> answer;
    std::vector<std::string> events;
};

// A subscriber that never takes anything: its backlog only grows.
class StuckSink : public Sink {
  public:
    Backlog StreamEvent(std::shared_ptr<const std::string> line) override {
        backlog.bytes += line->size();
        ++backlog.events;
        return backlog;
    }
    Backlog backlog;
};

std::shared_ptr<Service> Make(Loop& loop, const std::string& mode, std::int64_t duration = 0) {
    ServiceConfig c;
    c.Name = "svc";
    c.ExecStart = std::string(TESTSVC_BIN) + " " + mode;
    c.Duration = duration;
    return std::make_shared<Service>(c, loop.ctx.get_executor());
}

Message Msg(std::uint64_t id, const std::string& method, const std::string& uri) {
    Message m;
    m.Id = id;
    m.User = "admin";
    m.Method = method;
    m.Uri = uri;
    return m;
}

void StopAndWait(Loop& loop, Service& s) {
    bool stopped = false;
    s.Stop([&] { stopped = true; });
    ASSERT_TRUE(loop.RunUntil([&] { return stopped; }, 15s));
}

TEST(Service, RequestAnswerAndRelease) {
    Loop loop;
    auto s = Make(loop, "echo");
    auto t = s->Open(Msg(1, "GET", "svc/a"), false);
    ASSERT_TRUE(t);
    Sink sink;
    (*t)->Attach(&sink);
    ASSERT_TRUE(loop.RunUntil([&] { return sink.answered; }));
    ASSERT_TRUE(sink.answer);
    EXPECT_NE(sink.answer->find("\"uri\":\"svc/a\""), std::string::npos);
    EXPECT_EQ(s->ConnectionCount(), 1);
    t->reset();  // the owner goes: the entry is released
    EXPECT_EQ(s->ConnectionCount(), 0);
    StopAndWait(loop, *s);
    EXPECT_EQ(s->StateStr(), "stopped");
}

TEST(Service, AStopFromAnOldRunLeavesTheNewRunAlone) {
    Loop loop;
    auto s = Make(loop, "echo");
    ASSERT_TRUE(s->Start());
    auto first = s->Generation();
    StopAndWait(loop, *s);
    ASSERT_TRUE(s->Start());
    ASSERT_NE(s->Generation(), first);
    s->StopRun(first);  // as the first run's late idle timer would
    EXPECT_EQ(s->StateStr(), "running");
    bool stopped = false;
    s->StopRun(s->Generation(), [&] { stopped = true; });
    ASSERT_TRUE(loop.RunUntil([&] { return stopped; }));
    EXPECT_EQ(s->StateStr(), "stopped");
}

TEST(Service, IdleStopCountsTicksWithoutOpenRequests) {
    SetServiceTickForTest(20ms);
    Loop loop;
    auto s = Make(loop, "echo", 3);
    auto t = s->Open(Msg(5, "SUBSCRIBE", "svc/"), true);  // an open subscription keeps it
    ASSERT_TRUE(t);
    loop.RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(s->StateStr(), "running");
    EXPECT_EQ(s->Duration(), 5);  // raised from 3
    t->reset();
    EXPECT_TRUE(loop.RunUntil([&] { return s->StateStr() == "stopped"; }, 5s));
    SetServiceTickForTest(1000ms);
}

TEST(Service, EventsGoToSubscriptionsByPlainPrefix) {
    Loop loop;
    auto s = Make(loop, "echo");
    struct Sub {
        std::string uri;
        bool gets;
    } subs[] = {{"svc/alerts", true},
                {"svc/al", true},
                {"svc/alerts/storm", true},
                {"svc/alerts/storm/x", false}};
    std::vector<std::unique_ptr<RelayTicket>> tickets;
    std::vector<Sink> sinks(4);
    for (size_t i = 0; i < 4; ++i) {
        tickets.push_back(std::move(*s->Open(Msg(10 + i, "SUBSCRIBE", subs[i].uri), true)));
        tickets.back()->Attach(&sinks[i]);
    }
    Message ev;
    ev.Uri = "svc/alerts/storm";
    ev.Method = "ALERT";
    s->publish(ev);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sinks[i].events.size(), subs[i].gets ? 1u : 0u) << subs[i].uri;
    EXPECT_EQ(sinks[0].events[0],
              R"({"data":null,"event":"","method":"ALERT","uri":"svc/alerts/storm"})"
              "\n");
    StopAndWait(loop, *s);  // ends every stream
    for (auto& sink : sinks) EXPECT_TRUE(sink.ended);
    EXPECT_EQ(s->ConnectionCount(), 0);
}

TEST(Service, SubscriberThatFallsBehindIsEndedAndOthersKeepReceiving) {
    Loop loop;
    auto s = Make(loop, "echo");
    auto stuck_t = s->Open(Msg(1, "SUBSCRIBE", "svc/"), true);
    auto good_t = s->Open(Msg(2, "SUBSCRIBE", "svc/"), true);
    StuckSink stuck;
    Sink good;
    (*stuck_t)->Attach(&stuck);
    (*good_t)->Attach(&good);
    Message ev;
    ev.Uri = "svc/x";
    ev.Method = "UPDATE";
    ev.Data = std::string(4096, 'z');
    const size_t n = kSubscriberBacklogBytes / 4096 + 10;
    for (size_t i = 0; i < n; ++i) s->publish(ev);
    EXPECT_TRUE(stuck.aborted);
    EXPECT_FALSE(good.aborted);
    EXPECT_EQ(good.events.size(), n);
    EXPECT_EQ(s->ConnectionCount(), 1);  // the stuck one was released
    stuck_t->reset();                    // its owner going later changes nothing
    EXPECT_EQ(s->ConnectionCount(), 1);
    StopAndWait(loop, *s);
}

// A client that has hung up is found out while its event is being written,
// and its session drops the ticket right there, inside the publish that is
// walking the subscriber table (this crashed the daemon under a fan-out).
TEST(Service, SubscribersHangingUpInsideAPublishAreSkipped) {
    Loop loop;
    auto s = Make(loop, "echo");
    const size_t n = 50;
    std::vector<std::unique_ptr<RelayTicket>> tickets(n);
    class HangUpSink : public Sink {
      public:
        Backlog StreamEvent(std::shared_ptr<const std::string> line) override {
            Sink::StreamEvent(std::move(line));
            // It goes, and takes its partner with it.
            gone->reset();
            next->reset();
            return {};
        }
        std::unique_ptr<RelayTicket>* gone = nullptr;
        std::unique_ptr<RelayTicket>* next = nullptr;
    };
    std::vector<HangUpSink> sinks(n);
    for (size_t i = 0; i < n; ++i) {
        tickets[i] = std::move(*s->Open(Msg(100 + i, "SUBSCRIBE", i % 3 ? "svc/" : "svc/x"), true));
        tickets[i]->Attach(&sinks[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        sinks[i].gone = &tickets[i];
        sinks[i].next = &tickets[i ^ 1];
    }
    Message ev;
    ev.Uri = "svc/x/1";
    s->publish(ev);
    s->publish(ev);
    size_t got = 0;
    for (auto& sink : sinks) got += sink.events.size();
    EXPECT_EQ(got, n / 2);  // one of each pair, whichever came first
    EXPECT_EQ(s->ConnectionCount(), 0);
    StopAndWait(loop, *s);
}

TEST(Service, StoppingAnswersOpenRequestsWithNothing) {
    Loop loop;
    auto s = Make(loop, "silent");
    auto t = s->Open(Msg(1, "GET", "svc/x"), false);
    ASSERT_TRUE(t);
    Sink sink;
    (*t)->Attach(&sink);
    StopAndWait(loop, *s);
    EXPECT_TRUE(sink.answered);
    EXPECT_FALSE(sink.answer);
    EXPECT_EQ(s->ConnectionCount(), 0);
}

TEST(Service, RequestDuringAStopGoesToTheNextRun) {
    Loop loop;
    auto s = Make(loop, "stubborn");  // ignores SIGINT: its stop takes five seconds
    ASSERT_TRUE(s->Start());
    auto first = s->Generation();
    bool stopped = false;
    s->Stop([&] { stopped = true; });
    EXPECT_EQ(s->StateStr(), "stopping");
    auto t = s->Open(Msg(1, "GET", "svc/x"), false);
    ASSERT_TRUE(t);
    Sink sink;
    (*t)->Attach(&sink);
    ASSERT_TRUE(loop.RunUntil([&] { return stopped; }, 15s));
    EXPECT_FALSE(sink.answered);  // not released by the stop it came during
    EXPECT_EQ(s->StateStr(), "running");
    EXPECT_NE(s->Generation(), first);
    t->reset();
    StopAndWait(loop, *s);
}

TEST(Service, StartFailuresLeaveStartedError) {
    Loop loop;
    for (std::string exec : {"", "   ", "/nonexistent/program", "no-such-program-here"}) {
        ServiceConfig c;
        c.Name = "bad";
        c.ExecStart = exec;
        auto s = std::make_shared<Service>(c, loop.ctx.get_executor());
        EXPECT_FALSE(s->Start()) << exec;
        EXPECT_EQ(s->StateStr(), "started error") << exec;
        EXPECT_FALSE(s->Open(Msg(1, "GET", "bad/x"), false)) << exec;
        EXPECT_EQ(s->ConnectionCount(), 0);
    }
}

TEST(Service, LaunchFailureThroughTheSeam) {
    Loop loop;
    ServiceConfig c;
    c.Name = "seam";
    c.ExecStart = "/bin/true";
    int calls = 0;
    auto s =
        std::make_shared<Service>(c, loop.ctx.get_executor(),
                                  [&](const std::string& program, const std::vector<std::string>&,
                                      const ChildFds&) -> tavo::Result<pid_t> {
                                      ++calls;
                                      EXPECT_EQ(program, "/bin/true");
                                      return tavo::Fail("no process today");
                                  });
    auto st = s->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "no process today");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s->StateStr(), "started error");
}

// What a waiting client gets for a service's line: the kept keys, encoded as
// the filtered message would be.
TEST(ServiceReply, KeepsTheKeysOfAnAnswerOrAnEvent) {
    struct Case {
        const char* line;
        ServiceReply::Kind kind;
        const char* body;
    } cases[] = {
        {R"({"id":3,"result":{"b":1,"a":"<&>"},"code":200,"extra":1})", ServiceReply::Kind::kAnswer,
         "{\"code\":200,\"result\":{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1}}\n"},
        {R"({"errorMsg":"no","errorCode":7,"code":500})", ServiceReply::Kind::kAnswer,
         "{\"code\":500,\"errorCode\":7,\"errorMsg\":\"no\"}\n"},
        {R"({"uri":"svc/a","method":"GET","user":"x","data":[1.5]})", ServiceReply::Kind::kAnswer,
         "{\"data\":[1.5],\"method\":\"GET\",\"uri\":\"svc/a\"}\n"},
        {R"({"id":3,"result":1})", ServiceReply::Kind::kUnusable, ""},
        {R"([1,2])", ServiceReply::Kind::kUnusable, ""},
    };
    for (const auto& c : cases) {
        auto doc = tavo::ParseJSON(c.line);
        ASSERT_TRUE(doc) << c.line;
        auto r = ReplyFromServiceLine(*doc);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.body, c.body) << c.line;
    }
}

// A request that came during a stop waits for the next run; when that run
// cannot start, it is answered with the start's error (500 and its text, as a
// request that starts the service itself gets), not as an answer that never came.
TEST(Service, RequestWaitingForARunThatCannotStartGetsTheStartError) {
    Loop loop;
    ServiceConfig c;
    c.Name = "svc";
    c.ExecStart = std::string(TESTSVC_BIN) + " echo";
    int calls = 0;
    auto s = std::make_shared<Service>(
        c, loop.ctx.get_executor(),
        [&](const std::string& program, const std::vector<std::string>& args,
            const ChildFds& fds) -> tavo::Result<pid_t> {
            if (++calls == 1) return StartProcess(program, args, fds);
            return tavo::Fail("no process today");
        });
    ASSERT_TRUE(s->Start());
    bool stopped = false;
    s->Stop([&] { stopped = true; });
    auto t = s->Open(Msg(1, "GET", "svc/x"), false);
    ASSERT_TRUE(t);
    Sink sink;
    (*t)->Attach(&sink);
    ASSERT_TRUE(loop.RunUntil([&] { return sink.answered; }, 15s));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sink.kind, ServiceReply::Kind::kFailed);
    EXPECT_EQ(sink.answer, "no process today");

    // How the client's session renders it.
    struct Writer : ResponseWriter {
        int status = 0;
        void SetStatus(int code) override { status = code; }
        void SetHeader(std::string_view, std::string_view) override {}
        tavo::Status Write(std::string_view) override { return {}; }
        tavo::Status Flush() override { return {}; }
        bool CanFlush() const override { return false; }
    } w;
    auto st = RenderServiceAnswer({ServiceReply::Kind::kFailed, "no process today"}, w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "no process today");
    t->reset();
}

// The counters the metrics route reads: runs, exits told apart from crashes,
// requests by method and status, and the latency of the answered ones.
TEST(Service, CountsRunsExitsCrashesAndRequests) {
    Loop loop;
    auto s = Make(loop, "echo");
    auto t = s->Open(Msg(1, "GET", "svc/a"), false);
    ASSERT_TRUE(t);
    Sink sink;
    (*t)->Attach(&sink);
    ASSERT_TRUE(loop.RunUntil([&] { return sink.answered; }));
    t->reset();
    auto gone = s->Open(Msg(2, "POST", "svc/b"), false);
    ASSERT_TRUE(gone);
    gone->reset();  // the client leaves before the answer, which is then dropped
    loop.RunUntil([] { return false; }, 100ms);
    StopAndWait(loop, *s);
    const ServiceStats& st = s->Stats();
    EXPECT_EQ(st.starts, 1u);
    EXPECT_EQ(st.exits, 1u);
    EXPECT_EQ(st.crashes, 0u);  // stopped by the daemon: not a crash
    ASSERT_EQ(st.requests.size(), 2u);
    EXPECT_EQ(kMethodNames[st.requests[0].method], "GET");
    EXPECT_EQ(st.requests[0].status, 200);
    EXPECT_EQ(kMethodNames[st.requests[1].method], "POST");
    EXPECT_EQ(st.requests[1].status, kStatusCancelled);
    EXPECT_EQ(st.latency.count, 1u);

    ServiceConfig c;
    c.Name = "crasher";
    c.ExecStart = "/bin/sh -c \"exit 3\"";
    auto crasher = std::make_shared<Service>(c, loop.ctx.get_executor());
    ASSERT_TRUE(crasher->Start());
    ASSERT_TRUE(loop.RunUntil([&] { return crasher->StateStr() == "stopped"; }));
    EXPECT_EQ(crasher->Stats().exits, 1u);
    EXPECT_EQ(crasher->Stats().crashes, 1u);
}

}  // namespace
}  // namespace tavod
