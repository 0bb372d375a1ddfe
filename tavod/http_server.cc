#include "tavod/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/un.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "tavod/fd_stream.h"

namespace tavod {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tavo::Fail;
using tavo::Result;
using tavo::Sprintf;

boost::asio::io_context& SharedIoContext() {
    static boost::asio::io_context ctx;
    return ctx;
}

namespace {

std::atomic<int> g_open{0};

// Threads get a modest stack: a daemon with ten thousand open subscriptions has
// ten thousand connection threads, and only touched pages cost memory anyway.
// Walking a value at the JSON nesting bound (copy, encode) takes under 128 KiB;
// AddressSanitizer's frames are several times larger, so its builds get more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStack = 2 * 1024 * 1024;
#else
constexpr size_t kThreadStack = 512 * 1024;
#endif

void SpawnDetached(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return nullptr;
        },
        heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Could not start a thread: run it here rather than drop the connection.
        std::unique_ptr<std::function<void()>> f(heap);
        (*f)();
    }
}

// ---- client-gone watcher ---------------------------------------------------

class GoneWatcher {
public:
    static GoneWatcher& Get() {
        static GoneWatcher* w = new GoneWatcher();  // lives for the process
        return *w;
    }

    uint64_t Watch(int fd, std::function<void()> on_gone) {
        std::lock_guard lk(mu_);
        uint64_t token = ++next_;
        watched_[token] = {fd, std::move(on_gone)};
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
        ev.data.u64 = token;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            watched_.erase(token);
            return 0;
        }
        return token;
    }

    void Unwatch(uint64_t token) {
        if (token == 0) return;
        std::lock_guard lk(mu_);
        auto it = watched_.find(token);
        if (it == watched_.end()) return;
        epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        watched_.erase(it);
    }

private:
    struct Watched {
        int fd;
        std::function<void()> on_gone;
    };

    GoneWatcher() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
        SpawnDetached([this] { Loop(); });
    }

    void Loop() {
        pthread_setname_np(pthread_self(), "gone-watcher");
        epoll_event evs[64];
        for (;;) {
            int n = epoll_wait(ep_, evs, 64, -1);
            for (int i = 0; i < n; ++i) {
                std::function<void()> fn;
                {
                    std::lock_guard lk(mu_);
                    auto it = watched_.find(evs[i].data.u64);
                    if (it == watched_.end()) continue;
                    epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
                    fn = std::move(it->second.on_gone);
                    watched_.erase(it);
                }
                if (fn) fn();
            }
        }
    }

    int ep_;
    std::mutex mu_;
    uint64_t next_ = 0;
    std::unordered_map<uint64_t, Watched> watched_;
};

// ---- response writer over a connection -----------------------------------

std::string HttpDate() {
    char buf[64];
    time_t now = time(nullptr);
    tm g{};
    gmtime_r(&now, &g);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return buf;
}

template <class Stream>
class ConnWriter final : public ResponseWriter {
public:
    ConnWriter(Stream& s, bool head_only) : s_(s), head_only_(head_only) {}

    void SetStatus(int code) override {
        if (!head_sent_) status_ = code;
    }
    void SetHeader(std::string_view name, std::string_view value) override {
        if (head_sent_) return;
        headers_ += name;
        headers_ += ": ";
        headers_ += value;
        headers_ += "\r\n";
        if (strcasecmp(std::string(name).c_str(), "Content-Type") == 0) has_type_ = true;
    }
    Status Write(std::string_view bytes) override {
        if (failed_) return Fail("write on a broken connection");
        body_.append(bytes);
        return {};
    }
    Status Flush() override {
        // The first flush turns the answer into a chunked stream.
        if (!head_sent_) {
            chunked_ = true;
            std::string head = Head();
            head += "Transfer-Encoding: chunked\r\n\r\n";
            if (auto st = Send(head); !st) return st;
            head_sent_ = true;
        }
        if (body_.empty()) return {};
        std::string chunk = Sprintf("%x\r\n", body_.size());
        chunk += body_;
        chunk += "\r\n";
        body_.clear();
        return Send(chunk);
    }
    bool CanFlush() const override { return true; }

    // Ends the answer: a complete message with a length, or the last chunk.
    Status Finish() {
        if (failed_) return Fail("write on a broken connection");
        if (chunked_) {
            if (auto st = Flush(); !st) return st;
            return Send("0\r\n\r\n");
        }
        std::string msg = Head();
        msg += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
        if (!head_only_) msg += body_;
        head_sent_ = true;
        return Send(msg);
    }

    bool Streamed() const { return chunked_; }

private:
    std::string Head() {
        std::string h = "HTTP/1.1 " + std::to_string(status_) + " ";
        h += std::string(http::obsolete_reason(static_cast<http::status>(status_)));
        h += "\r\nDate: " + HttpDate() + "\r\n";
        if (!has_type_) h += "Content-Type: text/plain; charset=utf-8\r\n";
        h += headers_;
        return h;
    }

    Status Send(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(s_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) {
            failed_ = true;
            return Fail(ec.message());
        }
        return {};
    }

    Stream& s_;
    bool head_only_;
    int status_ = 200;
    std::string headers_;
    bool has_type_ = false;
    std::string body_;
    bool head_sent_ = false;
    bool chunked_ = false;
    bool failed_ = false;
};

template <class Stream>
void WriteRaw(Stream& s, std::string_view text) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(text.data(), text.size()), ec);
}

// Stops sending and reads what the client still sends for a moment, so that
// it reads our refusal instead of a reset.
void LingerClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    for (int i = 0; i < 256 && ::recv(fd, buf, sizeof buf, 0) > 0; ++i) {
    }
}

// A request the HTTP parser refuses (no request line, a bad header line,
// length or chunk size) gets the answer Go's server gives, and the connection
// ends. The end of the stream, a cut-off message, time-outs and the size
// limits (431/413) are not refusals of this kind.
bool RefusedByParser(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::header_limit &&
           ec != http::error::body_limit;
}

template <class Stream>
void RefuseBadRequest(Stream& s, int fd) {
    WriteRaw(s,
             "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
             "Connection: close\r\n\r\n400 Bad Request");
    LingerClose(fd);
}

// The connection's entry with the hang-up watcher, made once per connection:
// while a response that holds a queue renders, a hang-up releases it at once.
class ConnWatch {
public:
    explicit ConnWatch(int fd) {
        auto self = state_;
        token_ = GoneWatcher::Get().Watch(fd, [self] {
            std::shared_ptr<Response> r;
            {
                std::lock_guard lk(self->mu);
                self->gone = true;
                r = self->current.lock();
            }
            if (r) r->Close();
        });
    }
    ~ConnWatch() { GoneWatcher::Get().Unwatch(token_); }

    void Track(const ResponsePtr& r) {
        bool gone;
        {
            std::lock_guard lk(state_->mu);
            state_->current = r;
            gone = state_->gone;
        }
        if (gone && r) r->Close();
    }

private:
    struct State {
        std::mutex mu;
        std::weak_ptr<Response> current;
        bool gone = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    uint64_t token_ = 0;
};

template <class Stream>
void ServeHTTP(Stream& stream, int fd, const Peer& peer, const Dispatcher& dispatch, const ServerLimits& limits) {
    boost::beast::flat_buffer buffer;
    auto watch = std::make_unique<ConnWatch>(fd);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_head));
        parser.body_limit(limits.max_body);
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec == http::error::header_limit) {
            WriteRaw(stream, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // The parser refuses a declared length over the limit with the head.
        if (ec == http::error::body_limit ||
            (!ec && parser.content_length() && *parser.content_length() > limits.max_body)) {
            WriteRaw(stream, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            LingerClose(fd);
            return;
        }
        if (RefusedByParser(ec)) return RefuseBadRequest(stream, fd);
        if (ec) return;  // closed or timed out
        auto expect = parser.get()[http::field::expect];
        if (!expect.empty() && strcasecmp(std::string(expect).c_str(), "100-continue") == 0)
            WriteRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            WriteRaw(stream, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            LingerClose(fd);
            return;
        }
        if (RefusedByParser(ec)) return RefuseBadRequest(stream, fd);
        if (ec) return;

        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        auto q = req.target.find('?');
        std::string raw_path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        if (!PercentDecode(raw_path, req.path)) req.path = raw_path;
        req.body = std::move(msg.body());
        req.over_tls = peer.over_tls;
        bool keep_alive = msg.keep_alive();

        ResponsePtr resp = dispatch(req, peer);
        ConnWriter<Stream> w(stream, req.method == "HEAD");
        if (resp->HasClose()) watch->Track(resp);
        auto st = resp->Render(w);
        if (!st) {
            auto fallback = InternalError(st.error());
            if (!fallback->Render(w)) tavo::log::Debugf("failed writing error for error, giving up.");
        }
        if (resp->HasClose()) {
            watch->Track(nullptr);
            resp->Close();
        }
        if (!w.Finish() || !keep_alive) return;
    }
}

void SetTimeouts(int fd, const ServerLimits& limits) {
    timeval rt{limits.read_timeout_s, 0}, wt{limits.write_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
}

// Accept loop shared by both listener kinds.
class SocketListener : public Listener {
public:
    SocketListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
    ~SocketListener() override {
        Close();
        if (fd_ >= 0) ::close(fd_);
    }

    Status Serve(Dispatcher dispatch, ServerLimits limits) override {
        auto shared = std::make_shared<Dispatcher>(std::move(dispatch));
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (closed_.load()) return {};
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: back off instead of spinning.
                    usleep(100000);
                    continue;
                }
                return Fail(Sprintf("accept on %s: %s", addr_, tavo::ErrnoText(errno)));
            }
            if (g_open.fetch_add(1) >= limits.max_connections) {
                g_open.fetch_sub(1);
                ::close(c);
                continue;
            }
            SetTimeouts(c, limits);
            SpawnDetached([this, c, shared, limits] {
                HandleConnection(c, *shared, limits);
                g_open.fetch_sub(1);
            });
        }
    }

    void Close() override {
        if (closed_.exchange(true)) return;
        // shutdown wakes a thread blocked in accept; the descriptor is closed
        // by the destructor once nobody can be using it.
        ::shutdown(fd_, SHUT_RDWR);
        OnClose();
    }

    std::string Address() const override { return addr_; }
    int fd() const override { return fd_; }

protected:
    virtual void HandleConnection(int c, const Dispatcher& dispatch, const ServerLimits& limits) = 0;
    virtual void OnClose() {}

    int fd_;
    std::string addr_;
    std::atomic<bool> closed_{false};
};

class UnixListener final : public SocketListener {
public:
    using SocketListener::SocketListener;

protected:
    void HandleConnection(int c, const Dispatcher& dispatch, const ServerLimits& limits) override {
        Peer peer;
        sockaddr_un sa{};
        socklen_t len = sizeof sa;
        if (getpeername(c, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
            size_t path_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
            if (path_len == 0)
                peer.unix_address = "@";  // unnamed peer
            else if (sa.sun_path[0] == '\0')
                peer.unix_address = "@" + std::string(sa.sun_path + 1, path_len - 1);
            else
                peer.unix_address = std::string(sa.sun_path, strnlen(sa.sun_path, path_len));
        }
        FdStream s(c);
        ServeHTTP(s, c, peer, dispatch, limits);
    }
    void OnClose() override { ::unlink(addr_.c_str()); }
};

std::string DerOf(X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

class TLSListener final : public SocketListener {
public:
    TLSListener(int fd, std::string addr, std::shared_ptr<ssl::context> tls)
        : SocketListener(fd, std::move(addr)), tls_(std::move(tls)) {}

protected:
    void HandleConnection(int c, const Dispatcher& dispatch, const ServerLimits& limits) override {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl::stream<FdStream> s(FdStream(c), *tls_);
        boost::system::error_code ec;
        s.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        Peer peer;
        peer.over_tls = true;
        SSL* h = s.native_handle();
        if (X509* leaf = SSL_get1_peer_certificate(h)) {
            peer.cert_ders.push_back(DerOf(leaf));
            X509_free(leaf);
        }
        // On the server side the chain OpenSSL keeps excludes the leaf.
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(h))
            for (int i = 0; i < sk_X509_num(chain); ++i) peer.cert_ders.push_back(DerOf(sk_X509_value(chain, i)));
        ServeHTTP(s, c, peer, dispatch, limits);
        s.shutdown(ec);
    }

private:
    std::shared_ptr<ssl::context> tls_;
};

}  // namespace

int OpenConnections() { return g_open.load(); }

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(tavo::SysError("socket", "", errno));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        ::close(fd);
        return Fail(Sprintf("listen unix %s: path too long", path));
    }
    memcpy(sa.sun_path, path.data(), path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 512) != 0) {
        int e = errno;
        ::close(fd);
        return Fail(Sprintf("listen unix %s: bind: %s", path, tavo::ErrnoText(e)));
    }
    return std::unique_ptr<Listener>(new UnixListener(fd, path));
}

Result<std::unique_ptr<Listener>> ListenTLS(const std::string& addr, std::shared_ptr<ssl::context> tls) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail(Sprintf("listen tcp %s: missing port in address", addr));
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail(Sprintf("listen tcp %s: %s", addr, gai_strerror(rc)));
    std::string last = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 512) == 0) {
            freeaddrinfo(res);
            return std::unique_ptr<Listener>(new TLSListener(fd, addr, std::move(tls)));
        }
        last = tavo::ErrnoText(errno);
        ::close(fd);
    }
    freeaddrinfo(res);
    return Fail(Sprintf("listen tcp %s: bind: %s", addr, last));
}

}  // namespace tavod
