// Service processes under the daemon: start, idle stop, kill, crash, bad
// output, debug logs, and nothing left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using nlohmann::json;

json Services(Daemon& d) {
    return json::parse(d.Unix("GET", "/services").body)["result"];
}

int CountFds(pid_t pid) {
    int n = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    while (auto* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// Children of pid: (pid, state letter).
std::vector<std::pair<pid_t, char>> Children(pid_t parent) {
    std::vector<std::pair<pid_t, char>> out;
    DIR* dir = opendir("/proc");
    while (auto* e = readdir(dir)) {
        pid_t p = atoi(e->d_name);
        if (p <= 0) continue;
        std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid;
        if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back({p, state});
    }
    closedir(dir);
    return out;
}

TEST(Runtime, IdleStopAndWhatKeepsAServiceAlive) {
    Daemon d;
    d.AddService("short", std::string(kTestSvc) + " echo", 3);
    d.AddService("forever", std::string(kTestSvc) + " echo", 0);
    d.AddService("watched", std::string(kTestSvc) + " publish", 5);
    ASSERT_TRUE(d.Start()) << d.Log();
    for (auto s : {"short", "forever", "watched"})
        EXPECT_EQ(d.Bus(std::string(R"({"method":"GET","uri":")") + s + "/x\"}").code, 200);
    pid_t sub = fork();
    if (sub == 0) {
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        execlp("curl", "curl", "-s", "-N", "--unix-socket", d.Sock().c_str(), "-X", "POST",
               "--data-binary", R"({"method":"SUBSCRIBE","uri":"watched/"})", "http://tavo/",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    sleep(7);
    auto s = Services(d);
    EXPECT_EQ(s["short"]["state"], "stopped");
    EXPECT_EQ(s["short"]["config"]["duration"], 5);  // 3 was raised to 5
    EXPECT_EQ(s["forever"]["state"], "running");
    EXPECT_EQ(s["watched"]["state"], "running");  // its subscriber keeps it
    EXPECT_NE(d.Log().find("[Service][short] duration must >= 5"), std::string::npos);
    EXPECT_NE(d.Log().find("[Service][short] Stop service by duration timer"), std::string::npos);
    // The subscriber leaves: its subscription is released and the service idles out.
    kill(sub, SIGTERM);
    waitpid(sub, nullptr, 0);
    sleep(7);
    EXPECT_EQ(Services(d)["watched"]["state"], "stopped");
}

TEST(Runtime, ProcessesThatMisbehave) {
    Daemon d;
    d.AddService("stubborn", std::string(kTestSvc) + " stubborn");
    d.AddService("quitter", std::string(kTestSvc) + " exit");
    d.AddService("junk", std::string(kTestSvc) + " junk");
    d.AddService("missing", "no-such-program-anywhere --flag");
    d.AddService("empty", "   # nothing but a comment");
    d.AddService("quoted", std::string(kTestSvc) + " echo 'unclosed");
    ASSERT_TRUE(d.Start()) << d.Log();
    // Warm up the daemon's lasting descriptors (the null device, the hang-up
    // watcher) with one full start/stop before taking the baseline.
    EXPECT_EQ(d.Bus(R"({"method":"GET","uri":"junk/x"})").code, 200);
    d.Unix("PUT", "/services/junk/stop");
    int base_fds = CountFds(d.pid);

    // A process that ignores SIGINT is killed after five seconds; its open
    // request is answered 500.
    HttpAnswer pending;
    std::thread t([&] { pending = d.Bus(R"({"method":"GET","uri":"stubborn/x"})"); });
    for (int i = 0; i < 100 && Services(d)["stubborn"]["state"] != "running"; ++i)
        usleep(20 * 1000);
    auto before = std::chrono::steady_clock::now();
    auto stop = d.Unix("PUT", "/services/stubborn/stop");
    auto took = std::chrono::steady_clock::now() - before;
    t.join();
    EXPECT_EQ(json::parse(stop.body)["result"]["state"], "stopped");
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_EQ(pending.code, 500);

    // A process that exits on its own leaves the service stopped; the next request starts a new
    // one.
    EXPECT_EQ(d.Bus(R"({"method":"GET","uri":"quitter/1"})").code, 200);
    for (int i = 0; i < 100 && Services(d)["quitter"]["state"] != "stopped"; ++i) usleep(50 * 1000);
    EXPECT_EQ(Services(d)["quitter"]["state"], "stopped");
    EXPECT_EQ(d.Bus(R"({"method":"GET","uri":"quitter/2"})").code, 200);

    // Empty and non-JSON lines are logged and skipped.
    auto j = d.Bus(R"({"method":"GET","uri":"junk/x"})");
    EXPECT_EQ(j.code, 200);
    EXPECT_NE(d.Log().find("level=error"), std::string::npos);

    // Start failures: "started error", 500, and the next request tries again.
    for (std::string name : {"missing", "empty"}) {
        auto a = d.Bus(R"({"method":"GET","uri":")" + name + "/x\"}");
        EXPECT_EQ(a.code, 500) << name;
        EXPECT_EQ(Services(d)[name]["state"], "started error") << name;
        EXPECT_EQ(d.Bus(R"({"method":"GET","uri":")" + name + "/x\"}").code, 500) << name;
    }
    EXPECT_NE(d.Log().find("ExecStart has no command to run"), std::string::npos);
    // An unclosed quote keeps the words before it.
    auto q = d.Bus(R"({"method":"GET","uri":"quoted/x"})");
    EXPECT_EQ(q.code, 200);

    // Stop everything: no descriptor, thread or child is left behind.
    json all = Services(d);  // kept alive for the loop
    for (auto& [name, _] : all.items()) d.Unix("PUT", "/services/" + name + "/stop");
    usleep(300 * 1000);
    for (auto [p, state] : Children(d.pid))
        ADD_FAILURE() << "child " << p << " left in state " << state;
    EXPECT_EQ(CountFds(d.pid), base_fds);
}

TEST(Runtime, DebugModeKeepsServiceOutputInARotatingLog) {
    struct stat st {};
    if (stat("/var/log/harbela", &st) == 0) GTEST_SKIP() << "/var/log/harbela exists on this host";
    Daemon d;
    d.AddService("flood", std::string(kTestSvc) + " flood 23000000");
    ASSERT_TRUE(d.Start({"TAVO_DEBUG=1"})) << d.Log();
    EXPECT_EQ(d.Bus(R"({"method":"GET","uri":"flood/x"})").code, 200);
    d.Unix("PUT", "/services/flood/stop");
    std::string live = d.dir + "/flood.log", b1 = d.dir + "/flood-1.log",
                b2 = d.dir + "/flood-2.log";
    ASSERT_EQ(stat(b2.c_str(), &st), 0) << "two rotations expected";
    for (auto f : {b1, b2}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_GE(st.st_size, 10485760);
        EXPECT_LE(st.st_size, 10485760 + 32768 + 100);
        EXPECT_EQ(ReadFile(f).back(), '\n');  // rotation happens at a line end
    }
    EXPECT_EQ(stat((d.dir + "/flood-3.log").c_str(), &st), -1);
    EXPECT_NE(d.Log().find("source_file="), std::string::npos);
}

}  // namespace
}  // namespace e2e
