// The tavo binary against the real tavod on a private TAVO_DIR: the daemon
// listens only on its unix socket there, and one small shell service answers
// requests and sends events.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tavo/e2e/run.h"

namespace tavo::e2e {
namespace {

// Answers every request with its id; a POST to echo/fire first sends one event
// of 10000 bytes of data to the subscribers of echo/events.
const char kService[] = R"(#!/bin/sh
big=$(head -c 10000 /dev/zero | tr '\0' 'e')
while IFS= read -r line <&3; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  case "$line" in
    *'"uri":"echo/fire"'*) printf '{"method":"event","uri":"echo/events","data":"%s"}\n' "$big" >&4 ;;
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
        std::ofstream(dir_ + "/tavo.conf") << "remotes:\n  local:\n    addr: unix:" << dir_ << "/tavo.sock\n";
        std::ofstream(dir_ + "/echo.sh") << kService;
        ::chmod((dir_ + "/echo.sh").c_str(), 0755);
        std::ofstream(dir_ + "/services/echo.service")
            << "[Service]\nName = echo\nExecStart = /bin/sh " << dir_ << "/echo.sh --with a long argument list\n";
        // A 2048-bit server pair made up front spares the daemon a 4096-bit one.
        std::filesystem::create_directories(dir_ + "/keys");
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /O=tavo -keyout " + dir_ +
                     "/keys/server.key -out " + dir_ + "/keys/server.crt 2>/dev/null")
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

    static Outcome Tavo(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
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
                             {{"TAVO_DIR", dir_}, {"TAVO_TIMEOUT", "2"}, {"TAVO_FORMAT", "json"}}, scratch);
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

}  // namespace
}  // namespace tavo::e2e
