// Hostile bytes from a client or a service: answered or logged, never fatal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// Sends raw bytes on the daemon's unix socket, `piece` bytes per send (0:
// all at once), and reads until the daemon closes (or 20 seconds pass).
std::string Exchange(const std::string& sock, const std::string& bytes, size_t piece = 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return "connect failed";
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t off = 0; off < bytes.size();) {
        size_t len = piece ? std::min(piece, bytes.size() - off) : bytes.size() - off;
        ssize_t n = send(fd, bytes.data() + off, len, MSG_NOSIGNAL);
        if (n <= 0) break;  // the daemon may answer and close before reading it all
        off += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
}

std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        d.AddService("echo", std::string(kTestSvc) + " echo");
        d.AddService("hostile", std::string(kTestSvc) + " hostile");
        ASSERT_TRUE(d.Start()) << d.Log();
    }
    bool EchoWorks() {
        auto a = d.Bus(R"({"method":"GET","uri":"echo/alive"})");
        return a.code == 200 && a.body.find("\"echo/alive\"") != std::string::npos;
    }
    Daemon d;
};

// A 200 KB body nesting arrays 100,000 deep ended the daemon with SIGSEGV.
TEST_F(Hostile, DeepRequestBodyGets400AndTheDaemonServesOn) {
    std::string body = R"({"method":"get","uri":"echo/x","data":)" + Nested(100000) + "}";
    std::string path = d.dir + "/deep.json";
    WriteFile(path, body);
    const std::string want =
        "{\"code\":400,\"errorCode\":0,\"errorMsg\":\"json: nesting deeper than 512 levels\"}\n\n";

    std::string answer = Exchange(d.Sock(), "POST / HTTP/1.1\r\nHost: tavo\r\nContent-Length: " +
                                                std::to_string(body.size()) +
                                                "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), want.size())), want);

    // Over TLS, as any caller with a trusted certificate.
    std::string c = d.dir + "/keys/server.crt", k = d.dir + "/keys/server.key";
    auto o =
        RunCmd({"curl", "-s", "-k", "--cert", c, "--key", k, "-w", "%{http_code}", "-X", "POST",
                "--data-binary", "@" + path, "https://127.0.0.1:" + std::to_string(d.port) + "/"});
    EXPECT_EQ(o.out, want + "400");

    // At the bound the message goes through to the service and back.
    auto at = d.Bus(R"({"method":"get","uri":"echo/x","data":)" + Nested(510) + "}");
    EXPECT_EQ(at.code, 200) << at.body.substr(0, 200);
    EXPECT_TRUE(EchoWorks());
}

TEST_F(Hostile, MalformedRequestsGet400AndClose) {
    struct Case {
        std::string name, bytes;
    } cases[] = {
        {"no request line", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 17)},
        {"chunk size not hex",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
        {"negative length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -5\r\n\r\n"},
        {"20-digit length",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"header line without colon", "GET /services HTTP/1.1\r\nHost: t\r\nNoColonHere\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Exchange(d.Sock(), c.bytes), kBadRequest) << c.name;
    EXPECT_EQ(d.Unix("GET", "/services").code, 200);
}

// Requests sent back to back, before any answer, are answered one after the
// other in their order, however the bytes arrive; a bad one among them gets
// its 400 after the answers to those before it.
TEST_F(Hostile, RequestsSentAtOnceAreAnsweredInOrder) {
    auto relay = [](const std::string& uri) {
        std::string body = R"({"method":"get","uri":")" + uri + R"("})";
        return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string bytes = relay("echo/p1") + "GET /services HTTP/1.1\r\nHost: t\r\n\r\n" +
                              relay("echo/p2") + relay("echo/p3") +
                              "GET /services HTTP/1.1\r\nHost: t\r\nNoColonHere\r\n\r\n" +
                              relay("echo/never");
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{100}}) {
        std::string got = Exchange(d.Sock(), bytes, piece);
        size_t p1 = got.find("\"echo/p1\""), svc = got.find("\"hostile\""),
               p2 = got.find("\"echo/p2\""), p3 = got.find("\"echo/p3\""),
               bad = got.find("HTTP/1.1 400 Bad Request");
        ASSERT_NE(p3, std::string::npos) << "piece " << piece << ": " << got.substr(0, 400);
        EXPECT_LT(p1, svc) << piece;
        EXPECT_LT(svc, p2) << piece;
        EXPECT_LT(p2, p3) << piece;
        EXPECT_LT(p3, bad) << piece;
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), kBadRequest.size())), kBadRequest)
            << piece;
        EXPECT_EQ(got.find("echo/never"), std::string::npos) << piece;
        size_t oks = 0;
        for (size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
             at = got.find("HTTP/1.1 200 OK", at + 1))
            ++oks;
        EXPECT_EQ(oks, 4u) << piece;
    }
    EXPECT_TRUE(EchoWorks());
}

// Events after a deep line, a 4 MiB line that is not JSON, a line of control
// bytes and a line over the daemon's bound still reach the subscriber; the
// four bad lines are logged and none is delivered.
TEST_F(Hostile, ServiceLinesThatCannotBeReadAreLoggedAndSkipped) {
    std::string file = d.dir + "/sub.out";
    pid_t sub = fork();
    if (sub == 0) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execlp("curl", "curl", "-s", "-N", "--unix-socket", d.Sock().c_str(), "-X", "POST",
               "--data-binary", R"({"method":"SUBSCRIBE","uri":"hostile/ev"})", "http://tavo/",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(sub, 0);
    // The subscription starts the service; give its registration a moment.
    for (int i = 0; i < 200; ++i) {
        auto list = json::parse(d.Unix("GET", "/services").body, nullptr, false);
        if (list.is_object() && list["result"]["hostile"]["state"] == "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto a = d.Bus(R"({"method":"POST","uri":"hostile/cmd","data":{"uri":"hostile/ev"}})");
    EXPECT_EQ(a.code, 200) << a.body;
    const std::string want =
        "{\"data\":1,\"event\":\"after\",\"method\":\"UPDATE\",\"uri\":\"hostile/ev\"}\n";
    for (int i = 0; i < 400 && ReadFile(file) != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(sub, SIGTERM);
    waitpid(sub, nullptr, 0);
    EXPECT_EQ(ReadFile(file), want);

    // One error line for each bad line, in the order written.
    std::string log = d.Log();
    size_t at = 0;
    for (std::string line :
         {"level=error msg=\"json: nesting deeper than 512 levels\"",
          "level=error msg=\"parse error at line 1, column 1: syntax error while parsing value - "
          "invalid literal; last read: 'x'\"",
          "level=error msg=\"json: invalid NUL byte at offset 0\"",
          "level=error msg=\"[Service][hostile] line longer than 8388608 bytes dropped\""}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log.substr(0, 4000);
    }
    EXPECT_TRUE(EchoWorks());
    auto again = d.Bus(R"({"method":"GET","uri":"hostile/x"})");
    EXPECT_EQ(again.code, 200);
}

}  // namespace
}  // namespace e2e
