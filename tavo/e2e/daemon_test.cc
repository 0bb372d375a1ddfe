// The tavo binary against the real tavod on a private TAVO_DIR: the daemon
// listens only on its unix socket there, and one small shell service answers
// requests and sends events.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tavo/e2e/run.h"

namespace tavo::e2e {
namespace {

// Answers every request with its id; a POST to echo/fire first sends one event
// of 10000 bytes of data to the subscribers of echo/events, one to echo/tick a
// small event (its data the request's id) to those of echo/ticks.
const char kService[] = R"(#!/bin/sh
big=$(head -c 10000 /dev/zero | tr '\0' 'e')
while IFS= read -r line <&3; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  case "$line" in
    *'"uri":"echo/fire"'*) printf '{"method":"event","uri":"echo/events","data":"%s"}\n' "$big" >&4 ;;
    *'"uri":"echo/tick"'*) printf '{"method":"event","uri":"echo/ticks","data":%s}\n' "$id" >&4 ;;
  esac
  printf '{"id":%s,"code":200,"result":"pong"}\n' "$id" >&4
done
)";

class DaemonTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tavo-e2e-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/services");
        std::filesystem::create_directories(dir_ + "/scratch");
        std::ofstream(dir_ + "/tavo.conf")
            << "remotes:\n  local:\n    addr: unix:" << dir_ << "/tavo.sock\n";
        std::ofstream(dir_ + "/echo.sh") << kService;
        ::chmod((dir_ + "/echo.sh").c_str(), 0755);
        std::ofstream(dir_ + "/services/echo.service")
            << "[Service]\nName = echo\nExecStart = /bin/sh " << dir_
            << "/echo.sh --with a long argument list\n";
        // A 2048-bit server pair made up front spares the daemon a 4096-bit one.
        std::filesystem::create_directories(dir_ + "/keys");
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /O=tavo -keyout " +
                     dir_ + "/keys/server.key -out " + dir_ + "/keys/server.crt 2>/dev/null")
                        .c_str());

        std::string env = "TAVO_DIR=" + dir_;
        std::vector<char*> envp = {env.data(), nullptr};
        std::string bin = TAVOD_BIN, serve = "serve";
        char* argv[] = {bin.data(), serve.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = dir_ + "/tavod.log";
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn(&daemon_, bin.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // Ready when it answers.
        for (int i = 0; i < 600; ++i) {
            if (Tavo({"service"}).status == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static void TearDownTestSuite() {
        ::kill(daemon_, SIGTERM);
        int ws;
        waitpid(daemon_, &ws, 0);
        std::filesystem::remove_all(dir_);
    }

    static Outcome Tavo(std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
        env.emplace("TAVO_DIR", dir_);
        for (const char* k : {"TAVO_FORMAT", "TAVO_TIMEOUT", "TAVO_DEBUG"}) env.emplace(k, "\x01");
        return tavo::e2e::Run(TAVO_BIN, args, env, dir_ + "/scratch");
    }

    static inline std::string dir_;
    static inline pid_t daemon_ = -1;
};

TEST_F(DaemonTest, ServiceTableWrapsALongExecLine) {
    auto o = Tavo({"service", "list", "echo"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string exec = "/bin/sh " + dir_ + "/echo.sh --with a long argument list";
    EXPECT_NE(o.out.find("| SERVICE NAME |"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("| echo         | stopped |"), std::string::npos) << o.out;
    // The exec text is longer than 30 characters, so its row takes two lines or more.
    std::size_t lines = 0;
    for (char c : o.out) lines += c == '\n';
    EXPECT_GE(lines, 6u) << o.out;
}

TEST_F(DaemonTest, RequestsAndAnswers) {
    auto o = Tavo({"get", "echo/x", "a=1"}, {{"TAVO_FORMAT", "json"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "{\"code\":200,\"result\":\"pong\"}\n");

    auto missing = Tavo({"get", "nosuch/x"});
    EXPECT_EQ(missing.status, 0) << missing.err;
    EXPECT_NE(missing.out.find("\"code\": 404"), std::string::npos) << missing.out;
}

TEST_F(DaemonTest, Profile) {
    auto set = Tavo({"profile", "theme", "dark"}, {{"TAVO_FORMAT", "json"}});
    EXPECT_EQ(set.status, 0) << set.err;
    auto get = Tavo({"profile", "theme"}, {{"TAVO_FORMAT", "json"}});
    EXPECT_EQ(get.status, 0);
    EXPECT_NE(get.out.find("dark"), std::string::npos) << get.out;
    auto del = Tavo({"profile", "-d", "theme"});
    EXPECT_EQ(del.status, 0);
}

TEST_F(DaemonTest, SubscriptionPiecesAndTimeLimit) {
    // The subscriber runs until its time limit; events are fired until one
    // reaches it.
    Outcome sub;
    std::string scratch = dir_ + "/sub";
    std::filesystem::create_directories(scratch);
    std::thread t([&] {
        sub = tavo::e2e::Run(TAVO_BIN, {"subscribe", "echo/events"},
                             {{"TAVO_DIR", dir_}, {"TAVO_TIMEOUT", "2"}, {"TAVO_FORMAT", "json"}},
                             scratch);
    });
    for (int i = 0; i < 40 && Slurp(scratch + "/stdout").empty(); ++i) {
        Tavo({"post", "echo/fire"});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    t.join();
    EXPECT_EQ(sub.status, 0) << sub.err;
    ASSERT_FALSE(sub.out.empty());
    // The event line is longer than 4096 bytes: it arrives as pieces.
    auto first = sub.out.substr(0, sub.out.find('\n'));
    EXPECT_EQ(first.size(), 4096u);
}

// Regression: the stream reader used to wait for a full 4 KiB buffer, so small
// events sat in tavo until enough had piled up. Each must leave tavo, through
// a pipe, right after it is published.
TEST_F(DaemonTest, SmallEventsReachAPipedSubscriberOneByOne) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string env_dir = "TAVO_DIR=" + dir_, env_fmt = "TAVO_FORMAT=json",
                env_to = "TAVO_TIMEOUT=60";
    std::vector<char*> envp = {env_dir.data(), env_fmt.data(), env_to.data(), nullptr};
    std::string bin = TAVO_BIN, cmd = "subscribe", uri = "echo/ticks";
    char* argv[] = {bin.data(), cmd.data(), uri.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);

    // Reads one line from the pipe, waiting at most `limit` for it.
    std::string pending;
    auto next_line = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };

    // The subscription is in place once a published event comes through.
    std::optional<std::string> first;
    for (int i = 0; i < 50 && !first; ++i) {
        Tavo({"post", "echo/tick"});
        first = next_line(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(first) << "no event reached the subscriber";
    for (int i = 0; i < 3; ++i) {
        // Events still in flight from the start-up loop may come first.
        while (auto stale = next_line(std::chrono::milliseconds(300))) {
        }
        Tavo({"post", "echo/tick"});
        auto line = next_line(std::chrono::seconds(5));
        ASSERT_TRUE(line) << "event " << i << " did not arrive on its own";
        EXPECT_NE(line->find("\"uri\":\"echo/ticks\""), std::string::npos) << *line;
    }
    ::kill(pid, SIGTERM);
    int ws;
    waitpid(pid, &ws, 0);
    ::close(out[0]);
}

}  // namespace
}  // namespace tavo::e2e
