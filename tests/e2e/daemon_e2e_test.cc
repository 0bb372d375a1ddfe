// The daemon's front as a client sees it: entry, answers, trust, socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(TavodEntry, HelpVersionAndErrors) {
    // Compared byte for byte with stdout, tabs and blank lines included.
    const std::string help =
        "Usage: tavod [subcommand] [options]\nAvailable commands:\n\n"
        "\thelp       - Presents details on how to use.\n"
        "\tserve      - Run tavod daemon (default subcommand)\n"
        "\tversion    - Prints the version number\n\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"help"}, 0, help, ""},
        {{"--version"}, 0, "0.1\n", ""},
        {{"version"}, 0, "0.1\n", ""},
        {{"version", "x"},
         1,
         "",
         "error: wrong number of subcommand arguments\nPrints the version number\n"},
        {{"frob"}, 1, help, "error: unknown command: frob\n"},
        {{"help", "frob"}, 0, "", "error: unknown command: frob\n"},
        {{"help", "version"}, 0, "", "Prints the version number\n"},
        {{"serve", "--help"},
         2,
         "",
         "Usage: Run tavod daemon (default subcommand)\n\nOptions:\n\n    --tcp (= \"\")\n"
         "        TCP address <addr:port> to listen on in addition to the unix socket.\n"},
        {{"-h", "x"}, 2, "", ""},  // two arguments: not rewritten, serve sees -h
        {{"serve", "--bogus"}, 2, "", "error: flag provided but not defined: --bogus\n"},
    };
    // Every run points TAVO_DIR at a directory that does not exist. "frob" alone prints the help
    // with status 1, while "help frob" prints only the error with status 0.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kTavod};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto o = RunCmd(argv, {"TAVO_DIR=/nonexistent-e2e"});
        std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(o.status, c.status) << name;
        EXPECT_EQ(o.out, c.out) << name;
        // stderr is left unchecked for cases that start with "-h" and expect no error text; every
        // other case compares it in full.
        if (!c.err.empty() || c.args[0] != "-h") {
            if (c.args[0] == "-h")
                EXPECT_NE(o.err.find("Usage: Run tavod daemon"), std::string::npos);
            else
                EXPECT_EQ(o.err, c.err) << name;
        }
    }
}

TEST(TavodEntry, UnreadableConfigFailsServe) {
    std::string dir = MakeTempDir();
    mkdir((dir + "/tavo.conf").c_str(), 0755);  // a directory cannot be read as a file
    // serve is run with and without --tcp; both must exit 1 with the config error at the very
    // start of stderr.
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--tcp", "1"}}) {
        std::vector<std::string> argv = {kTavod, "serve"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto o = RunCmd(argv, {"TAVO_DIR=" + dir});
        EXPECT_EQ(o.status, 1);
        // rfind at position 0 returning 0 is a starts-with test.
        EXPECT_EQ(o.err.rfind("error: cannot read config file: ", 0), 0u) << o.err;
    }
    RunCmd({"rm", "-rf", dir});
}

class Front : public ::testing::Test {
  protected:
    // Each test gets its own daemon; the assertion stops the body if the daemon never logged that
    // it was ready.
    void SetUp() override { ASSERT_TRUE(d.Start()) << d.Log(); }
    Daemon d;
};

TEST_F(Front, AnswersAndWireForms) {
    struct Case {
        std::string method, path;
        int code;
        std::string body;
    } cases[] = {
        {"GET", "/nowhere", 404, "{\"code\":404,\"errorCode\":0,\"errorMsg\":\"not found\"}\n\n"},
        {"GET", "/certificates/", 404,
         "{\"code\":404,\"errorCode\":0,\"errorMsg\":\"not found\"}\n\n"},
        {"PATCH", "/services", 404,
         "{\"code\":404,\"errorCode\":0,\"errorMsg\":\"not found\"}\n\n"},
        {"DELETE", "/services", 501,
         "{\"code\":501,\"errorCode\":0,\"errorMsg\":\"not implemented\"}\n\n"},
        {"POST", "/services/x/stop", 501,
         "{\"code\":501,\"errorCode\":0,\"errorMsg\":\"not implemented\"}\n\n"},
        {"GET", "/services", 200, "{\"code\":200,\"result\":{}}"},
        {"PUT", "/services/nosuch/stop", 404,
         "{\"code\":404,\"errorCode\":0,\"errorMsg\":\"not found\"}\n\n"},
    };
    // Error bodies end in two newlines while the success body has none. PATCH on /services gives
    // 404, while DELETE on it and POST on a service action give 501.
    for (const auto& c : cases) {
        auto a = d.Unix(c.method, c.path);
        EXPECT_EQ(a.code, c.code) << c.method << " " << c.path;
        EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    }
    struct stat st {};
    ASSERT_EQ(stat(d.Sock().c_str(), &st), 0);
    // Socket mode 0700 and owner uid 0, so these expectations assume the tests run as root.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Front, TlsTrustIsByteEqualityWithTheTable) {
    std::string c = d.dir + "/keys/server.crt", k = d.dir + "/keys/server.key";
    // The daemon's own pair is admin over TLS and may list certificates.
    auto admin = d.Tls("GET", "/certificates", c, k);
    EXPECT_EQ(admin.code, 200);
    EXPECT_NE(admin.body.find("\"admin\":\""), std::string::npos) << admin.body;

    CopyTestPair(d.dir + "/other.crt", d.dir + "/other.key", "stranger");
    // A pair the table has never seen still gets an HTTP answer, so the connection is set up, but
    // the request is refused with 403 and the JSON error body.
    auto other = d.Tls("GET", "/services", d.dir + "/other.crt", d.dir + "/other.key");
    EXPECT_EQ(other.code, 403);
    EXPECT_EQ(other.body, "{\"code\":403,\"errorCode\":0,\"errorMsg\":\"not authorized\"}\n\n");
}

TEST_F(Front, PeerBoundToAPathIsNotTrusted) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un me{}, srv{};
    me.sun_family = srv.sun_family = AF_UNIX;
    std::string mine = d.dir + "/client.sock";
    strncpy(me.sun_path, mine.c_str(), sizeof me.sun_path - 1);
    strncpy(srv.sun_path, d.Sock().c_str(), sizeof srv.sun_path - 1);
    // Binding the client end to a path gives the daemon a named peer; the test expects such a peer
    // to get 403 on a plain request.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0);
    std::string req = "GET /services HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    // The raw reply must start with a 403 status line.
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
}

TEST_F(Front, OversizedRequestsGetAClearAnswer) {
    // A 9 MiB body must be answered 413; curl is run directly so -w prints the code alone while
    // the body is discarded.
    std::string big(9 * 1024 * 1024, 'x');
    std::string path = d.dir + "/big.json";
    WriteFile(path, big);
    auto o = RunCmd({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                     d.Sock(), "-X", "POST", "--data-binary", "@" + path, "http://tavo/"});
    EXPECT_EQ(o.out, "413");
    // A normal request afterwards shows the oversized one did not stop the daemon.
    auto ok = d.Unix("GET", "/services");  // the daemon goes on
    EXPECT_EQ(ok.code, 200);
}

TEST(TavodLifecycle, StaleSocketIsRemovedAndSigtermRemovesTheSocket) {
    Daemon d;
    // A socket file nobody listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, d.Sock().c_str(), sizeof sa.sun_path - 1);
    // Bound but never listening, then closed, so the file remains but refuses connections, which
    // Start must detect and delete.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
    ASSERT_TRUE(d.Start()) << d.Log();
    EXPECT_NE(d.Log().find("Detected old but dead unix socket, deleting it..."), std::string::npos);
    EXPECT_EQ(d.Unix("GET", "/services").code, 200);

    // A second daemon on the same directory finds the live one and gives up.
    auto second = RunCmd({kTavod, "serve"}, {"TAVO_DIR=" + d.dir}, 30);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("error: cannot listen on unix socket: "), std::string::npos)
        << second.err;
    EXPECT_EQ(d.Unix("GET", "/services").code, 200);  // the first one is untouched

    // Stop sends SIGTERM; after it the socket file is gone and the log reports shutdown.
    d.Stop();
    struct stat st {};
    EXPECT_NE(stat(d.Sock().c_str(), &st), 0);
    EXPECT_NE(d.Log().find("Services stopped"), std::string::npos);
}

TEST(TavodLifecycle, SigchldDoesNotStopTheDaemon) {
    Daemon d;
    ASSERT_TRUE(d.Start());
    // SIGCHLD is sent with no child having exited; 100 ms later the daemon still answers.
    kill(d.pid, SIGCHLD);
    usleep(100 * 1000);
    EXPECT_EQ(d.Unix("GET", "/services").code, 200);
}

}  // namespace
}  // namespace e2e
