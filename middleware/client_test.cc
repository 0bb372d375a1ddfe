/*
 * Tests the daemon client against an in-process fake daemon that serves one request per
 * connection, on a unix socket or over TLS on 127.0.0.1. Each fixture test gets a private TAVO_DIR
 * with the timeout and format variables cleared, builds a Client through NewClient, runs
 * exchanges, and then checks both the decoded Response and the requests the fake recorded as Seen
 * values. Table tests cover remote choice, timeout parsing, URL cleaning, OutputFormat and
 * ParseResponse. Later groups cover whole exchanges, subscriptions split into lines, and TLS
 * pinning with generated key pairs.
 */
#include "middleware/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "middleware/shared/cert.h"
#include "middleware/shared/keypair.h"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_sock = asio::local::stream_protocol;

// ---------------------------------------------------------------- fake daemon

struct Seen {
    // Header values are read with operator[], so an absent header is recorded as an empty string;
    // has_content_length tells apart a missing Content-Length from a zero one.
    std::string method, target, body, content_type, host;
    bool has_content_length = false;
    // Empty on the unix socket and whenever the client presented no certificate.
    std::string peer_der;  // the client certificate, over TLS
};

// What the fake daemon does with one request: the raw bytes of its answer, and
// whether it then keeps the connection open until the client goes away.
struct Answer {
    std::string raw;
    // With hold set, the fake keeps reading and discarding input until the client closes or fails.
    // This stands in for an endless stream or a daemon that never answers.
    bool hold = false;
};
using Handler = std::function<Answer(const http::request<http::string_body>&)>;

// Builds a complete answer whose reason phrase is always "X". For example, Plain("{}", 404) gives
// "HTTP/1.1 404 X\r\nContent-Length: 2\r\n\r\n{}".
std::string Plain(std::string_view body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Each chunk is framed as its hex length, CRLF, the data and CRLF. With end false the closing
// zero-length chunk is left off, so the body never completes.
std::string Chunked(const std::vector<std::string>& chunks, bool end = true) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char len[32];
    for (const auto& c : chunks) {
        // Chunk sizes must be hexadecimal: a 3000-byte piece is announced as "bb8".
        snprintf(len, sizeof len, "%zx\r\n", c.size());
        out += len + c + "\r\n";
    }
    if (end) out += "0\r\n\r\n";
    return out;
}

// Serves one connection at a time in a thread of its own, on a unix socket or
// with TLS on 127.0.0.1.
class FakeDaemon {
  public:
    // Unix socket at `path`.
    FakeDaemon(std::string path, Handler h) : handler_(std::move(h)), path_(std::move(path)) {
        ::unlink(path_.c_str());
        // The path was unlinked just before this line because binding a unix socket to an existing
        // file fails.
        unix_acc_.emplace(ioc_, unix_sock::endpoint(path_));
        // The thread starts only after the acceptor is listening, so a client may connect as soon
        // as the constructor returns.
        thread_ = std::thread([this] { Loop(); });
    }
    // TLS on 127.0.0.1 with the given pair; asks for a client certificate.
    FakeDaemon(const std::string& crt, const std::string& key, Handler h) : handler_(std::move(h)) {
        ctx_.emplace(ssl::context::tls_server);
        ctx_->use_certificate_chain_file(crt);
        ctx_->use_private_key_file(key, ssl::context::pem);
        // The server demands a client certificate but accepts any through the callback below. That
        // lets the presented certificate be recorded without a common authority.
        ctx_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        ctx_->set_verify_callback([](bool, ssl::verify_context&) { return true; });
        // Port 0 lets the system pick a free port, which Port() reads back.
        tcp_acc_.emplace(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        thread_ = std::thread([this] { Loop(); });
    }
    ~FakeDaemon() {
        // stop_ is set before the waking connection is made, so Loop returns on that accept
        // instead of serving it.
        stop_ = true;
        // Wake the blocking accept with one last connection.
        asio::io_context io;
        boost::system::error_code ec;
        if (unix_acc_) {
            unix_sock::socket s(io);
            // Failures land in ec and are ignored: if the loop has already ended, there is nothing
            // left to wake.
            s.connect(unix_sock::endpoint(path_), ec);
        } else {
            tcp::socket s(io);
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()), ec);
        }
        thread_.join();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Only meaningful for the TLS daemon, since it dereferences tcp_acc_.
    unsigned short Port() const { return tcp_acc_->local_endpoint().port(); }
    // Returns a copy under the lock, because the server thread appends while the test thread
    // reads.
    std::vector<Seen> Requests() {
        std::lock_guard g(mu_);
        return seen_;
    }

  private:
    // Reads exactly one request, records it, writes the handler's answer and optionally holds the
    // connection. The socket closes when Loop's stream goes out of scope. A second request
    // therefore has to arrive on a new connection.
    template <class Stream>
    void Serve(Stream& s, std::string peer_der) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(s, buf, req, ec);
        // A request that cannot be read is dropped without being recorded.
        if (ec) return;
        Seen seen{std::string(req.method_string()),
                  std::string(req.target()),
                  req.body(),
                  std::string(req[http::field::content_type]),
                  std::string(req[http::field::host]),
                  req.find(http::field::content_length) != req.end(),
                  std::move(peer_der)};
        {
            std::lock_guard g(mu_);
            // The request is recorded before the answer is written, so the test sees it even if
            // writing fails.
            seen_.push_back(seen);
        }
        Answer a = handler_(req);
        asio::write(s, asio::buffer(a.raw), ec);
        if (a.hold) {
            char b[64];
            while (!ec) s.read_some(asio::buffer(b), ec);
        }
    }

    // Connections are served strictly one after another. A held connection blocks the next accept
    // until the client lets go of it.
    void Loop() {
        while (!stop_) {
            boost::system::error_code ec;
            if (unix_acc_) {
                unix_sock::socket s(ioc_);
                unix_acc_->accept(s, ec);
                // An accept error ends the thread. After stop_, the waking connection is closed
                // unserved.
                if (ec || stop_) return;
                Serve(s, "");
            } else {
                tcp::socket sock(ioc_);
                tcp_acc_->accept(sock, ec);
                if (ec || stop_) return;
                ssl::stream<tcp::socket> s(std::move(sock), *ctx_);
                s.handshake(ssl::stream_base::server, ec);
                // A failed handshake, for example when the client rejects the server's
                // certificate, skips the connection unrecorded. The TLS tests rely on this when
                // they expect no requests.
                if (ec) continue;
                std::string der;
                // The get1 call takes a reference that X509_free releases. The first i2d_X509 call
                // only measures the size, and the second writes the DER while advancing p.
                if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
                    int n = i2d_X509(peer, nullptr);
                    der.resize(static_cast<std::size_t>(n));
                    auto* p = reinterpret_cast<unsigned char*>(der.data());
                    i2d_X509(peer, &p);
                    X509_free(peer);
                }
                Serve(s, der);
            }
        }
    }

    Handler handler_;
    std::string path_;
    asio::io_context ioc_;
    std::optional<unix_sock::acceptor> unix_acc_;
    std::optional<tcp::acceptor> tcp_acc_;
    std::optional<ssl::context> ctx_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// A private TAVO_DIR per test, with TAVO_TIMEOUT and TAVO_FORMAT cleared.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavo-client-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, and the directory name is copied into dir_
        // before tmpl goes out of scope.
        dir_ = mkdtemp(tmpl);
        setenv("TAVO_DIR", dir_.c_str(), 1);
        unsetenv("TAVO_TIMEOUT");
        unsetenv("TAVO_FORMAT");
        ResetConfigForTest();
        sock_ = dir_ + "/tavo.sock";
    }
    void TearDown() override {
        unsetenv("TAVO_DIR");
        unsetenv("TAVO_TIMEOUT");
        ResetConfigForTest();
        std::filesystem::remove_all(dir_);
    }
    // Maps the default remote name "local" to the socket inside this test's directory.
    Config UnixConfig() const { return Config{{{"local", RemoteConfig{"unix:" + sock_}}}, ""}; }
    Client UnixClient() const {
        auto c = NewClient(UnixConfig(), "");
        EXPECT_TRUE(c) << c.error().message;
        return *c;
    }

    std::string dir_, sock_;
};

// ---------------------------------------------------------------- NewClient

TEST_F(ClientTest, ChoosesTheRemote) {
    // "local" points at a path, while "other" is the bare prefix "unix:" with an empty path; the
    // empty name selects "local".
    Config cfg{{{"local", {"unix:/run/x.sock"}}, {"other", {"unix:"}}}, ""};
    auto c = NewClient(cfg, "");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->name, "");
    EXPECT_EQ(c->Remote.Addr, "unix:/run/x.sock");
    EXPECT_TRUE(c->http.is_unix);
    EXPECT_EQ(c->http.unix_path, "/run/x.sock");
    EXPECT_TRUE(c->baseURL.starts_with("http://"));
    EXPECT_EQ(c->certf, "");
    EXPECT_EQ(c->keyf, "");

    auto o = NewClient(cfg, "other");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->name, "other");
    EXPECT_TRUE(o->http.is_unix);
    EXPECT_EQ(o->http.unix_path, "");
    // An empty unix path still builds a client, and the failure only shows when dialing.
    auto r = o->Get("");  // "unix:" and nothing: the dial fails
    ASSERT_FALSE(r);

    auto bad = NewClient(cfg, "no\"such");
    ASSERT_FALSE(bad);
    // The unknown name is quoted with its inner quote escaped: no"such appears as "no\"such".
    EXPECT_EQ(bad.error().message, "unknown remote name: \"no\\\"such\"");

    auto nolocal = NewClient(Config{{{"x", {"unix:/a"}}}, ""}, "");
    ASSERT_FALSE(nolocal);
    // Without a "local" entry the empty name fails, and the message names "local".
    EXPECT_EQ(nolocal.error().message, "unknown remote name: \"local\"");
}

// Anything that does not start with the full "unix:" prefix is treated as host:port, even "unix"
// itself.
TEST_F(ClientTest, ShortOrColonlessAddressesAreTcpRemotes) {
    // No key pair exists in the private key directory, so a TCP remote fails
    // while building its TLS configuration, and a unix one does not.
    for (std::string addr : {"unix", "uni", "unix/run/x"}) {
        auto c = NewClient(Config{{{"local", {addr}}}, ""}, "");
        EXPECT_FALSE(c) << addr;
    }
}

// Only a whole decimal integer with an optional sign is taken. Trailing units, leading spaces and
// words fall back to 30. Zero and negative values are kept as given, and the header reads them as
// no limit.
TEST_F(ClientTest, TimeoutFromEnvironment) {
    struct Case {
        const char* value;  // null: unset
        long long seconds;
    } cases[] = {{nullptr, 30}, {"", 30},  {"abc", 30}, {"5s", 30}, {" 5", 30},
                 {"5", 5},      {"+7", 7}, {"0", 0},    {"-3", -3}, {"1", 1}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("TAVO_TIMEOUT", c.value, 1);
        else
            unsetenv("TAVO_TIMEOUT");
        auto cl = NewClient(UnixConfig(), "");
        ASSERT_TRUE(cl);
        EXPECT_EQ(cl->http.timeout.count(), c.seconds) << (c.value ? c.value : "(unset)");
    }
}

// The path is joined after "/" and cleaned. Repeated slashes, "." and ".." steps and the trailing
// slash are removed: "a//b/./c/../d/" becomes "/a/b/d". "/" alone yields "//", and before a query
// the slashes collapse to one that is kept.
TEST_F(ClientTest, UrlCleansThePath) {
    Client c = UnixClient();
    const std::string b = c.baseURL;
    struct Case {
        std::string path, want;
    } cases[] = {
        {"", b + "/"},
        {"services", b + "/services"},
        {"/", b + "//"},
        {"a//b/./c/../d/", b + "/a/b/d"},
        {"profile/ui/?recursive=1", b + "/profile/ui/?recursive=1"},
        {"profile/ui//?recursive=0", b + "/profile/ui/?recursive=0"},
        {"services/web/stop", b + "/services/web/stop"},
    };
    for (const auto& cs : cases) EXPECT_EQ(c.url(cs.path), cs.want) << cs.path;
}

// Any non-empty value turns indenting off, even the literal "indent-json".
TEST(OutputFormatTest, AnyTextMeansPlain) {
    struct Case {
        const char* value;
        std::string want;
    } cases[] = {{nullptr, "indent-json"},
                 {"", "indent-json"},
                 {"json", ""},
                 {"indent-json", ""},
                 {"x", ""}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("TAVO_FORMAT", c.value, 1);
        else
            unsetenv("TAVO_FORMAT");
        EXPECT_EQ(OutputFormat(), c.want) << (c.value ? c.value : "(unset)");
    }
    unsetenv("TAVO_FORMAT");
}

// ---------------------------------------------------------------- ParseResponse

TEST(ParseResponseTest, Table) {
    struct Case {
        std::string body;
        bool ok;
        std::int64_t code, error_code;
        std::string msg;
        Json result;
    } cases[] = {
        {R"({"code":200,"result":{"a":1}})", true, 200, 0, "", Json{{"a", 1}}},
        {"{\"code\":404,\"errorCode\":0,\"errorMsg\":\"not found\"}\n\n", true, 404, 0, "not found",
         nullptr},
        {R"({"Code":500,"ErrorCode":7,"errormsg":"x","extra":true})", true, 500, 7, "x", nullptr},
        {"{}", true, 0, 0, "", nullptr},
        {R"({"code":"200"})", false, 0, 0, "", nullptr},
        {"not json", false, 0, 0, "", nullptr},
        {"", false, 0, 0, "", nullptr},
        {"[1,2]", false, 0, 0, "", nullptr},
    };
    for (const auto& c : cases) {
        HttpResponse resp;
        resp.body() = c.body;
        auto r = ParseResponse(&resp);
        ASSERT_EQ(static_cast<bool>(r), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(r->Code, c.code) << c.body;
        EXPECT_EQ(r->ErrorCode, c.error_code) << c.body;
        EXPECT_EQ(r->ErrorMessage, c.msg) << c.body;
        EXPECT_EQ(r->Result, c.result) << c.body;
        EXPECT_EQ(r->Id, 0);
        EXPECT_EQ(r->Raw, c.body);
    }
    auto none = ParseResponse(nullptr);
    ASSERT_FALSE(none);
    // A null response is an error of its own rather than an empty decode.
    EXPECT_EQ(none.error().message, "no response!");
}

// ---------------------------------------------------------------- exchanges

TEST_F(ClientTest, EveryRequestCarriesContentTypeAndItsBody) {
    FakeDaemon d(sock_,
                 [](const auto&) { return Answer{Plain("{\"code\":200,\"result\":null}")}; });
    Client c = UnixClient();
    ASSERT_TRUE(c.Get(""));
    ASSERT_TRUE(c.Get("", Jmap::object()));
    ASSERT_TRUE(c.Post("", Jmap{{"uri", "a<b"}, {"method", "post"}, {"data", nullptr}}));
    ASSERT_TRUE(c.Put("services"));
    ASSERT_TRUE(c.Delete("profile/theme", Jmap::object()));
    // Pure bodies are sent byte for byte, with no newline added.
    ASSERT_TRUE(c.PostPure("profile/theme", std::string("dark")));
    ASSERT_TRUE(c.PutPure("profile/theme", std::string("{\"a\": 1}\n")));
    // An absent body arrives empty for every method.
    ASSERT_TRUE(c.PutPure("x"));

    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 8u);
    struct Want {
        std::string method, target, body;
    } want[] = {
        {"GET", "/", ""},
        {"GET", "/", "{}\n"},
        {"POST", "/", "{\"data\":null,\"method\":\"post\",\"uri\":\"a\\u003cb\"}\n"},
        {"PUT", "/services", ""},
        {"DELETE", "/profile/theme", "{}\n"},
        {"POST", "/profile/theme", "dark"},
        {"PUT", "/profile/theme", "{\"a\": 1}\n"},
        {"PUT", "/x", ""},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, want[i].method) << i;
        EXPECT_EQ(seen[i].target, want[i].target) << i;
        EXPECT_EQ(seen[i].body, want[i].body) << i;
        // Content-Type is application/json on every request, even for plain text or no body at
        // all.
        EXPECT_EQ(seen[i].content_type, "application/json") << i;
    }
    // Only the first request is checked: a GET with no body carries no Content-Length.
    EXPECT_FALSE(seen[0].has_content_length);  // a GET without body sends none
}

// The HTTP status plays no part in decoding: a 404 with a JSON body decodes, while a 200 with a
// malformed one fails. Chunked bodies are reassembled before decoding.
TEST_F(ClientTest, AnswersAreDecodedAndKeptRaw) {
    struct Case {
        std::string wire;
        bool ok;
        std::int64_t code;
        std::string raw;
    } cases[] = {
        {Plain("{\"code\":200,\"result\":{\"x\":[1]}}"), true, 200,
         "{\"code\":200,\"result\":{\"x\":[1]}}"},
        {Plain("{\"code\":404,\"errorCode\":0,\"errorMsg\":\"No such service\"}\n\n", 404), true,
         404, "{\"code\":404,\"errorCode\":0,\"errorMsg\":\"No such service\"}\n\n"},
        {Chunked({"{\"code\":200,", "\"result\":\"a\"}\n"}), true, 200,
         "{\"code\":200,\"result\":\"a\"}\n"},
        {Plain("404 page not found\n", 404), false, 0, ""},
        {Plain("{\"code\":\"x\"}"), false, 0, ""},
    };
    for (const auto& cs : cases) {
        FakeDaemon d(sock_, [&](const auto&) { return Answer{cs.wire}; });
        Client c = UnixClient();
        auto r = c.Get("");
        ASSERT_EQ(static_cast<bool>(r), cs.ok) << cs.wire;
        if (!r) continue;
        EXPECT_EQ(r->Code, cs.code);
        EXPECT_EQ(r->Raw, cs.raw);
    }
}

// Post("/") cleans to the target "//", which the fake redirects to "/". The client follows the 301
// on a fresh connection as a GET, because the fake serves only one request per connection.
TEST_F(ClientTest, RedirectionsAreFollowed) {
    FakeDaemon d(sock_, [](const http::request<http::string_body>& req) {
        if (req.target() == "//")
            return Answer{"HTTP/1.1 301 Moved\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"};
        return Answer{Plain("{\"code\":200}")};
    });
    Client c = UnixClient();
    auto r = c.Post("/", Jmap::object());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Code, 200);
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "//");
    EXPECT_EQ(seen[1].method, "GET");  // 301 turns a POST into a GET without body
    EXPECT_EQ(seen[1].target, "/");
    EXPECT_EQ(seen[1].body, "");
}

TEST_F(ClientTest, MissingSocketIsADialError) {
    Client c = UnixClient();
    auto r = c.Get("");
    ASSERT_FALSE(r);
    // The error names the socket path after "dial unix ".
    EXPECT_NE(r.error().message.find("dial unix " + sock_), std::string::npos) << r.error().message;
}

// With a one-second limit, the fake reads the request, sends nothing and holds. The exchange ends
// after about a second with an error that mentions "Timeout".
TEST_F(ClientTest, TimeLimitCutsAnUnansweredRequest) {
    setenv("TAVO_TIMEOUT", "1", 1);
    FakeDaemon d(sock_, [](const auto&) { return Answer{"", true}; });
    Client c = UnixClient();
    auto r = c.Get("");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Timeout"), std::string::npos) << r.error().message;
}

// ---------------------------------------------------------------- Subscribe

std::vector<std::string> Drain(LineQueue& q) {
    std::vector<std::string> out;
    while (auto l = q.Recv()) out.push_back(*l);
    return out;
}

// The expected lines show that "\r\n" endings lose their "\r", lines spanning chunk borders are
// joined, and a blank line is kept as "". A line longer than 4096 bytes is handed over in pieces:
// the 10000 'e' bytes arrive as 4096, 4096 and 1808.
TEST_F(ClientTest, SubscriptionHandsOverLinesAndPieces) {
    std::string big(10000, 'e');
    FakeDaemon d(sock_, [&](const auto&) {
        return Answer{Chunked({"{\"a\":1}\r\n{\"b\"", ":2}\n" + big.substr(0, 3000),
                               big.substr(3000) + "\n", "\n", "{\"after\":true}\n"})};
    });
    Client c = UnixClient();
    auto q = c.Subscribe("", Jmap{{"method", "subscribe"}, {"uri", "svc/events"}});
    ASSERT_TRUE(q) << q.error().message;
    auto got = Drain(**q);
    std::vector<std::string> want = {"{\"a\":1}",
                                     "{\"b\":2}",
                                     std::string(4096, 'e'),
                                     std::string(4096, 'e'),
                                     std::string(1808, 'e'),
                                     "",
                                     "{\"after\":true}"};
    EXPECT_EQ(got, want);
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The subscription is a GET that still carries its JSON body.
    EXPECT_EQ(seen[0].body, "{\"method\":\"subscribe\",\"uri\":\"svc/events\"}\n");
}

// A 404 answer is streamed like any other: its "\n\n" ending yields the JSON line and then one
// empty line.
TEST_F(ClientTest, SubscriptionStreamsWhateverStatus) {
    FakeDaemon d(sock_, [](const auto&) {
        return Answer{Plain("{\"code\":404,\"errorCode\":0,\"errorMsg\":\"x\"}\n\n", 404)};
    });
    Client c = UnixClient();
    auto q = c.Subscribe("");
    ASSERT_TRUE(q);
    EXPECT_EQ(Drain(**q),
              (std::vector<std::string>{"{\"code\":404,\"errorCode\":0,\"errorMsg\":\"x\"}", ""}));
}

// The chunked body never ends and the fake holds the connection, so only the deadline can close
// the queue.
TEST_F(ClientTest, TimeLimitEndsASubscription) {
    setenv("TAVO_TIMEOUT", "1", 1);
    // One event, then the stream stays open for ever.
    FakeDaemon d(sock_, [](const auto&) { return Answer{Chunked({"{\"e\":1}\n"}, false), true}; });
    Client c = UnixClient();
    auto q = c.Subscribe("");
    ASSERT_TRUE(q);
    // What matters is that the stream ends; on a loaded machine the limit may
    // even pass before the one event is through.
    auto got = Drain(**q);
    // Zero or one event, depending on whether it arrived before the limit.
    EXPECT_LE(got.size(), 1u);
    if (!got.empty()) {
        EXPECT_EQ(got[0], "{\"e\":1}");
    }
    EXPECT_TRUE((*q)->Closed());
}

// A dial failure is reported by Subscribe itself instead of as a queue that closes at once.
TEST_F(ClientTest, SubscribeToAMissingSocketFails) {
    Client c = UnixClient();
    EXPECT_FALSE(c.Subscribe(""));
}

// ---------------------------------------------------------------- TLS

class TlsClientTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        for (const char* pair : {"server", "client", "other"}) {
            auto st = GenCertWithBits(CertPath(pair), KeyPath(pair), 2048, "127.0.0.1");
            ASSERT_TRUE(st) << st.error().message;
        }
    }
    Result<Client> TlsClient(unsigned short port) {
        return NewClient(Config{{{"local", {"127.0.0.1:" + std::to_string(port)}}}, ""}, "");
    }
};

TEST_F(TlsClientTest, PinnedServerCertificateIsAccepted) {
    FakeDaemon d(CertPath("server"), KeyPath("server"),
                 [](const auto&) { return Answer{Plain("{\"code\":200}")}; });
    auto c = TlsClient(d.Port());
    ASSERT_TRUE(c) << c.error().message;
    // The "client" pair is chosen because both of its files exist.
    EXPECT_EQ(c->certf, CertPath("client"));
    EXPECT_EQ(c->keyf, KeyPath("client"));
    EXPECT_EQ(c->baseURL, "https://127.0.0.1:" + std::to_string(d.Port()));
    ASSERT_TRUE(c->scert);
    auto r = c->Get("services");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Code, 200);
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/services");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The fake recorded the very certificate bytes of the client pair.
    EXPECT_EQ(seen[0].peer_der, *ReadCert(CertPath("client")));  // the client pair was presented
}

TEST_F(TlsClientTest, AnotherServerCertificateFailsTheHandshake) {
    FakeDaemon d(CertPath("other"), KeyPath("other"),
                 [](const auto&) { return Answer{Plain("{\"code\":200}")}; });
    auto c = TlsClient(d.Port());
    ASSERT_TRUE(c);
    auto r = c->Get("");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("tls"), std::string::npos) << r.error().message;
    // The handshake fails before any request is read, so the fake records nothing.
    EXPECT_TRUE(d.Requests().empty());
}

TEST_F(TlsClientTest, WithoutAPinnedCertificateTheServerIsVerifiedAsUsual) {
    // Without the server certificate file no pin is loaded, and verification falls back to the
    // ordinary checks, which a self-signed certificate fails.
    std::filesystem::remove(CertPath("server"));
    FakeDaemon d(CertPath("other"), KeyPath("other"),
                 [](const auto&) { return Answer{Plain("{\"code\":200}")}; });
    auto c = TlsClient(d.Port());
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->scert);
    auto r = c->Get("");  // self-signed: no system root vouches for it
    ASSERT_FALSE(r);
    EXPECT_TRUE(d.Requests().empty());
}

// With the client key gone, readMyCert turns to the user pair. NewClient fails because those files
// are missing too. readMyCert still returns their paths, under the keys directory with .crt and
// .key endings.
TEST_F(TlsClientTest, ClientPairWithoutKeyFallsBackToTheUserPair) {
    std::filesystem::remove(KeyPath("client"));
    auto c = TlsClient(1);
    ASSERT_FALSE(c);  // the user pair does not exist either
    auto pair = readMyCert();
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->first.starts_with(dir_ + "/keys/user-")) << pair->first;
    EXPECT_TRUE(pair->first.ends_with(".crt"));
    EXPECT_TRUE(pair->second.ends_with(".key"));
}

TEST_F(TlsClientTest, NobodyListeningIsUnableToConnect) {
    unsigned short port;
    {
        asio::io_context io;
        // Binding port 0 and then closing the acceptor leaves a port that was free a moment ago
        // and now has no listener.
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    auto c = TlsClient(port);
    ASSERT_TRUE(c);
    auto r = c->Get("");
    ASSERT_FALSE(r);
    // The message carries "Unable to connect to: " followed by host:port.
    EXPECT_NE(r.error().message.find("Unable to connect to: 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << r.error().message;
}

}  // namespace
}  // namespace tavo
