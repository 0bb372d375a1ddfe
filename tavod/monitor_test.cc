/*
 * Tests the monitor filter's parsing and matching, the line encoding, and the hub's fan-out. The
 * hub cases cover per-monitor filters and bodies, ending a slow stream while a fast one keeps
 * receiving, dropping a ticket from inside a publish, and a ticket that outlives its hub. The fake
 * Stream sink records every line and reports a growing backlog unless built fast. Its optional
 * on_event hook lets a test re-enter the hub in the middle of a publish.
 */
#include "tavod/monitor.h"

#include <gtest/gtest.h>

#include "tavod/service.h"

namespace tavod {
namespace {

// Blank bodies and {} give the defaults. Key names are case-sensitive, so "Service" is unknown,
// and a null prefix is rejected as not a text.
TEST(MonitorFilter, Parsing) {
    struct Case {
        std::string body;
        bool ok;
        std::string service, prefix;
        bool bodies;
        std::string error;  // a part of the message
    } cases[] = {
        {"", true, "", "", false, ""},
        {" \n", true, "", "", false, ""},
        {"{}", true, "", "", false, ""},
        {R"({"service":"echo"})", true, "echo", "", false, ""},
        {R"({"prefix":"echo/x","bodies":true})", true, "", "echo/x", true, ""},
        {R"({"service":"a","prefix":"a/b","bodies":false})", true, "a", "a/b", false, ""},
        {R"({"nope":1})", false, "", "", false, "unknown key \"nope\""},
        {R"({"Service":"echo"})", false, "", "", false, "unknown key \"Service\""},
        {R"({"service":1})", false, "", "", false, "\"service\" must be a text"},
        {R"({"prefix":null})", false, "", "", false, "\"prefix\" must be a text"},
        {R"({"bodies":"yes"})", false, "", "", false, "\"bodies\" must be true or false"},
        {"[]", false, "", "", false, "not a JSON object"},
        {"null", false, "", "", false, "not a JSON object"},
        {"{", false, "", "", false, ""},
    };
    for (const auto& c : cases) {
        auto f = ParseMonitorFilter(c.body);
        ASSERT_EQ(f.has_value(), c.ok) << c.body;
        if (!c.ok) {
            // The expected error is a substring. For the "{" case it is empty, and find("")
            // returns 0, so that case checks only that parsing fails.
            EXPECT_NE(f.error().message.find(c.error), std::string::npos)
                << c.body << ": " << f.error().message;
            continue;
        }
        EXPECT_EQ(f->service, c.service) << c.body;
        EXPECT_EQ(f->prefix, c.prefix) << c.body;
        EXPECT_EQ(f->bodies, c.bodies) << c.body;
    }
}

// The service must equal the filter's exactly ("echoes" fails), and the prefix is raw text rather
// than a path segment. When both are given, both must hold.
TEST(MonitorFilter, Matching) {
    struct Case {
        MonitorFilter f;
        std::string service, uri;
        bool match;
    } cases[] = {
        {{}, "echo", "echo/x", true},
        {{"echo", "", false}, "echo", "echo/x", true},
        {{"echo", "", false}, "echoes", "echoes/x", false},
        {{"", "echo/x", false}, "echo", "echo/x/y", true},
        {{"", "echo/x", false}, "echo", "echo/", false},
        {{"", "echo/", false},
         "echo",
         "echo/xyz",
         true},  // a plain text prefix, like subscriptions
        {{"echo", "weather/", false}, "echo", "weather/now", true},
        {{"echo", "weather/", false}, "weather", "weather/now", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MonitorMatches(c.f, c.service, c.uri), c.match)
            << c.f.service << "|" << c.f.prefix << " " << c.uri;
}

// Builds a time point from seconds plus microseconds since the epoch.
std::chrono::system_clock::time_point At(std::int64_t secs, std::int64_t us) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) +
                                                 std::chrono::microseconds(us));
}

TEST(MonitorLine, Encoding) {
    EXPECT_EQ(FormatMonitorTime(At(1797340268, 123456)), "2026-12-15T13:11:08.123456Z");
    // The fraction is zero-padded to six digits: 7 µs prints as .000007.
    EXPECT_EQ(FormatMonitorTime(At(0, 7)), "1970-01-01T00:00:00.000007Z");

    tavo::Json data = {{"a", "<1>"}};
    MonitorRecord req;
    req.kind = MonitorKind::kRequest;
    req.service = "echo";
    req.user = "admin";
    req.method = "POST";
    req.uri = "echo/x";
    req.id = 7;
    req.bytes = 80;
    req.data = &data;
    req.time = At(1797340268, 5);

    // The answer copies the request, clears data and sets the service's raw line. With bodies, the
    // line's "id" and "extra" keys are filtered out.
    MonitorRecord ans = req;
    ans.kind = MonitorKind::kAnswer;
    ans.status = 404;
    ans.latency_us = 840;
    ans.data = nullptr;
    ans.answer = R"({"id":7,"code":404,"result":"x","extra":1})";

    // A release has no bytes, so its line has no "bytes" key, and with bodies its body is null.
    MonitorRecord rel = req;
    rel.kind = MonitorKind::kRelease;
    rel.bytes.reset();
    rel.data = nullptr;

    struct Case {
        const MonitorRecord* r;
        bool bodies;
        std::string line;
    } cases[] = {
        {&req, false,
         R"({"bytes":80,"id":7,"kind":"request","method":"POST","service":"echo","time":"2026-12-15T13:11:08.000005Z","uri":"echo/x","user":"admin"})"},
        {&req, true,
         R"({"body":{"a":"\u003c1\u003e"},"bytes":80,"id":7,"kind":"request","method":"POST","service":"echo","time":"2026-12-15T13:11:08.000005Z","uri":"echo/x","user":"admin"})"},
        {&ans, false,
         R"({"bytes":80,"id":7,"kind":"answer","latency_us":840,"method":"POST","service":"echo","status":404,"time":"2026-12-15T13:11:08.000005Z","uri":"echo/x","user":"admin"})"},
        // An answer's body is what its client gets: the service's keys filtered.
        {&ans, true,
         R"({"body":{"code":404,"result":"x"},"bytes":80,"id":7,"kind":"answer","latency_us":840,"method":"POST","service":"echo","status":404,"time":"2026-12-15T13:11:08.000005Z","uri":"echo/x","user":"admin"})"},
        {&rel, true,
         R"({"body":null,"id":7,"kind":"release","method":"POST","service":"echo","time":"2026-12-15T13:11:08.000005Z","uri":"echo/x","user":"admin"})"},
    };
    // Every encoded line must end in exactly one newline.
    for (const auto& c : cases) EXPECT_EQ(EncodeMonitorLine(*c.r, c.bodies), c.line + "\n");
}

// A monitor's stream: takes lines, and reports a backlog that grows unless it
// is a fast reader.
class Stream : public AsyncSink {
  public:
    explicit Stream(bool fast) : fast_(fast) {}
    void Complete(ResponsePtr) override {}
    void ServiceAnswer(ServiceReply) override {}
    Backlog StreamEvent(std::shared_ptr<const std::string> line) override {
        lines.push_back(*line);
        // Runs after the line is stored, so a test can drop a ticket in the middle of a publish.
        if (on_event) on_event();
        if (fast_) return {};
        queued += line->size();
        return {queued, lines.size()};
    }
    void StreamEnd() override {}
    void StreamAbort() override { aborted = true; }

    std::vector<std::string> lines;
    size_t queued = 0;
    bool aborted = false;
    std::function<void()> on_event;

  private:
    bool fast_;
};

// The record holds views, so service and uri must outlive its use; the tests pass literals.
MonitorRecord Event(std::string_view service, std::string_view uri, const tavo::Json* data) {
    MonitorRecord r;
    r.kind = MonitorKind::kEvent;
    r.service = service;
    r.uri = uri;
    r.method = "UPDATE";
    r.bytes = 10;
    r.data = data;
    return r;
}

// The echo event reaches "all" and "echo_bodies", and the weather event reaches "all" and
// "weather", so the counts are 2, 1 and 1. Only "echo_bodies" asked for bodies, so only its line
// contains the secret.
TEST(MonitorHub, FiltersAndBodiesPerMonitor) {
    MonitorHub hub;
    EXPECT_TRUE(hub.empty());
    Stream all(true), echo_bodies(true), weather(true);
    auto t1 = hub.Add({}, "admin");
    auto t2 = hub.Add({"echo", "", true}, "admin");
    auto t3 = hub.Add({"", "weather/", false}, "admin");
    t1->Attach(&all);
    t2->Attach(&echo_bodies);
    t3->Attach(&weather);
    EXPECT_EQ(hub.size(), 3u);

    tavo::Json secret = {{"card", "1234"}};
    hub.Publish(Event("echo", "echo/x", &secret));
    hub.Publish(Event("weather", "weather/now", &secret));
    ASSERT_EQ(all.lines.size(), 2u);
    ASSERT_EQ(echo_bodies.lines.size(), 1u);
    ASSERT_EQ(weather.lines.size(), 1u);
    EXPECT_EQ(all.lines[0].find("1234"), std::string::npos) << "no bodies unless asked for";
    EXPECT_EQ(weather.lines[0].find("1234"), std::string::npos);
    EXPECT_NE(echo_bodies.lines[0].find(R"("body":{"card":"1234"})"), std::string::npos)
        << echo_bodies.lines[0];
    EXPECT_NE(weather.lines[0].find(R"("uri":"weather/now")"), std::string::npos);

    // Dropping a ticket removes its monitor; the last one gone leaves the hub empty.
    t1.reset();
    t2.reset();
    EXPECT_EQ(hub.size(), 1u);
    t3.reset();
    EXPECT_TRUE(hub.empty());
}

TEST(MonitorHub, SlowMonitorIsEndedWhileAFastOneKeepsReceiving) {
    // Each line carries more than 64 KiB of body. The slow stream's reported backlog therefore
    // passes the byte limit well before 40 lines.
    tavo::Json big = std::string(64 * 1024, 'z');
    const int kEvents = 40;  // 40 lines of 64 KiB: past the 1 MiB backlog
    MonitorHub hub;
    Stream slow(false), fast(true);
    auto ts = hub.Add({"", "", true}, "watcher");
    auto tf = hub.Add({"", "", true}, "admin");
    ts->Attach(&slow);
    tf->Attach(&fast);
    for (int i = 0; i < kEvents; ++i) hub.Publish(Event("echo", "echo/x", &big));
    // The slow stream is aborted and gets fewer than 40 lines. The fast one gets all 40, and only
    // its monitor remains.
    EXPECT_TRUE(slow.aborted);
    EXPECT_LT(slow.lines.size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(fast.lines.size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(hub.size(), 1u);
    ts.reset();  // the stream's own hang-up later finds nothing to remove
    EXPECT_EQ(hub.size(), 1u);
}

// Regression: a stream that closes while a line is written to it (its client
// hung up) drops its ticket from inside Publish; the walk goes on safely.
TEST(MonitorHub, StreamClosingDuringPublish) {
    MonitorHub hub;
    Stream first(true), second(true);
    auto t1 = hub.Add({}, "admin");
    auto t2 = hub.Add({}, "admin");
    t1->Attach(&first);
    t2->Attach(&second);
    // Resetting t1 inside StreamEvent runs the ticket's destructor, which calls Remove during the
    // walk. The entry is only marked gone, and the second stream is still served.
    first.on_event = [&] { t1.reset(); };
    hub.Publish(Event("echo", "echo/x", nullptr));
    EXPECT_EQ(first.lines.size(), 1u);
    EXPECT_EQ(second.lines.size(), 1u);
    // The outer Publish compacted the marked entry away.
    EXPECT_EQ(hub.size(), 1u);
    first.on_event = nullptr;
    // The removed monitor gets nothing more, and the remaining one gets its second line.
    hub.Publish(Event("echo", "echo/x", nullptr));
    EXPECT_EQ(first.lines.size(), 1u);
    EXPECT_EQ(second.lines.size(), 2u);
}

TEST(MonitorHub, TicketOutlivingTheHub) {
    std::unique_ptr<RelayTicket> t;
    {
        MonitorHub hub;
        t = hub.Add({}, "admin");
    }
    // The hub's destruction expired the ticket's weak pointer, so the destructor skips Remove.
    t.reset();  // nothing to remove from, and no crash
}

}  // namespace
}  // namespace tavod
