// The daemon under clients that misbehave or come in crowds: a subscriber
// that never reads, connections that never finish a TLS handshake, and many
// subscribers leaving at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Closes the descriptors it holds, also when a test fails half-way.
struct Fds {
    ~Fds() {
        for (int fd : fds) close(fd);
    }
    std::vector<int> fds;
};

// Takes the hard descriptor limit for this process; returns the new soft limit.
rlim_t RaiseFdLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

int ConnectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string PostRoot(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: tavo\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Reads up to the end of the head; what follows it stays in `rest`.
bool ReadHead(int fd, std::string& head, std::string& rest) {
    std::string got;
    char buf[4096];
    for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = got.substr(0, end + 4);
            rest = got.substr(end + 4);
            return true;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
}

// One answer with a Content-Length on a keep-alive connection.
bool ReadAnswer(int fd, int& code, std::string& body) {
    std::string head, rest;
    if (!ReadHead(fd, head, rest)) return false;
    code = std::atoi(head.c_str() + 9);
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return false;
    size_t len = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    body = rest;
    char buf[4096];
    while (body.size() < len) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        body.append(buf, static_cast<size_t>(n));
    }
    return body.size() == len;
}

std::string ServiceState(Daemon& d, const std::string& name) {
    auto j = json::parse(d.Unix("GET", "/services").body, nullptr, false);
    if (!j.is_object() || !j["result"].contains(name)) return "";
    return j["result"][name]["state"];
}

TEST(Crowds, SubscriberThatNeverReadsDoesNotStallTheService) {
    Daemon d;
    d.AddService("events", std::string(kTestSvc) + " publish");
    ASSERT_TRUE(d.Start()) << d.Log();
    Fds held;

    // The stuck subscriber reads its answer's head and then nothing more.
    int stuck = ConnectUnix(d.Sock());
    ASSERT_GE(stuck, 0);
    held.fds.push_back(stuck);
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(SendAll(stuck, PostRoot(R"({"method":"SUBSCRIBE","uri":"events/big"})")));
    std::string head, rest;
    ASSERT_TRUE(ReadHead(stuck, head, rest));
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;

    // The second subscriber reads everything as it comes.
    int good = ConnectUnix(d.Sock());
    ASSERT_GE(good, 0);
    held.fds.push_back(good);
    ASSERT_TRUE(SendAll(good, PostRoot(R"({"method":"SUBSCRIBE","uri":"events/big"})")));
    std::string good_head, good_rest;
    ASSERT_TRUE(ReadHead(good, good_head, good_rest));
    std::atomic<int> good_events{0};
    std::thread reader([&] {
        const std::string mark = "\"event\":\"big\"";
        std::string window = good_rest;
        char buf[65536];
        for (;;) {
            for (size_t at; (at = window.find(mark)) != std::string::npos;) {
                ++good_events;
                window.erase(0, at + mark.size());
            }
            if (window.size() > mark.size()) window.erase(0, window.size() - mark.size());
            ssize_t n = recv(good, buf, sizeof buf, 0);
            if (n <= 0) return;
            window.append(buf, static_cast<size_t>(n));
        }
    });

    // About 20 MB of events, each request making one of 50 KB. The normal
    // subscriber is let a few events behind at most, as a reader at its pace.
    int requests = ConnectUnix(d.Sock());
    ASSERT_GE(requests, 0);
    held.fds.push_back(requests);
    const int kEvents = 400;
    const std::string cmd = PostRoot(
        R"({"method":"POST","uri":"events/cmd","data":{"uri":"events/big/x","size":50000}})");
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < kEvents; ++i) {
        auto before = Clock::now();
        ASSERT_TRUE(SendAll(requests, cmd));
        int code = 0;
        std::string body;
        ASSERT_TRUE(ReadAnswer(requests, code, body)) << "request " << i;
        ASSERT_EQ(code, 200) << body;
        slowest = std::max(slowest, Clock::now() - before);
        for (int w = 0; w < 3000 && good_events.load() < i - 4; ++w) usleep(1000);
    }
    // Liveness only: a stuck subscriber used to hold every request for 30 s and more.
    EXPECT_LT(slowest, std::chrono::seconds(2));
    for (int w = 0; w < 3000 && good_events.load() < kEvents; ++w) usleep(1000);
    EXPECT_EQ(good_events.load(), kEvents);
    shutdown(good, SHUT_RDWR);
    reader.join();
    EXPECT_NE(d.Log().find("subscriber admin of events/big fell behind"), std::string::npos)
        << d.Log();
    // Its connection was closed: reading what was queued ends in end of file.
    char buf[65536];
    ssize_t n;
    while ((n = recv(stuck, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
}

TEST(Crowds, UnfinishedTlsHandshakesDoNotLockOutTheUnixSocket) {
    ASSERT_GE(RaiseFdLimit(), 17500u) << "the test needs 17,500 descriptors";
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    Fds held;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(d.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 17000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "socket " << i << ": " << strerror(errno);
        held.fds.push_back(fd);
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    }
    // The administrator's way in is answered at once.
    auto before = Clock::now();
    auto a = d.Unix("GET", "/services");
    EXPECT_EQ(a.code, 200) << a.body;
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

TEST(Crowds, TenThousandSubscribersThatHangUpTogetherAreReleased) {
    const int kSubscribers = 10000;
    ASSERT_GE(RaiseFdLimit(), static_cast<rlim_t>(kSubscribers + 500))
        << "the test needs 10,500 descriptors";
    Daemon d;
    d.AddService("events", std::string(kTestSvc) + " publish", 5);
    ASSERT_TRUE(d.Start()) << d.Log();
    Fds held;
    const std::string sub = PostRoot(R"({"method":"SUBSCRIBE","uri":"events/idle"})");
    for (int i = 0; i < kSubscribers; ++i) {
        int fd = ConnectUnix(d.Sock());
        ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        held.fds.push_back(fd);
        ASSERT_TRUE(SendAll(fd, sub));
    }
    for (int i = 0; i < kSubscribers; ++i) {
        std::string head, rest;
        ASSERT_TRUE(ReadHead(held.fds[i], head, rest)) << "subscriber " << i;
        ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    }
    EXPECT_EQ(ServiceState(d, "events"), "running");
    for (int fd : held.fds) close(fd);
    held.fds.clear();
    // Every subscription released: with none left the service idles out.
    std::string state;
    for (int i = 0; i < 300 && (state = ServiceState(d, "events")) != "stopped"; ++i)
        usleep(100 * 1000);
    EXPECT_EQ(state, "stopped");
    EXPECT_EQ(d.Bus(R"({"method":"GET","uri":"events/x"})").code,
              200);  // and starts again on demand
}

}  // namespace
}  // namespace e2e
