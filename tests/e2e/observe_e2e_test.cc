// Watching the bus through the real daemon: `tavo monitor` on curl traffic,
// the administrator-only rule of the monitor and metrics routes, a scrape read
// by Prometheus's own parser, and a monitor that never reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A command left running with its standard output on a pipe, as a user's
// `tavo monitor | grep ...` would; interrupted and reaped when it goes.
class Running {
  public:
    // Forks the command with its standard output on the write end of a pipe and standard input and
    // error on /dev/null; the parent keeps only the read end in out_. If pipe2 fails, pid_ and
    // out_ both stay -1, so the destructor does nothing.
    Running(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = fork();
        // In the child, O_CLOEXEC on both pipe ends means only the copy made on descriptor 1
        // survives execv.
        if (pid_ == 0) {
            dup2(p[1], 1);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 2);
            // The three TAVO_ settings are removed so the test runner's own environment cannot
            // change the command's output, and env then adds the test's entries; putenv keeps the
            // pointer it is given, so each entry is copied with strdup rather than pointing into
            // env.
            for (const char* k : {"TAVO_FORMAT", "TAVO_TIMEOUT", "TAVO_DEBUG"}) unsetenv(k);
            for (const auto& e : env) putenv(strdup(e.c_str()));
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            // execv does no PATH search, so argv[0] must be a path; if it fails the child exits at
            // once with 127 instead of running on as a copy of the test.
            execv(a[0], a.data());
            _exit(127);
        }
        // The parent drops its copy of the write end; otherwise read would never see end of file
        // after the child exits.
        close(p[1]);
        out_ = p[0];
    }
    // Interrupts the command as Ctrl-C would and reaps it with waitpid, so no child process
    // outlives the test.
    ~Running() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // Lines read so far, reading on until `enough` holds or 30 s pass.
    template <class F>
    std::vector<std::string> ReadUntil(F enough) {
        // The predicate is checked before each read, so lines gathered by an earlier call can
        // satisfy it at once. Each poll waits at most 100 ms, so the 30 s deadline is checked
        // often; a read of 0 (the command ended) or an error stops early.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!enough(lines_) && Clock::now() < deadline) {
            pollfd pfd{out_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            // Bytes after the last newline wait in partial_ for the rest of their line; reading
            // "ab\ncd" adds the line "ab" and keeps "cd".
            partial_.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
        return lines_;
    }

  private:
    // Both stay -1 when pipe2 fails, which the destructor checks before acting.
    pid_t pid_ = -1;
    int out_ = -1;
    // The output's tail that no newline has ended yet.
    std::string partial_;
    // Complete lines in the order read, kept across ReadUntil calls.
    std::vector<std::string> lines_;
};

// The value of one sample line of a scrape ("name{labels} value"), or -1.
double Sample(const std::string& text, const std::string& series) {
    // The newline before the series and the space after it match a whole name at the start of a
    // line, so "tavod_monitors" does not match a longer name that begins with it. The value starts
    // past the newline, the series and the space, hence the +2.
    auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + series.size() + 2);
}

// Scrapes up to 200 times, 50 ms apart (about 10 s), until the tavod_monitors gauge equals n; the
// -1 of a missing series never equals a count of zero or more.
bool WaitForMonitors(Daemon& d, int n) {
    for (int i = 0; i < 200; ++i) {
        if (Sample(d.Unix("GET", "/metrics").body, "tavod_monitors") == n) return true;
        usleep(50 * 1000);
    }
    return false;
}

TEST(Watching, TavoMonitorShowsRequestAnswerAndEventInOrder) {
    // A kTavo with no slash is taken as the client not built, and the test is skipped instead of
    // failed.
    if (std::string(kTavo).find('/') == std::string::npos)
        GTEST_SKIP() << "tavo is not part of this build";
    Daemon d(false);
    d.AddService("events", std::string(kTestSvc) + " publish");
    ASSERT_TRUE(d.Start()) << d.Log();
    // TZ=UTC fixes the time zone the client prints its times in; the client gets the daemon's
    // directory from TAVO_DIR.
    Running monitor({kTavo, "monitor"}, {"TAVO_DIR=" + d.dir, "TZ=UTC"});
    // The request must wait until the daemon counts the monitor, or the monitor could miss it.
    ASSERT_TRUE(WaitForMonitors(d, 1)) << d.Log();

    // The service answers first, then publishes one event.
    auto a =
        d.Bus(R"({"method":"POST","uri":"events/cmd","data":{"burst":1,"uri":"events/tick"}})");
    ASSERT_EQ(a.code, 200) << a.body;
    auto lines = monitor.ReadUntil([](const auto& l) { return l.size() >= 3; });
    // ReadUntil may return more than three lines when several arrive in one read; this then
    // requires that no fourth line came with them.
    ASSERT_EQ(lines.size(), 3u) << d.Log();
    // Each line starts with a time of day to the millisecond, such as 12:04:05.123, and
    // regex_match needs the whole line to match, spacing included; the answer line ends with the
    // status and a duration with two decimals, such as 200  1.25ms.
    const std::string clock = R"(\d\d:\d\d:\d\d\.\d{3})";
    const std::regex want[] = {
        std::regex(clock + "  request    admin     POST       events/cmd"),
        std::regex(clock + R"(  answer     admin     POST       events/cmd  200  \d+\.\d\dms)"),
        std::regex(clock + "  event      -         UPDATE     events/tick"),
    };
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], want[i])) << i << ": " << lines[i];
}

TEST(Watching, MonitorAndMetricsAreForTheAdministratorOnly) {
    if (std::string(kTavo).find('/') == std::string::npos)
        GTEST_SKIP() << "tavo is not part of this build";
    Daemon d;
    d.AddService("echo", std::string(kTestSvc) + " echo");
    ASSERT_TRUE(d.Start()) << d.Log();
    // Gives the client a remote named local at the daemon's unix socket; genkey for nobody is
    // expected to leave keys/user-nobody.crt and .key, used below, and gets 120 s instead of the
    // default 60.
    WriteFile(d.dir + "/tavo.conf", "remotes:\n  local:\n    addr: \"unix:" + d.Sock() + "\"\n");
    auto gen = RunCmd({kTavo, "genkey", "nobody"}, {"TAVO_DIR=" + d.dir, "TAVO_FORMAT=json"}, 120);
    ASSERT_EQ(gen.status, 0) << gen.err;
    const std::string keys = d.dir + "/keys/";

    struct Case {
        std::string method, path, who;
        int code;
    } cases[] = {
        {"GET", "/monitor", "user-nobody", 403},
        {"POST", "/monitor", "user-nobody", 403},
        {"GET", "/metrics", "user-nobody", 403},
        {"GET", "/metrics", "server", 200},  // the daemon's own pair is the administrator
        {"GET", "/monitor", "server", 200},
    };
    for (const auto& c : cases) {
        // A monitor never ends by itself: curl gives up after two seconds, having seen the status.
        auto o =
            RunCmd({"curl", "-s", "-k", "--max-time", "2", "-o", "/dev/null", "-w", "%{http_code}",
                    "-X", c.method, "--cert", keys + c.who + ".crt", "--key", keys + c.who + ".key",
                    "https://127.0.0.1:" + std::to_string(d.port) + c.path});
        // -o /dev/null drops the body and -w prints only the status, so o.out is the bare code,
        // such as "403".
        EXPECT_EQ(o.out, std::to_string(c.code)) << c.method << " " << c.path << " as " << c.who;
    }
    auto refused = d.Tls("GET", "/metrics", keys + "user-nobody.crt", keys + "user-nobody.key");
    EXPECT_EQ(refused.body, "{\"code\":403,\"errorCode\":0,\"errorMsg\":\"not authorized\"}\n\n");

    // A filter the route does not know is refused in the daemon's usual error form.
    struct Bad {
        // The messages are written as they appear inside the JSON string of the answer, so quotes
        // around a key carry an escaping backslash.
        std::string body, message;
    } bad[] = {{R"({"nope":1})", "monitor request: unknown key \\\"nope\\\""},
               {R"({"bodies":"yes"})", "monitor request: \\\"bodies\\\" must be true or false"},
               {"[1]", "monitor request: not a JSON object"}};
    for (const auto& b : bad) {
        // Over the unix socket the caller is the administrator, so the 400 comes from the filter
        // check, not the access rule.
        auto a = d.Unix("POST", "/monitor", b.body, true);
        EXPECT_EQ(a.code, 400) << b.body;
        EXPECT_EQ(a.body, "{\"code\":400,\"errorCode\":0,\"errorMsg\":\"" + b.message + "\"}\n\n");
    }
}

TEST(Watching, MetricsParseAndCountTheRequestsSent) {
    Daemon d(false);
    d.AddService("echo", std::string(kTestSvc) + " echo");
    ASSERT_TRUE(d.Start()) << d.Log();
    struct Traffic {
        std::string method;
        int n;
    } traffic[] = {{"POST", 5}, {"GET", 3}};
    // Eight echo requests in all, five POST and three GET, which the scrape must count per method
    // and in total.
    for (const auto& t : traffic)
        for (int i = 0; i < t.n; ++i)
            ASSERT_EQ(d.Bus(R"({"method":")" + t.method + R"(","uri":"echo/x"})").code, 200);

    // curl saves the scrape to a file for the parser and prints only status and Content-Type;
    // version=0.0.4 names the Prometheus text format.
    auto type = RunCmd({"curl", "-s", "--unix-socket", d.Sock(), "-o", d.dir + "/scrape.txt", "-w",
                        "%{http_code} %{content_type}", "http://tavo/metrics"});
    EXPECT_EQ(type.out, "200 text/plain; version=0.0.4; charset=utf-8");
    // Debian's python3 carries python3-prometheus-client; its parser reads the scrape.
    const char* script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in f.samples:\n"
        "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
        "        print(s.name + '|' + labels + '|' + repr(float(s.value)))\n";
    // The script prints each sample as name|sorted labels|value with the value as a Python float,
    // such as tavod_requests_total|method=POST,service=echo,status=200|5.0; a scrape the parser
    // rejects makes it exit non-zero.
    auto parsed = RunCmd({"/usr/bin/python3", "-c", script, d.dir + "/scrape.txt"});
    ASSERT_EQ(parsed.status, 0) << parsed.err << ReadFile(d.dir + "/scrape.txt");
    // Count and +Inf bucket both equal the eight requests, one start served them all, and none is
    // open. Each line is matched with its newline, so 5.0 cannot match the start of a longer
    // value.
    for (const std::string want : {"tavod_requests_total|method=POST,service=echo,status=200|5.0",
                                   "tavod_requests_total|method=GET,service=echo,status=200|3.0",
                                   "tavod_request_duration_seconds_count|service=echo|8.0",
                                   "tavod_request_duration_seconds_bucket|le=+Inf,service=echo|8.0",
                                   "tavod_service_starts_total|service=echo|1.0",
                                   "tavod_service_state|service=echo,state=running|1.0",
                                   "tavod_open_requests|service=echo|0.0"})
        EXPECT_NE(parsed.out.find(want + "\n"), std::string::npos) << want << "\n" << parsed.out;
}

// Returns a connected unix socket with a 30 s receive timeout, or -1; the timeout keeps the final
// drain loop below from blocking without end.
int ConnectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

TEST(Watching, MonitorThatNeverReadsIsEndedAndTheRelayGoesOn) {
    Daemon d(false);
    d.AddService("events", std::string(kTestSvc) + " publish");
    ASSERT_TRUE(d.Start()) << d.Log();
    // Closes the socket when the test leaves scope, also when an ASSERT returns early.
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) close(fd);
        }
    } stuck{ConnectUnix(d.Sock())};
    ASSERT_GE(stuck.fd, 0);
    int small = 4096;
    // A 4 KB receive buffer fills after little data, so the daemon's queue for this unread
    // connection grows fast.
    setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string body = R"({"bodies":true})";
    std::string req =
        "POST /monitor HTTP/1.1\r\nHost: tavo\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // The request is sent once and its answer never read, leaving the daemon to buffer the whole
    // monitor stream.
    ASSERT_EQ(send(stuck.fd, req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(WaitForMonitors(d, 1));

    // Events of 50 KB each, with their bodies on the monitor's line: the
    // monitor falls 1 MiB behind within a few dozen.
    const std::string cmd =
        R"({"method":"POST","uri":"events/cmd","data":{"uri":"events/big/x","size":50000}})";
    // 80 events of 50,000 bytes are about 4 MB, well past 1 MiB; each bus request must still
    // answer 200 while the monitor lags.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(d.Bus(cmd).code, 200) << "request " << i;
    EXPECT_NE(d.Log().find("monitor of admin fell behind"), std::string::npos) << d.Log();
    // The gauge back at 0 shows the dropped monitor was unregistered, and the next request shows
    // the relay still serves.
    EXPECT_TRUE(WaitForMonitors(d, 0));
    EXPECT_EQ(d.Bus(R"({"method":"GET","uri":"events/x"})").code, 200);
    // Its connection was closed: reading what was queued ends in end of file.
    char buf[65536];
    ssize_t n;
    // recv returns 0 only at end of file; a -1 from the 30 s timeout fails the check.
    while ((n = recv(stuck.fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace e2e
