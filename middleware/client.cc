/*
 * Talks to the daemon over HTTP, either on a unix socket or over TLS to a TCP address, with a
 * fresh connection for every request. NewClient picks the transport from the remote's address and,
 * for TLS, loads the client key pair and an optional pinned server certificate. The request
 * methods build a JSON request, RoundTrip sends it and follows redirects, and ParseResponse
 * decodes the daemon's envelope. Subscribe follows redirects only as far as the response headers,
 * then hands the connection to a detached thread that splits the body into lines and feeds them to
 * a LineQueue. Every network step runs on the connection's own io_context until it finishes or the
 * exchange's single deadline passes.
 */
#include "middleware/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "middleware/shared/cert.h"
#include "middleware/shared/dialer.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "middleware/shared/thread.h"
#include "middleware/shared/tls_config.h"

namespace tavo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The host name of the URLs of unix-socket remotes; it is never resolved.
constexpr std::string_view kUnixHost = "tavod";
// Counts requests, the first included: hop + 1 >= 10 stops once the tenth answer is another
// redirect, so nine redirects at most are followed.
constexpr int kMaxRedirects = 10;
// Sets both the subscription's read chunk and the line splitter's capacity. The fuzz check asserts
// that no piece handed over is longer than this.
constexpr std::size_t kReadBuffer = 4096;

std::string TrimTrailingNewlines(std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
}

// Library messages start upper-case ("Connection refused"); ours are lower-case.
std::string ErrText(const error_code& ec) {
    std::string m = ec.message();
    // Lowers only a capital followed by a non-capital: "Connection refused" becomes "connection
    // refused", while "EOF" stays as it is.
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
        m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

// Unset or empty gives 30 seconds, as does any value strtoll cannot take whole, such as "5s", " 5"
// or an out-of-range number. "0" and negative values pass through, and DeadlineFor turns them into
// no deadline.
std::chrono::seconds TimeoutFromEnv() {
    const char* v = std::getenv("TAVO_TIMEOUT");
    if (!v || !*v) return std::chrono::seconds(30);
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // Only a whole signed decimal counts; white space or trailing text do not.
    if (*end != '\0' || errno == ERANGE || v[0] == ' ' || v[0] == '\t' || v[0] == '\n')
        return std::chrono::seconds(30);
    return std::chrono::seconds(n);
}

bool FileExists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Bytes that may stand in a request target as they are. Anything else (a
// blank in a profile key, say) is percent-escaped so the request line stays
// well-formed; "#" is escaped rather than cut off as a fragment so that it
// reaches the daemon as part of the path.
bool TargetByteOK(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
        case '?':
        case '%':
        case '[':
        case ']':
            return true;
        default:
            return false;
    }
}

// Turns each byte outside TargetByteOK into %XX in upper-case hex: a space becomes %20 and "#"
// becomes %23. '%' itself passes, so an already escaped %41 is sent as it is.
std::string EscapeTarget(std::string_view t) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : t) {
        if (TargetByteOK(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct ParsedURL {
    std::string scheme;  // "http" or "https"
    std::string host;    // host[:port]
    std::string target;  // from the first "/" after the host, escaped
};

Result<ParsedURL> ParseURL(std::string_view u) {
    for (unsigned char c : u)
        if (c < 0x20 || c == 0x7f)
            return Fail(Sprintf("parse %s: net/url: invalid control character in URL", Quote(u)));
    auto sep = u.find("://");
    if (sep == std::string_view::npos)
        return Fail(Sprintf("parse %s: missing protocol scheme", Quote(u)));
    ParsedURL p;
    p.scheme = std::string(u.substr(0, sep));
    std::string_view rest = u.substr(sep + 3);
    auto slash = rest.find('/');
    p.host = std::string(rest.substr(0, slash));
    p.target = slash == std::string_view::npos ? "/" : EscapeTarget(rest.substr(slash));
    return p;
}

// "Get", "Post": the operation name Go-style clients put before the URL.
std::string OpName(std::string_view method) {
    // Keeps the first letter and lowers the rest: "DELETE" becomes "Delete".
    std::string op(method);
    for (std::size_t i = 1; i < op.size(); ++i)
        if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
    return op;
}

// One connection, on its own io_context, with the exchange's deadline.
struct Conn {
    asio::io_context ioc{1};
    std::optional<asio::local::stream_protocol::socket> unix_sock;
    std::optional<ssl::stream<tcp::socket>> tls;
    Deadline deadline;
    // Holds bytes the parser read past what it consumed, between the header read and the later
    // body reads.
    beast::flat_buffer buffer;
    // Set by the pinning verify callback, so Connect can tell a pinning refusal from other
    // handshake failures.
    bool pin_mismatch = false;

    // Closing a socket makes its pending asynchronous operations complete with an error, which is
    // how a missed deadline ends a step.
    void Cancel() {
        error_code ec;
        if (unix_sock) unix_sock->close(ec);
        if (tls) tls->lowest_layer().close(ec);
    }
    template <class F>
    auto With(F&& f) {
        if (unix_sock) return f(*unix_sock);
        return f(*tls);
    }
};

// Runs one asynchronous step to its end or to the deadline. `what` names the
// stage for the time-out message.
template <class Start>
Status Step(Conn& c, std::string_view what, Start start) {
    error_code result;
    bool done = false;
    // The handler accepts any extra completion arguments, such as a byte count, and keeps only the
    // error. On a timeout, the lambda given to RunUntilDone closes the sockets.
    start([&result, &done](error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    if (!RunUntilDone(c.ioc, done, c.deadline, [&c] { c.Cancel(); }))
        return Fail(Sprintf("Client.Timeout exceeded while %s", std::string(what)));
    if (result) return Fail(ErrText(result));
    return {};
}

// Produces the DER bytes of a certificate. A first i2d_X509 call with no output gives the size,
// and a second fills the string through a pointer copy it advances. Null or unencodable input
// gives an empty string.
std::string CertDER(X509* cert) {
    if (!cert) return {};
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::string der(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

Result<std::unique_ptr<Conn>> Connect(const HttpTransport& t, const ParsedURL& u,
                                      Deadline deadline) {
    auto c = std::make_unique<Conn>();
    c->deadline = deadline;
    // Unix-socket remotes use no TLS and ignore the URL's host: every hop dials t.unix_path.
    if (t.is_unix) {
        c->unix_sock.emplace(c->ioc);
        auto& s = *c->unix_sock;
        auto st = Step(*c, "connecting", [&](auto h) {
            s.async_connect(asio::local::stream_protocol::endpoint(t.unix_path), std::move(h));
        });
        if (!st) return Fail(Sprintf("dial unix %s: %v", t.unix_path, st.error()));
        return c;
    }

    if (!t.tls) return Fail("no TLS configuration for " + t.tcp_address);
    // A redirection may name another host; dial whatever the URL says.
    std::string address = u.host.empty() ? t.tcp_address : u.host;
    auto sock = RFC3493Dialer(c->ioc, "tcp", address, deadline);
    if (!sock) return Fail(sock.error());
    c->tls.emplace(std::move(*sock), *t.tls);
    auto& s = *c->tls;

    auto hp = SplitHostPort(address);
    std::string host = hp ? hp->first : address;
    error_code ec;
    asio::ip::make_address(host, ec);
    bool host_is_ip = !ec;
    if (!host_is_ip) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());

    s.set_verify_mode(ssl::verify_peer);
    if (t.pinned_der) {
        // The daemon's certificate is self-signed: trust it by its bytes alone.
        Conn* cp = c.get();
        std::string want = *t.pinned_der;
        s.set_verify_callback([cp, want](bool, ssl::verify_context& vc) {
            X509_STORE_CTX* sc = vc.native_handle();
            if (X509_STORE_CTX_get_error_depth(sc) > 0) return true;  // only the leaf is compared
            bool same = CertDER(X509_STORE_CTX_get_current_cert(sc)) == want;
            // This flag lets a handshake failure be reported as a certificate mismatch rather than
            // as a generic TLS error.
            if (!same) cp->pin_mismatch = true;
            return same;
        });
    } else {
        // Without a pin, the chain must verify against the trust store set up in NewClient and
        // must match the host name.
        s.set_verify_callback(ssl::host_name_verification(host));
    }

    auto st = Step(*c, "performing the TLS handshake",
                   [&](auto h) { s.async_handshake(ssl::stream_base::client, std::move(h)); });
    if (!st) {
        if (c->pin_mismatch)
            return Fail("tls: the server's certificate is not the expected daemon certificate");
        return Fail("tls: " + st.error().message);
    }
    // After the handshake the peer's leaf is compared again, directly. SSL_get1_peer_certificate
    // returns a counted reference, which X509_free releases.
    if (t.pinned_der) {
        X509* peer = SSL_get1_peer_certificate(s.native_handle());
        bool same = CertDER(peer) == *t.pinned_der;
        X509_free(peer);
        if (!same)
            return Fail("tls: the server's certificate is not the expected daemon certificate");
    }
    return c;
}

// Writes the whole request, headers and body, under the connection's deadline.
Status WriteRequest(Conn& c, HttpRequest& req) {
    return c.With([&](auto& s) {
        return Step(c, "sending the request",
                    [&](auto h) { http::async_write(s, req, std::move(h)); });
    });
}

bool IsRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next request of a redirection, following the usual client rules: 301,
// 302 and 303 turn a request other than GET or HEAD into a GET without body;
// 307 and 308 repeat it as it was.
Result<std::pair<HttpRequest, std::string>> Redirected(const HttpRequest& req,
                                                       const std::string& cur_url, unsigned status,
                                                       std::string_view location) {
    auto cur = ParseURL(cur_url);
    if (!cur) return Fail(cur.error());
    std::string next;
    if (location.find("://") != std::string_view::npos) {
        next = std::string(location);
    } else if (!location.empty() && location[0] == '/') {
        next = cur->scheme + "://" + cur->host + std::string(location);
    } else {
        // A relative Location resolves against the current path with its query and last segment
        // removed: at /1.0/a/b?x=1, "c" becomes /1.0/a/c.
        std::string base = cur->target.substr(0, cur->target.find('?'));
        base = base.substr(0, base.rfind('/') + 1);
        next = cur->scheme + "://" + cur->host + base + std::string(location);
    }
    auto nu = ParseURL(next);
    if (!nu) return Fail(nu.error());
    // A change of scheme is refused, so an http exchange is never continued over https, or the
    // reverse.
    if (nu->scheme != cur->scheme) return Fail(Sprintf("redirect to another scheme: %s", next));
    HttpRequest r = req;
    r.target(nu->target);
    // The Host header carries the new host, and UrlOf rebuilds URLs from it.
    r.set(http::field::host, nu->host);
    if (status == 301 || status == 302 || status == 303) {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            r.method(http::verb::get);
            r.body().clear();
            r.erase(http::field::content_length);
        }
    }
    // Recomputes the length header, since the body may just have been cleared.
    r.prepare_payload();
    return std::pair{std::move(r), next};
}

std::string UrlOf(const HttpRequest& req, const std::string& base_url) {
    auto p = ParseURL(base_url);
    std::string scheme = p ? p->scheme : "http";
    return scheme + "://" + std::string(req[http::field::host]) + std::string(req.target());
}

}  // namespace

// ---------------------------------------------------------------- NewClient

Result<std::pair<std::string, std::string>> readMyCert() {
    std::string cert = CertPath("client"), key = KeyPath("client");
    if (FileExists(cert) && FileExists(key)) return std::pair{cert, key};
    uid_t uid = ::getuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0)
        return Fail(Sprintf("user: lookup userid %d: %s", static_cast<long>(uid), ErrnoText(rc)));
    if (!found) return Fail(Sprintf("user: unknown userid %d", static_cast<long>(uid)));
    std::string user = std::string("user-") + pw.pw_name;
    return std::pair{CertPath(user), KeyPath(user)};
}

// A missing or unreadable server certificate is logged at debug level and means no pinning, not an
// error.
std::optional<std::string> loadServerCert() {
    auto der = ReadCert(CertPath("server"));
    if (!der) {
        log::Debugf("Error reading the server certificate for %s: %v\n", "server", der.error());
        return std::nullopt;
    }
    return *der;
}

// An empty name means the remote "local". An address starting with "unix:" selects the socket path
// after that prefix and the fixed host tavod; any other address means TLS to host[:port].
Result<Client> NewClient(const Config& config, const std::string& name) {
    Client c;
    c.config = config;
    c.http.timeout = TimeoutFromEnv();
    c.name = name;
    std::string lookup = name.empty() ? "local" : name;
    auto it = c.config.Remotes.find(lookup);
    if (it == c.config.Remotes.end()) return Fail(Sprintf("unknown remote name: %q", lookup));
    const RemoteConfig& remote = it->second;

    if (remote.Addr.size() >= 5 && remote.Addr.starts_with("unix:")) {
        c.http.is_unix = true;
        c.http.unix_path = remote.Addr.substr(5);
        c.baseURL = "http://" + std::string(kUnixHost);
    } else {
        auto pair = readMyCert();
        if (!pair) return Fail(pair.error());
        auto tls = GetTLSConfig(pair->first, pair->second, TlsSide::kClient);
        if (!tls) return Fail(tls.error());
        c.http.tls = *tls;
        c.http.tcp_address = remote.Addr;
        c.certf = pair->first;
        c.keyf = pair->second;
        c.baseURL = "https://" + remote.Addr;
        c.scert = loadServerCert();
        // When present, the pinned DER takes the place of chain and host-name checks in Connect.
        c.http.pinned_der = c.scert;
        if (!c.scert) {
            // No pinned certificate: verify the daemon like any web server.
            error_code ec;
            c.http.tls->set_default_verify_paths(ec);
        }
    }
    c.Remote = remote;
    log::Debugf("Addr: %+v, keys: %s, %s", "{Addr:" + remote.Addr + "}", c.certf, c.keyf);
    return c;
}

// ---------------------------------------------------------------- requests

std::string Client::url(std::string_view path) const {
    std::string p = path.empty() ? std::string() : CleanPath(path);
    return baseURL + "/" + p;
}

namespace {

// The request itself, once the body text is settled (shared by the JSON and the
// verbatim forms).
Result<HttpRequest> BuildRequest(std::string_view method, const std::string& u,
                                 std::optional<std::string> body) {
    auto parsed = ParseURL(u);
    if (!parsed) return Fail(parsed.error());
    // The method must be a non-empty HTTP token: a blank, a slash or any other listed separator
    // fails before anything is sent.
    if (method.empty() ||
        method.find_first_of(" \t\r\n()<>@,;:\\\"/[]?={}") != std::string_view::npos)
        return Fail(Sprintf("net/http: invalid method %q", std::string(method)));
    HttpRequest req;
    req.version(11);
    req.method_string(method);
    req.target(parsed->target);
    req.set(http::field::host, parsed->host);
    // Content-Type is JSON even when there is no body.
    req.set(http::field::content_type, "application/json");
    if (body) req.body() = std::move(*body);
    req.prepare_payload();
    return req;
}

}  // namespace

// The JSON body gets a trailing newline, and an exception from the encoder becomes a "json: ..."
// error instead of propagating. The debug log shows the body without that newline.
Result<HttpRequest> Client::newRequest(std::string_view method, std::string_view path,
                                       const std::optional<Jmap>& body) const {
    std::string u = url(path);
    std::optional<std::string> encoded;
    if (body) {
        try {
            encoded = EncodeJSON(*body) + "\n";
        } catch (const std::exception& e) {
            return Fail(Sprintf("json: %s", e.what()));
        }
        log::Debugf("%s %s to %s", std::string(method), TrimTrailingNewlines(*encoded), u);
    } else {
        log::Debugf("%s to %s", std::string(method), u);
    }
    return BuildRequest(method, u, std::move(encoded));
}

// The body goes out byte for byte, with no encoding and no added newline.
Result<HttpRequest> Client::newRequestPure(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body) const {
    std::string u = url(path);
    if (body)
        log::Debugf("%s %s to %s", std::string(method), TrimTrailingNewlines(*body), u);
    else
        log::Debugf("%s to %s", std::string(method), u);
    return BuildRequest(method, u, body);
}

namespace {

// A zero or negative timeout means no deadline at all. Otherwise it gives one absolute time point,
// taken once per exchange.
Deadline DeadlineFor(const HttpTransport& t) {
    if (t.timeout.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + t.timeout;
}

// What one hop of an exchange read: the status and Location that decide a
// redirection, and what the caller keeps of the answer.
template <class A>
struct Hop {
    unsigned status = 0;
    std::optional<std::string> location;
    A answer;
};

// Sends `req`, following up to kMaxRedirects redirections. `read` gets each
// hop's connection, with the request written, and reads as much of the answer
// as its caller needs. Errors read "<Op> \"<url>\": <cause>" for the hop at fault.
template <class A, class Read>
Result<A> FollowRedirects(const HttpTransport& t, const std::string& base_url, HttpRequest req,
                          Read read) {
    Deadline deadline = DeadlineFor(t);
    std::string cur = UrlOf(req, base_url);
    std::string op = std::string(req.method_string());
    // Each hop dials anew, since a redirect may name another host. The deadline is fixed once
    // before the loop, so all hops share one time budget.
    for (int hop = 0;; ++hop) {
        auto wrap = [&](const Error& e) {
            return Fail(Sprintf("%s %s: %v", OpName(op), Quote(cur), e));
        };
        auto u = ParseURL(cur);
        if (!u) return wrap(u.error());
        auto conn = Connect(t, *u, deadline);
        if (!conn) return wrap(conn.error());
        if (auto st = WriteRequest(**conn, req); !st) return wrap(st.error());
        Result<Hop<A>> got = read(std::move(*conn));
        if (!got) return wrap(got.error());
        // A redirect status without a Location header goes back to the caller as an ordinary
        // answer.
        if (!IsRedirect(got->status) || !got->location) return std::move(got->answer);
        if (hop + 1 >= kMaxRedirects) return wrap(Error("stopped after 10 redirects"));
        auto next = Redirected(req, cur, got->status, *got->location);
        if (!next) return wrap(next.error());
        req = std::move(next->first);
        cur = std::move(next->second);
        // The operation name follows the method, so errors after a 303 read "Get" even when the
        // first request was a POST.
        op = std::string(req.method_string());
    }
}

// Works both for a full response and for a parser's header-only message.
template <class Head>
std::optional<std::string> LocationOf(const Head& head) {
    auto it = head.find(http::field::location);
    if (it == head.end()) return std::nullopt;
    return std::string(it->value());
}

// Sends `req`, following redirections, and reads the whole answer.
Result<HttpResponse> RoundTrip(const HttpTransport& t, const std::string& base_url,
                               HttpRequest req) {
    // The body has no size limit and is read whole into memory before the status is examined, so
    // redirect bodies are read in full as well. The connection closes when the lambda returns.
    return FollowRedirects<HttpResponse>(
        t, base_url, std::move(req), [](std::unique_ptr<Conn> conn) -> Result<Hop<HttpResponse>> {
            Conn& c = *conn;
            http::response_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            auto st = c.With([&](auto& s) {
                return Step(c, "reading the answer",
                            [&](auto h) { http::async_read(s, c.buffer, parser, std::move(h)); });
            });
            if (!st) return Fail(st.error());
            HttpResponse resp = parser.release();
            Hop<HttpResponse> hop{resp.result_int(), LocationOf(resp), {}};
            hop.answer = std::move(resp);
            return hop;
        });
}

}  // namespace

// A body that is not a JSON object fails. id, code, errorCode and errorMsg are filled by the field
// helpers, and any failure among them ends the parse. result is copied only when present, and Raw
// keeps the body text.
Result<Response> ParseResponse(const HttpResponse* resp) {
    if (!resp) return Fail("no response!");
    const std::string& body = resp->body();
    log::Debugf("raw response: %s", TrimTrailingNewlines(body));
    auto doc = ParseJSON(body);
    if (!doc) return Fail(doc.error());
    Response r;
    if (auto st = RequireObject(*doc, "client.Response"); !st) return Fail(st.error());
    if (auto st = ReadInt64Field(*doc, "client.Response", "id", r.Id); !st) return Fail(st.error());
    if (auto st = ReadInt64Field(*doc, "client.Response", "code", r.Code); !st)
        return Fail(st.error());
    if (auto st = ReadInt64Field(*doc, "client.Response", "errorCode", r.ErrorCode); !st)
        return Fail(st.error());
    if (auto st = ReadStringField(*doc, "client.Response", "errorMsg", r.ErrorMessage); !st)
        return Fail(st.error());
    if (const Json* res = FindKey(*doc, "result")) r.Result = *res;
    r.Raw = body;
    return r;
}

// A request that failed to build passes its error on unchanged. The HTTP status is not examined
// here; only the body decides the result.
Result<Response> Client::do_(std::string_view, Result<HttpRequest> req) {
    if (!req) return Fail(req.error());
    auto resp = RoundTrip(http, baseURL, std::move(*req));
    if (!resp) return Fail(resp.error());
    return ParseResponse(&*resp);
}

// The four JSON verbs and the two verbatim ones differ only in the method and in how the body is
// encoded.
Result<Response> Client::Get(std::string_view path, const std::optional<Jmap>& body) {
    return do_("GET", newRequest("GET", path, body));
}
Result<Response> Client::Post(std::string_view path, const std::optional<Jmap>& body) {
    return do_("POST", newRequest("POST", path, body));
}
Result<Response> Client::Put(std::string_view path, const std::optional<Jmap>& body) {
    return do_("PUT", newRequest("PUT", path, body));
}
Result<Response> Client::Delete(std::string_view path, const std::optional<Jmap>& body) {
    return do_("DELETE", newRequest("DELETE", path, body));
}
Result<Response> Client::PostPure(std::string_view path, const std::optional<std::string>& body) {
    return do_("POST", newRequestPure("POST", path, body));
}
Result<Response> Client::PutPure(std::string_view path, const std::optional<std::string>& body) {
    return do_("PUT", newRequestPure("PUT", path, body));
}

// ---------------------------------------------------------------- Subscribe

namespace {

// Keeps the connection and the parser that read its headers together. Both are held on the heap,
// so the pair can move into the reader thread with the parser's state intact.
struct Stream {
    std::unique_ptr<Conn> conn;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
};

// The reader task: reads the body at most one buffer ahead of the receiver and
// hands each line over as soon as it is complete; closes the queue when the stream ends, fails or
// the exchange runs out of time.
void ReadLines(Stream s, std::shared_ptr<LineQueue> queue) {
    Conn& c = *s.conn;
    auto& parser = *s.parser;
    LineSplitter lines(kReadBuffer);
    char chunk[kReadBuffer];
    // Each line goes to the queue under the exchange's deadline, and a false from Send stops the
    // reader.
    auto hand = [&](std::string line) { return queue->Send(std::move(line), nullptr, c.deadline); };
    bool ok = true;
    while (ok) {
        while (auto line = lines.Next()) {
            if (!hand(std::move(*line))) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        if (parser.is_done()) {
            // A last line without a terminating newline is delivered once the body is complete.
            if (auto last = lines.Flush()) hand(std::move(*last));
            break;
        }
        // Reading at most the splitter's free space keeps Append from overflowing it. The parser
        // writes body bytes straight into chunk.
        std::size_t want = lines.Free();
        parser.get().body().data = chunk;
        parser.get().body().size = want;
        error_code result;
        bool done = false;
        // Read what has arrived rather than a full buffer: an event of a few
        // bytes must reach the receiver now, not once 4 KiB have piled up.
        c.With([&](auto& st) {
            http::async_read_some(st, c.buffer, parser, [&](error_code ec, std::size_t) {
                result = ec;
                done = true;
            });
        });
        // This deadline is the exchange's own, fixed when the request started. With a positive
        // timeout, a subscription therefore also ends once that time has passed.
        bool in_time = RunUntilDone(c.ioc, done, c.deadline, [&c] { c.Cancel(); });
        // The parser lowers body().size by what it stored, so the difference is the byte count:
        // offered 4096, left 4090, got 6.
        std::size_t got = want - parser.get().body().size;
        lines.Append(std::string_view(chunk, got));
        // need_buffer only reports a full chunk, and reading goes on. Any other error, or a missed
        // deadline, ends the stream.
        if (!in_time || (result && result != http::error::need_buffer)) {
            // What arrived before the failure still counts, a partial last line too.
            while (auto line = lines.Next())
                if (!hand(std::move(*line))) break;
            break;
        }
    }
    // Every exit from the loop reaches this line, so the receiver sees the queue closed.
    queue->Close();
}

}  // namespace

// Each hop reads only the headers, and the final hop's connection and parser become the stream.
// The URL and operation name are taken before the request moves away, for use in the error message
// if the thread fails to start.
Result<std::shared_ptr<LineQueue>> Client::Subscribe(std::string_view path,
                                                     const std::optional<Jmap>& body) {
    auto built = newRequest("GET", path, body);
    if (!built) return Fail(built.error());
    const std::string url = UrlOf(*built, baseURL);
    const std::string op = std::string(built->method_string());
    auto stream = FollowRedirects<Stream>(
        http, baseURL, std::move(*built), [](std::unique_ptr<Conn> conn) -> Result<Hop<Stream>> {
            Conn& c = *conn;
            auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
            parser->body_limit(boost::none);
            auto st = c.With([&](auto& s) {
                return Step(c, "awaiting headers", [&](auto h) {
                    http::async_read_header(s, c.buffer, *parser, std::move(h));
                });
            });
            if (!st) return Fail(st.error());
            const auto& head = parser->get();
            Hop<Stream> hop{head.result_int(), LocationOf(head), {}};
            hop.answer = Stream{std::move(conn), std::move(parser)};
            return hop;
        });
    if (!stream) return Fail(stream.error());
    // The caller and the reader thread share the queue; the thread alone owns the stream.
    auto queue = std::make_shared<LineQueue>();
    // Nothing cancels a subscription from this side: the reader lives until
    // the stream ends or the process does.
    auto started = StartDetached(
        [s = std::move(*stream), queue]() mutable { ReadLines(std::move(s), queue); });
    if (!started) return Fail(Sprintf("%s %s: %v", OpName(op), Quote(url), started.error()));
    return queue;
}

// ---------------------------------------------------------------- output

std::string OutputFormat() {
    const char* v = std::getenv("TAVO_FORMAT");
    if (!v || !*v) return "indent-json";
    return "";
}

}  // namespace tavo
