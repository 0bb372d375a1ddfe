// Bus messages through the daemon to real service processes and back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using nlohmann::json;

// network, netmon and storage run the same echo mode as echo; their names exist for the
// name-choice test, where "net" begins both network and netmon.
class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        d.AddService("echo", std::string(kTestSvc) + " echo");
        d.AddService("network", std::string(kTestSvc) + " echo");
        d.AddService("netmon", std::string(kTestSvc) + " echo");
        d.AddService("storage", std::string(kTestSvc) + " echo");
        d.AddService("pair", std::string(kTestSvc) + " pair");
        d.AddService("events", std::string(kTestSvc) + " publish");
        d.AddService("silent", std::string(kTestSvc) + " silent");
        ASSERT_TRUE(d.Start()) << d.Log();
    }
    json Result(const HttpAnswer& a) {
        // With exceptions off, bad JSON parses to a value that is not an object, so Result returns
        // a null json instead of throwing.
        auto j = json::parse(a.body, nullptr, false);
        return j.is_object() && j.contains("result") ? j["result"] : json();
    }
    Daemon d;
};

TEST_F(Relay, RequestReachesTheServiceAndTheAnswerIsFiltered) {
    // The client sets id and user itself to check that the daemon replaces both.
    auto a =
        d.Bus(R"({"method":"get","uri":"echo/x","data":{"k":"<v>"},"id":999,"user":"mallory"})");
    ASSERT_EQ(a.code, 200) << a.body;
    auto j = json::parse(a.body);
    EXPECT_FALSE(j.contains("id"));  // the service's answer carries an id; the client's does not
    EXPECT_EQ(j["code"], 200);
    auto r = j["result"];
    EXPECT_EQ(r["method"], "GET");  // upper-cased by the daemon
    EXPECT_EQ(r["uri"], "echo/x");
    EXPECT_EQ(r["user"], "admin");  // the caller's name replaces what the client sent
    EXPECT_NE(r["id"], 999);
    EXPECT_EQ(r["data"]["k"], "<v>");
    EXPECT_NE(a.body.find("\\u003cv\\u003e"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.back(), '\n');
}

TEST_F(Relay, ServiceChoiceByExactOrPartialName) {
    struct Case {
        std::string uri;
        int code;
        std::string want;  // uri seen by the service, or the error message
    } cases[] = {
        {"network/links", 200, "network/links"},
        {"stor/disks", 200, "storage/disks"},
        {"stor", 200, "storage"},
        {"netmon/x", 200, "netmon/x"},
        {"net/x", 404, "service not found:net"},
        {"nothing/x", 404, "service not found:nothing"},
        {"/x", 404, "service not found:"},
    };
    // An exact first segment wins (netmon/x goes to netmon, not network); a prefix that fits one
    // name is expanded (stor to storage, with or without a slash); net, fitting two names, gets
    // the same 404 as an unknown one; an empty name leaves nothing after the colon.
    for (const auto& c : cases) {
        auto a = d.Bus(R"({"method":"GET","uri":")" + c.uri + R"("})");
        EXPECT_EQ(a.code, c.code) << c.uri;
        auto j = json::parse(a.body, nullptr, false);
        if (c.code == 200)
            EXPECT_EQ(j["result"]["uri"], c.want) << c.uri;
        else
            EXPECT_EQ(j["errorMsg"], c.want) << c.uri;
    }
}

TEST_F(Relay, BadMessagesAreRefusedWithoutTouchingAService) {
    // The id of a good request before the bad ones; get<std::uint64_t> throws if the answer has no
    // numeric id.
    auto first = Result(d.Bus(R"({"method":"GET","uri":"echo/a"})"))["id"].get<std::uint64_t>();
    struct Case {
        std::string body;
        int code;
        std::string msg;
    } cases[] = {
        {R"({"method":"GET","uri":""})", 400, "method or uri is empty"},
        {R"({"uri":"echo/x"})", 400, "method or uri is empty"},
        {"", 400, "unexpected end of JSON input"},
        {R"({"method":"GET","uri":"echo/x","id":"7"})", 400, ""},
    };
    for (const auto& c : cases) {
        auto a = d.Bus(c.body);
        EXPECT_EQ(a.code, c.code) << c.body;
        // The string-id case has no message to compare and is checked on its code only.
        if (!c.msg.empty()) {
            EXPECT_EQ(json::parse(a.body)["errorMsg"], c.msg) << c.body;
        }
    }
    // None of those consumed an id.
    auto next = Result(d.Bus(R"({"method":"GET","uri":"echo/b"})"))["id"].get<std::uint64_t>();
    // first + 1 means none of the four refusals in between spent an id.
    EXPECT_EQ(next, first + 1);
    // A method the bus does not know is 501 and consumes an id but reaches no service.
    auto patch = d.Bus(R"({"method":"PATCH","uri":"silent/x"})");
    EXPECT_EQ(patch.code, 501);
    auto svcs = json::parse(d.Unix("GET", "/services").body);
    // silent still stopped shows the 501 never started it.
    EXPECT_EQ(svcs["result"]["silent"]["state"], "stopped");
}

TEST_F(Relay, TwoRequestsInFlightAreAnsweredById) {
    HttpAnswer a1, a2;
    std::thread t1([&] { a1 = d.Bus(R"({"method":"GET","uri":"pair/one"})"); });
    // The 300 ms pause puts pair/one in flight first; each caller must still get the answer
    // carrying its own uri.
    usleep(300 * 1000);
    std::thread t2([&] { a2 = d.Bus(R"({"method":"GET","uri":"pair/two"})"); });
    t1.join();
    t2.join();
    EXPECT_EQ(Result(a1)["uri"], "pair/one");
    EXPECT_EQ(Result(a2)["uri"], "pair/two");
}

TEST_F(Relay, EventsReachSubscriptionsByPrefix) {
    // Four subscribers; the event's uri is events/alerts/storm.
    std::vector<std::string> subs = {"events/alerts", "events/alerts/storm", "events/al",
                                     "events/alerts/storm/x"};
    std::vector<pid_t> pids;
    std::vector<std::string> files;
    for (size_t i = 0; i < subs.size(); ++i) {
        files.push_back(d.dir + "/sub" + std::to_string(i));
        pid_t p = fork();
        // Each child runs curl as a streaming subscriber with stdout on its own file, read once
        // the children are ended.
        if (p == 0) {
            int fd = open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            execlp("curl", "curl", "-s", "-N", "--unix-socket", d.Sock().c_str(), "-X", "POST",
                   "--data-binary",
                   (R"({"method":"SUBSCRIBE","uri":")" + subs[i] + R"("})").c_str(), "http://tavo/",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(p);
    }
    // Wait until the four subscriptions are registered (each counts as a connection).
    for (int i = 0; i < 200; ++i) {
        // The wait is by time only: at least eleven 20 ms turns until the log has text, then 500
        // ms more.
        if (d.Log().size() && i > 10) break;
        usleep(20 * 1000);
    }
    usleep(500 * 1000);
    auto a =
        d.Bus(R"({"method":"POST","uri":"events/cmd","data":{"uri":"events/alerts/storm","n":1}})");
    EXPECT_EQ(a.code, 200);
    // Half a second for the event to reach the files before the subscribers are stopped.
    usleep(500 * 1000);
    for (pid_t p : pids) kill(p, SIGTERM);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    for (size_t i = 0; i < subs.size(); ++i) {
        std::string got = ReadFile(files[i]);
        // Matching is by string prefix, not by path segment: events/al gets events/alerts/storm
        // just as events/alerts and the exact uri do, while the longer events/alerts/storm/x gets
        // nothing.
        if (i < 3) {
            EXPECT_EQ(got,
                      "{\"data\":{\"n\":1,\"uri\":\"events/alerts/"
                      "storm\"},\"event\":\"ev\",\"method\":\"UPDATE\","
                      "\"uri\":\"events/alerts/storm\"}\n")
                << subs[i];
        } else {
            EXPECT_EQ(got, "") << subs[i];
        }
    }
}

TEST_F(Relay, StoppingAServiceMidRequestAnswers500) {
    HttpAnswer pending;
    std::thread t([&] { pending = d.Bus(R"({"method":"GET","uri":"silent/x"})"); });
    // The 400 ms pause lets the request reach silent before the stop; the stop must then end it
    // with 500 and the message of a reply cut short.
    usleep(400 * 1000);
    auto stop = d.Unix("PUT", "/services/silent/stop");
    t.join();
    EXPECT_EQ(stop.code, 200);
    EXPECT_EQ(json::parse(stop.body)["result"], json({{"name", "silent"}, {"state", "stopped"}}));
    EXPECT_EQ(pending.code, 500);
    EXPECT_EQ(json::parse(pending.body)["errorMsg"], "unexpected end of JSON input");
}

TEST_F(Relay, ReloadFollowsTheFiles) {
    auto list = [&] { return json::parse(d.Unix("GET", "/services").body)["result"]; };
    EXPECT_TRUE(list().contains("echo"));
    // Editing a loaded service's file changes nothing.
    d.AddService("echo", std::string(kTestSvc) + " echo --edited");
    d.RemoveService("netmon");
    // broken.service has an unknown key and no ExecStart and must show up in the log as having no
    // service name; ignored.conf lacks the .service suffix.
    WriteFile(d.dir + "/services/broken.service", "[Service]\nName = broken\nBogus = 1\n");
    WriteFile(d.dir + "/services/ignored.conf", "[Service]\nName = ignored\nExecStart = x\n");
    auto r = json::parse(d.Unix("PUT", "/services").body)["result"];
    EXPECT_EQ(r["echo"]["config"]["exec"], std::string(kTestSvc) + " echo");
    EXPECT_FALSE(r.contains("netmon"));
    EXPECT_FALSE(r.contains("broken"));
    EXPECT_FALSE(r.contains("ignored"));
    EXPECT_NE(d.Log().find("No service name found in " + d.dir + "/services/broken.service"),
              std::string::npos);
    // Putting the file back adds it again, stopped.
    d.AddService("netmon", std::string(kTestSvc) + " echo");
    r = json::parse(d.Unix("PUT", "/services").body)["result"];
    EXPECT_EQ(r["netmon"]["state"], "stopped");
}

TEST(RelayTls, NonAdminCallerGets403OnServiceRoutes) {
    Daemon d;
    // The certificate is placed as keys/user-bob.crt and the key outside keys/; the caller name
    // bob comes out in the bus answer below.
    CopyTestPair(d.dir + "/keys/user-bob.crt", d.dir + "/bob.key", "bob");
    ASSERT_TRUE(d.Start()) << d.Log();
    std::string c = d.dir + "/keys/user-bob.crt", k = d.dir + "/bob.key";
    for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/services"}, {"PUT", "/services"}, {"PUT", "/services/x/stop"}})
        EXPECT_EQ(d.Tls(m, p, c, k).code, 403) << m << " " << p;
    // The same caller reaches the bus under its own name.
    d.AddService("echo", std::string(kTestSvc) + " echo");
    // The reload as administrator over the unix socket loads echo so bob's bus request can reach
    // it.
    EXPECT_EQ(d.Unix("PUT", "/services").code, 200);
    auto a = d.Tls("POST", "/", c, k, R"({"method":"GET","uri":"echo/me"})", true);
    EXPECT_EQ(json::parse(a.body)["result"]["user"], "bob");
}

}  // namespace
}  // namespace e2e
