// The tavo binary against a fake daemon on a private unix socket: exact
// outputs, requests and exit statuses of every command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "tavo/e2e/run.h"

namespace tavo::e2e {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using unix_sock = asio::local::stream_protocol;

// One recorded request. content_type is the Content-Type header, or empty when the request has
// none.
struct Req {
    std::string method, target, body, content_type;
};
// raw is written to the client byte for byte, so it must be a complete or deliberately unfinished
// HTTP response.
struct Answer {
    std::string raw;
    bool hold = false;  // keep the stream open until the client leaves
};

// The reason phrase is always "X" whatever the status. Plain("ok", 404) gives "HTTP/1.1 404
// X\r\nContent-Length: 2\r\n\r\nok".
std::string Plain(std::string_view body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}
// Each piece is prefixed by its size in hex, so a 5000-byte piece gets "1388\r\n". An empty piece
// would write "0\r\n\r\n" and end the body early. With end false the terminating chunk is left
// out, so the body never finishes.
std::string Chunked(const std::vector<std::string>& chunks, bool end = true) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char len[32];
    for (const auto& c : chunks) {
        snprintf(len, sizeof len, "%zx\r\n", c.size());
        out += len + c + "\r\n";
    }
    if (end) out += "0\r\n\r\n";
    return out;
}

// Serves one connection at a time on its own thread, records each parsed request, then writes the
// handler's answer.
class FakeDaemon {
  public:
    using Handler = std::function<Answer(const Req&)>;
    // The acceptor is bound before the thread starts, so the socket file exists once the
    // constructor returns and a client started right afterwards can connect.
    FakeDaemon(std::string path, Handler h) : path_(std::move(path)), handler_(std::move(h)) {
        acc_.emplace(ioc_, unix_sock::endpoint(path_));
        thread_ = std::thread([this] { Loop(); });
    }
    // accept blocks, so setting stop_ alone would not end the loop. The throwaway connection wakes
    // accept, Loop sees stop_ and returns, and only then are the thread joined and the socket file
    // removed.
    ~FakeDaemon() {
        stop_ = true;
        asio::io_context io;
        unix_sock::socket s(io);
        boost::system::error_code ec;
        s.connect(unix_sock::endpoint(path_), ec);
        thread_.join();
        ::unlink(path_.c_str());
    }
    // Returns a copy taken under the mutex, because the loop thread may append while the test
    // reads.
    std::vector<Req> Requests() {
        std::lock_guard g(mu_);
        return seen_;
    }

  private:
    // Each connection carries exactly one request and is closed when s leaves scope at the end of
    // the iteration. A request that fails to parse is neither recorded nor answered.
    void Loop() {
        while (!stop_) {
            unix_sock::socket s(ioc_);
            boost::system::error_code ec;
            acc_->accept(s, ec);
            if (ec || stop_) return;
            boost::beast::flat_buffer buf;
            http::request<http::string_body> hr;
            http::read(s, buf, hr, ec);
            if (ec) continue;
            Req r{std::string(hr.method_string()), std::string(hr.target()), hr.body(),
                  std::string(hr[http::field::content_type])};
            {
                std::lock_guard g(mu_);
                seen_.push_back(r);
            }
            // The request is recorded before the handler runs, so it is counted even if the client
            // leaves before reading the answer.
            Answer a = handler_(r);
            asio::write(s, asio::buffer(a.raw), ec);
            // A held answer keeps the connection open until the client closes it or a read fails,
            // which is how an endless stream is simulated.
            if (a.hold) {
                char b[64];
                while (!ec) s.read_some(asio::buffer(b), ec);
            }
        }
    }

    std::string path_;
    Handler handler_;
    asio::io_context ioc_;
    std::optional<unix_sock::acceptor> acc_;
    // Atomic because the destructor writes it on the test thread while Loop reads it on its own
    // thread.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Req> seen_;
    std::thread thread_;
};

// The commands are listed alphabetically, matching the map order of the command table.
const char kHelp[] =
    "Usage: tavo [subcommand] [options]\nAvailable commands:\n\n"
    "\tdelete     - DELETE method to URI\n"
    "\tgenkey     - Generate user key pair\n"
    "\tget        - GET method to URI\n"
    "\thelp       - Presents details on how to use.\n"
    "\tmonitor    - Show the messages passing through the bus\n"
    "\tpost       - POST method to URI\n"
    "\tprofile    - Profile\n"
    "\tput        - PUT method to URI\n"
    "\tservice    - service management\n"
    "\tsubscribe  - SUBSCRIBE method to URI\n"
    "\tversion    - Prints the version number\n"
    "\nEnvironment:\n"
    "\tTAVO_DEBUG      - print debug message\n"
    "\tTAVO_FORMAT     - one of \"indent-json\" or \"json\"\n"
    "\tTAVO_TIMEOUT    - request timeout in second\n"
    "\tTAVO_DIR        - \n"
    "\n";

const char kGetUsage[] = "GET method to URI\n\n  tavo get {URI} {JSON Object}\n";
// Ends in one newline; the "-h" case cuts it with sizeof - 2 (one for the NUL, one for the
// newline) because the usage printer trims the text.
const char kProfileUsage[] =
    "Profile\n\ntavo profile [-r] {key}       Get key(s)\ntavo profile {key} {value}    Add or "
    "modify the key\n"
    "tavo profile -d {key}         Delete the key\n";
const char kServiceUsage[] =
    "service management\n\n  tavo service list\n  tavo service reload\n  tavo service stop [URI]\n";

// Each test gets a fresh directory holding a config whose remote "local" points at d.sock, plus a
// scratch working directory for the binary.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/tavo-cli-XXXXXX";
        dir_ = mkdtemp(tmpl);
        sock_ = dir_ + "/d.sock";
        std::ofstream(dir_ + "/tavo.conf")
            << "remotes:\n  local:\n    addr: unix:" << sock_ << "\n";
        std::filesystem::create_directory(dir_ + "/scratch");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // emplace never overwrites, so TAVO_DIR and the three markers are added only when the caller
    // did not set those keys. "\x01" is the value the format cases below call unset.
    Outcome Tavo(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        env.emplace("TAVO_DIR", dir_);
        for (const char* k : {"TAVO_FORMAT", "TAVO_TIMEOUT", "TAVO_DEBUG"}) env.emplace(k, "\x01");
        return tavo::e2e::Run(TAVO_BIN, args, env, dir_ + "/scratch");
    }

    std::string dir_, sock_;
};

// ---------------------------------------------------------------- entry

TEST_F(CliTest, HelpForms) {
    // The empty list passes only the program name, which Main turns into help.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
        auto o = Tavo(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, kHelp);
        EXPECT_EQ(o.err, "");
    }
}

// Each case lists the arguments, the status and the exact stdout and stderr.
TEST_F(CliTest, Table) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, "0.1\n", ""},
        {{"version"}, 0, "0.1\n", ""},
        {{"version", "extra"},
         1,
         "",
         "error: wrong number of subcommand arguments\nPrints the version number\n"},
        {{"-h", "get"}, 1, kHelp, "error: unknown command: -h\n"},
        {{"nosuch"}, 1, kHelp, "error: unknown command: nosuch\n"},
        {{"help", "get", "nosuch"},
         0,
         "",
         std::string(kGetUsage) + "error: unknown command: nosuch\n"},
        {{"get"}, 1, "", std::string("error: wrong number of subcommand arguments\n") + kGetUsage},
        {{"subscribe"},
         1,
         "",
         "error: wrong number of subcommand arguments\nSUBSCRIBE method to URI\n\n  tavo subscribe "
         "{URI} {JSON "
         "Object}\n"},
        {{"get", "--bogus", "uri"}, 2, "", "error: flag provided but not defined: --bogus\n"},
        {{"genkey", "-x"}, 2, "", "error: flag provided but not defined: -x\n"},
        {{"profile", "--=x"}, 2, "", "error: empty flag in argument \"--=x\"\n"},
        {{"profile", "--delete=maybe", "k"},
         2,
         "",
         "error: invalid value \"maybe\" for flag --delete: strconv.ParseBool: parsing \"maybe\": "
         "invalid syntax\n"},
        {{"profile", "-h"},
         2,
         "",
         std::string("Usage: ") + std::string(kProfileUsage).substr(0, sizeof(kProfileUsage) - 2) +
             "\n\nOptions:\n\n    -d, --delete  (= false)\n        delete key\n    -r, --recursive "
             " (= false)\n"
             "        Recursively list key\n"},
        {{"get", "--help"},
         2,
         "",
         "Usage: GET method to URI\n\n  tavo get {URI} {JSON Object}\n\nOptions:\n\n"},
        {{"genkey"}, 0, "usage: Generate user key pair\n\ntavo genkey [-f] {username}\n", ""},
        {{"genkey", "a", "b"},
         0,
         "usage: Generate user key pair\n\ntavo genkey [-f] {username}\n",
         ""},
        {{"profile"}, 0, std::string("usage: ") + kProfileUsage, ""},
    };
    // shown joins the arguments so a failing expectation names its case.
    for (const auto& c : cases) {
        auto o = Tavo(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.status, c.status) << shown;
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
    }
}

// The expected text holds the program path as argument 0, which shows that the debug line prints
// the whole argument list.
TEST_F(CliTest, DebugLineCarriesTheSourceFile) {
    auto o = Tavo({"version"}, {{"TAVO_DEBUG", "1"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("Run command version for [" TAVO_BIN " version]"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("source_file="), std::string::npos) << o.err;
}

// ---------------------------------------------------------------- requests

TEST_F(CliTest, MessageCommandsSendTheirBodyAndPrintTheAnswer) {
    // Every request gets the same answer, so the cases differ only in what they send.
    FakeDaemon d(sock_, [](const Req&) {
        return Answer{Plain("{\"code\":200,\"result\":{\"a\":[1,{}]}}")};
    });
    // The default output re-indents by two spaces and ends in a newline.
    const std::string indented =
        "{\n  \"code\": 200,\n  \"result\": {\n    \"a\": [\n      1,\n      {}\n    ]\n  }\n}\n";
    struct Case {
        std::vector<std::string> args;
        std::string body;
    } cases[] = {
        {{"get", "svc/x"}, "{\"data\":null,\"method\":\"get\",\"uri\":\"svc/x\"}\n"},
        {{"get", "svc/x", "a=1"},
         "{\"data\":{\"a\":\"1\"},\"method\":\"get\",\"uri\":\"svc/x\"}\n"},
        {{"post", "svc/x", "[1,2]"}, "{\"data\":[1,2],\"method\":\"post\",\"uri\":\"svc/x\"}\n"},
        {{"put", "svc/x", "not", "json"},
         "{\"data\":{\"json\":\"\",\"not\":\"\"},\"method\":\"put\",\"uri\":\"svc/x\"}\n"},
        {{"delete", "svc/x", "{\"k\":", "\"<v>\"}"},
         "{\"data\":{\"k\":\"\\u003cv\\u003e\"},\"method\":\"delete\",\"uri\":\"svc/x\"}\n"},
        {{"genkey", "-f", "operator"},
         "{\"force\":true,\"method\":\"post\",\"user\":\"operator\"}\n"},
        {{"genkey", "operator"}, "{\"force\":false,\"method\":\"post\",\"user\":\"operator\"}\n"},
    };
    for (const auto& c : cases) {
        auto o = Tavo(c.args);
        EXPECT_EQ(o.status, 0) << c.args[0] << o.err;
        EXPECT_EQ(o.out, indented);
        auto seen = d.Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().body, c.body);
        EXPECT_EQ(seen.back().method, "GET" == c.args[0] ? "GET" : seen.back().method);
        // genkey posts to /certificates; the message commands all use "/" and carry the URI in the
        // body.
        EXPECT_EQ(seen.back().target, c.args[0] == "genkey" ? "/certificates" : "/");
        EXPECT_EQ(seen.back().content_type, "application/json");
    }
    // Seven cases give exactly seven requests; genkey's request goes out as POST.
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_EQ(seen[5].method, "POST");
}

TEST_F(CliTest, OutputFormatFollowsTavoFormat) {
    const std::string err404 =
        "{\"code\":404,\"errorCode\":0,\"errorMsg\":\"No such service\"}\n\n";
    // The target is always "/", so the handler picks the answer by looking for the URI inside the
    // body.
    FakeDaemon d(sock_, [&](const Req& r) {
        if (r.body.find("svc/missing") != std::string::npos) return Answer{Plain(err404, 404)};
        return Answer{Plain("{\"code\":200,\"result\":1}")};
    });
    struct Case {
        std::string format;  // "\x01": unset
        std::string uri, out;
    } cases[] = {
        {"\x01", "svc/x", "{\n  \"code\": 200,\n  \"result\": 1\n}\n"},
        {"json", "svc/x", "{\"code\":200,\"result\":1}\n"},
        {"indent-json", "svc/x", "{\"code\":200,\"result\":1}\n"},
        {"\x01", "svc/missing",
         "{\n  \"code\": 404,\n  \"errorCode\": 0,\n  \"errorMsg\": \"No such service\"\n}\n\n"},
        {"json", "svc/missing", err404},
    };
    for (const auto& c : cases) {
        auto o = Tavo({"get", c.uri}, {{"TAVO_FORMAT", c.format}});
        EXPECT_EQ(o.status, 0);  // an error answer is printed, not failed
        EXPECT_EQ(o.out, c.out) << c.format << " " << c.uri;
    }
}

TEST_F(CliTest, FailedExchangesExitOne) {
    // No daemon listens on the socket.
    for (auto args : std::vector<std::vector<std::string>>{{"get", "svc/x"},
                                                           {"subscribe", "svc/x"},
                                                           {"genkey", "u"},
                                                           {"profile", "k"},
                                                           {"service"}}) {
        // With nothing listening, every command reports the failed exchange on stderr and exits 1
        // with empty stdout.
        auto o = Tavo(args);
        EXPECT_EQ(o.status, 1) << args[0];
        EXPECT_EQ(o.out, "") << args[0];
        EXPECT_NE(o.err.find("Invalid JSON data:"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("\nerror: "), std::string::npos) << o.err;
    }
    {
        FakeDaemon d(sock_, [](const Req&) { return Answer{Plain("404 page not found\n", 404)}; });
        auto o = Tavo({"get", "svc/x"});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("Invalid JSON data:"), std::string::npos) << o.err;
    }
    // Once the config lacks "local", the lookup of that remote fails before any connection is
    // attempted.
    std::ofstream(dir_ + "/tavo.conf") << "remotes:\n  other:\n    addr: unix:/x\n";
    auto o = Tavo({"get", "svc/x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "error: unknown remote name: \"local\"\n");
}

// ---------------------------------------------------------------- subscribe

TEST_F(CliTest, SubscribePrintsEachLineAndEndsOnAnEmptyOne) {
    // 10000 bytes of 'e' are split over two chunks and come out as lines of 4096, 4096 and 1808
    // bytes (4096 + 4096 + 1808 = 10000). The empty-line chunk ends the command, so the final
    // event never prints.
    std::string big(10000, 'e');
    FakeDaemon d(sock_, [&](const Req&) {
        return Answer{Chunked({"{\"event\":\"a\"}\n", big.substr(0, 5000), big.substr(5000) + "\n",
                               "\n", "{\"never\":1}\n"})};
    });
    // Words after the URI are accepted, yet the body carries only the method and the URI.
    auto o = Tavo({"subscribe", "svc/events", "extra", "words"}, {{"TAVO_FORMAT", "json"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"event\":\"a\"}\n" + std::string(4096, 'e') + "\n" +
                         std::string(4096, 'e') + "\n" + std::string(1808, 'e') + "\n");
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "{\"method\":\"subscribe\",\"uri\":\"svc/events\"}\n");

    // Indented by default: a piece that is not JSON prints as an empty line.
    auto i = Tavo({"subscribe", "svc/events"});
    // The three non-JSON pieces each print as an empty line after the indented event.
    EXPECT_EQ(i.out, "{\n  \"event\": \"a\"\n}\n\n\n\n");
}

TEST_F(CliTest, TimeLimitEndsASubscription) {
    // The chunked body never ends and the connection is held, so only the one-second limit stops
    // the command.
    FakeDaemon d(sock_, [](const Req&) { return Answer{Chunked({"{\"e\":1}\n"}, false), true}; });
    auto o = Tavo({"subscribe", "svc/events"}, {{"TAVO_TIMEOUT", "1"}, {"TAVO_FORMAT", "json"}});
    EXPECT_EQ(o.status, 0);
    // The command ends; the event is printed unless the limit passed first.
    EXPECT_TRUE(o.out == "{\"e\":1}\n" || o.out.empty()) << o.out;
}

// Regression: an empty line after a few small events ends the command at
// once, not when the time limit runs out.
TEST_F(CliTest, EmptyLineAfterSmallEventsEndsAtOnce) {
    // The stream stays open after the empty line, so a quick exit shows the empty line itself
    // ended the command.
    FakeDaemon d(sock_, [](const Req&) {
        return Answer{Chunked({"{\"e\":1}\n", "{\"e\":2}\n", "\n"}, false), true};
    });
    auto start = std::chrono::steady_clock::now();
    auto o = Tavo({"subscribe", "svc/events"}, {{"TAVO_TIMEOUT", "30"}, {"TAVO_FORMAT", "json"}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "{\"e\":1}\n{\"e\":2}\n");
    // A 30-second limit against a 15-second bound keeps a timeout from passing as the empty-line
    // exit.
    EXPECT_LT(took, std::chrono::seconds(15)) << "ended by the time limit, not by the empty line";
}

// ---------------------------------------------------------------- monitor

TEST_F(CliTest, MonitorShowsReadableLinesOrTheRawOnes) {
    const std::string request =
        R"({"bytes":80,"id":7,"kind":"request","method":"POST","service":"svc","time":"2026-12-15T13:11:08.123456Z","uri":"svc/x","user":"admin"})";
    const std::string answer =
        R"({"bytes":60,"id":7,"kind":"answer","latency_us":840,"method":"POST","service":"svc","status":200,"time":"2026-12-15T13:11:08.124000Z","uri":"svc/x","user":"admin"})";
    FakeDaemon d(sock_, [&](const Req&) {
        return Answer{Chunked({request + "\n", answer + "\n"})};
    });
    // TZ=UTC makes the times print as in the records; latency_us 840 shows as 0.84ms, and only the
    // answer line gets a status and a latency.
    auto o = Tavo({"monitor", "svc/"}, {{"TZ", "UTC"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "13:11:08.123  request    admin     POST       svc/x\n"
              "13:11:08.124  answer     admin     POST       svc/x  200  0.84ms\n");
    // Without a prefix the request body is empty, and the json format prints each record
    // unchanged.
    auto raw = Tavo({"monitor"}, {{"TAVO_FORMAT", "json"}});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, request + "\n" + answer + "\n");
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/monitor");
    EXPECT_EQ(seen[0].body, "{\"prefix\":\"svc/\"}\n");
    EXPECT_EQ(seen[1].body, "");

    EXPECT_EQ(Tavo({"monitor", "a", "b"}).status, 1);  // one prefix at most
}

// ---------------------------------------------------------------- profile

TEST_F(CliTest, Profile) {
    // While false, a PUT gets a 404, and the command follows it with a POST that creates the key.
    bool exists = false;
    FakeDaemon d(sock_, [&](const Req& r) {
        if (r.method == "PUT" && !exists)
            return Answer{Plain("{\"code\":404,\"errorCode\":0,\"errorMsg\":\"nf\"}\n\n", 404)};
        if (r.method == "GET" && r.target.starts_with("/profile/bad"))
            return Answer{Plain("{\"code\":500}")};
        return Answer{Plain("{\"code\":200,\"result\":{}}")};
    });
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> requests;  // method target body
        std::string out;
    } cases[] = {
        {{"profile", "theme"},
         {"GET /profile/theme?recursive=0 {}\n"},
         "{\n  \"code\": 200,\n  \"result\": {}\n}\n"},
        {{"profile", "-r", "ui/"},
         {"GET /profile/ui/?recursive=1 {}\n"},
         "{\n  \"code\": 200,\n  \"result\": {}\n}\n"},
        {{"profile", "-r", "ui/", "dark"},
         {"GET /profile/ui/?recursive=1 {}\n"},
         "{\n  \"code\": 200,\n  \"result\": {}\n}\n"},
        {{"profile", "theme", "dark"},
         {"PUT /profile/theme dark", "POST /profile/theme dark"},
         "{\n  \"code\": 200,\n  \"result\": {}\n}\n"},
        {{"profile", "-d", "theme", "extra"},
         {"DELETE /profile/theme {}\n"},
         "{\n  \"code\": 200,\n  \"result\": {}\n}\n"},
        {{"profile", "bad"}, {"GET /profile/bad?recursive=0 {}\n"}, ""},
    };
    // before marks how many requests earlier cases made, so each case compares only its own.
    std::size_t before = 0;
    for (const auto& c : cases) {
        auto o = Tavo(c.args);
        EXPECT_EQ(o.status, 0) << c.args[1];
        EXPECT_EQ(o.out, c.out) << c.args[1];
        auto seen = d.Requests();
        std::vector<std::string> got;
        for (std::size_t k = before; k < seen.size(); ++k)
            got.push_back(seen[k].method + " " + seen[k].target + " " + seen[k].body);
        before = seen.size();
        EXPECT_EQ(got, c.requests) << c.args[1];
    }
    auto bad = Tavo({"profile", "bad"});
    EXPECT_NE(bad.err.find("Wrong data:{\\\"code\\\":500}"), std::string::npos) << bad.err;

    // The PUT now succeeds, so no POST follows it.
    exists = true;
    auto o = Tavo({"profile", "theme", "light"});
    EXPECT_EQ(o.status, 0);
    auto seen = d.Requests();
    EXPECT_EQ(seen.back().method, "PUT");  // an existing key needs no POST
}

// ---------------------------------------------------------------- service

TEST_F(CliTest, Service) {
    // echo's exec contains spaces and is wrapped onto a second row; rows are sorted by name, so
    // echo precedes web.
    const std::string list =
        "{\"code\":200,\"result\":{\"web\":{\"state\":\"running\",\"config\":{\"exec\":\"/usr/bin/"
        "web\"}},"
        "\"echo\":{\"state\":\"stopped\",\"config\":{\"exec\":\"/usr/lib/tavo/echo-service --port "
        "80 -v\",\"x\":1}}}}";
    FakeDaemon d(sock_, [&](const Req& r) {
        if (r.method == "GET" && r.target == "/services") return Answer{Plain(list)};
        return Answer{Plain("{\"code\":200,\"result\":null}")};
    });
    // Each column is its longest cell plus one space of padding on each side:
    // "/usr/lib/tavo/echo-service" is 26 characters, hence 28 dashes.
    const std::string full =
        "+--------------+---------+----------------------------+\n"
        "| SERVICE NAME |  STATE  |            EXEC            |\n"
        "+--------------+---------+----------------------------+\n"
        "| echo         | stopped | /usr/lib/tavo/echo-service |\n"
        "|              |         | --port 80 -v               |\n"
        "| web          | running | /usr/bin/web               |\n"
        "+--------------+---------+----------------------------+\n";
    const std::string web =
        "+--------------+---------+--------------+\n"
        "| SERVICE NAME |  STATE  |     EXEC     |\n"
        "+--------------+---------+--------------+\n"
        "| web          | running | /usr/bin/web |\n"
        "+--------------+---------+--------------+\n";
    // With no rows the header alone sets the widths, and the two rules print back to back.
    const std::string empty =
        "+--------------+-------+------+\n"
        "| SERVICE NAME | STATE | EXEC |\n"
        "+--------------+-------+------+\n"
        "+--------------+-------+------+\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> requests;
    } cases[] = {
        {{"service"}, full, {"GET /services"}},
        {{"service", "list"}, full, {"GET /services"}},
        {{"service", "list", "web"}, web, {"GET /services"}},
        {{"service", "list", "nosuch"}, empty, {"GET /services"}},
        {{"service", "stop", "web"}, web, {"PUT /services/web/stop", "GET /services"}},
        {{"service", "reload", "x"}, full, {"PUT /services", "GET /services"}},
        {{"service", "stop"}, std::string("usage: ") + kServiceUsage, {}},
        {{"service", "restart"}, std::string("usage: ") + kServiceUsage, {}},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        auto o = Tavo(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.status, 0) << shown;
        EXPECT_EQ(o.out, c.out) << shown;
        auto seen = d.Requests();
        std::vector<std::string> got;
        for (std::size_t k = before; k < seen.size(); ++k) {
            got.push_back(seen[k].method + " " + seen[k].target);
            // No service request carries a body.
            EXPECT_EQ(seen[k].body, "") << shown;
        }
        before = seen.size();
        EXPECT_EQ(got, c.requests) << shown;
    }
}

}  // namespace
}  // namespace tavo::e2e
