#include "tavod/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"

namespace tavod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tavo::Fail;
using tavo::Result;
using tavo::Sprintf;

namespace {

using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;
using TlsStream = ssl::stream<TcpSocket>;
using Clock = std::chrono::steady_clock;

UnixSocket& Lowest(UnixSocket& s) {
    return s;
}
TcpSocket& Lowest(TlsStream& s) {
    return s.next_layer();
}

// What a listener and its sessions share; sessions may outlive the listener.
struct ListenerState {
    Dispatcher dispatch;
    ServerLimits limits;
    int open = 0;
    int handshaking = 0;
    std::uint64_t handshakes_refused = 0;
    std::uint64_t refused_413 = 0;
    std::uint64_t refused_431 = 0;
};

// The Date header, formatted once a second.
const std::string& HttpDate() {
    static time_t last = 0;
    static std::string text;
    time_t now = time(nullptr);
    if (now != last) {
        char buf[64];
        tm g{};
        gmtime_r(&now, &g);
        strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
        text = buf;
        last = now;
    }
    return text;
}

// Renders an answer into bytes: a complete message with a length, or, after
// the first Flush, a chunked stream.
class BufferWriter final : public ResponseWriter {
  public:
    explicit BufferWriter(bool head_only) : head_only_(head_only) {}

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
        body_.append(bytes);
        return {};
    }
    Status Flush() override {
        // The first flush turns the answer into a chunked stream.
        if (!head_sent_) {
            chunked_ = true;
            out_ += Head();
            out_ += "Transfer-Encoding: chunked\r\n\r\n";
            head_sent_ = true;
        }
        if (body_.empty()) return {};
        out_ += Sprintf("%x\r\n", body_.size());
        out_ += body_;
        out_ += "\r\n";
        body_.clear();
        return {};
    }
    bool CanFlush() const override { return true; }

    // Ends the answer: a complete message with a length, or the last chunk.
    void Finish() {
        if (chunked_) {
            (void)Flush();
            out_ += "0\r\n\r\n";
            return;
        }
        out_ += Head();
        out_ += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
        if (!head_only_) out_ += body_;
        head_sent_ = true;
    }

    std::string Take() { return std::exchange(out_, {}); }

  private:
    std::string Head() {
        std::string h = "HTTP/1.1 " + std::to_string(status_) + " ";
        h += std::string(http::obsolete_reason(static_cast<http::status>(status_)));
        h += "\r\nDate: " + HttpDate() + "\r\n";
        if (!has_type_) h += "Content-Type: text/plain; charset=utf-8\r\n";
        h += headers_;
        return h;
    }

    bool head_only_;
    int status_ = 200;
    std::string headers_;
    bool has_type_ = false;
    std::string body_;
    std::string out_;
    bool head_sent_ = false;
    bool chunked_ = false;
};

std::string DerOf(X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Bytes waiting for the client: owned text, or a shared event line framed as
// one chunk (so an event encoded once goes to every subscriber uncopied).
struct OutItem {
    std::string own;
    std::shared_ptr<const std::string> line;
    size_t size() const { return own.size() + (line ? line->size() + 2 : 0); }
};

constexpr size_t kMaxIov = 64;

// A request the HTTP parser refuses (no request line, a bad header line,
// length or chunk size) gets the answer Go's server gives, and the connection
// ends. The end of the stream, a cut-off message, time-outs and the size
// limits (431/413) are not refusals of this kind.
bool RefusedByParser(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::header_limit && ec != http::error::body_limit;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

template <class Stream>
class Session final : public AsyncSink, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
    enum class Phase { kHandshake, kRead, kAwait, kStream, kDone };

  public:
    template <class... A>
    Session(std::shared_ptr<ListenerState> ls, Peer peer, A&&... stream_args)
        : stream_(std::forward<A>(stream_args)...),
          timer_(Lowest(stream_).get_executor()),
          ls_(std::move(ls)),
          peer_(std::move(peer)) {
        ++ls_->open;
    }
    ~Session() override {
        --ls_->open;
        if (phase_ == Phase::kHandshake) --ls_->handshaking;
    }

    void Start() {
        if constexpr (kTls) {
            phase_ = Phase::kHandshake;
            ++ls_->handshaking;
            SetDeadline(ls_->limits.handshake_timeout_s);
            stream_.async_handshake(
                ssl::stream_base::server,
                [self = this->shared_from_this()](const boost::system::error_code& ec) {
                    self->OnHandshake(ec);
                });
        } else {
            DoRead();
        }
    }

    // ---- AsyncSink: what the relay and deferred handlers deliver
    void Complete(ResponsePtr r) override {
        if (closed_ || phase_ != Phase::kAwait) return;
        Finish(r);
    }
    void ServiceAnswer(ServiceReply reply) override {
        if (closed_ || phase_ != Phase::kAwait) return;
        auto st = RenderServiceAnswer(reply, *writer_);
        if (!st) RenderFallback(st.error());
        EndExchange();
    }
    Backlog StreamEvent(std::shared_ptr<const std::string> line) override {
        if (closed_ || phase_ != Phase::kStream) return {};
        size_t len = line->size();
        Queue(OutItem{Sprintf("%x\r\n", len), std::move(line)});
        Flush();
        return {out_bytes_, out_.size() - out_head_};
    }
    void StreamEnd() override {
        if (closed_ || phase_ != Phase::kStream) return;
        // As ever: the stream ends with the error a missing answer gives.
        RenderFallback(ServiceGoneError());
        EndExchange();
    }
    void StreamAbort() override {
        // Called by the relay while it works through its table: close later.
        asio::post(timer_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
    }

  private:
    // ---- deadlines: one timer, moved only when a deadline comes sooner
    void SetDeadline(int secs) {
        deadline_ = Clock::now() + std::chrono::seconds(secs);
        if (deadline_ < armed_) ArmTimer(deadline_);
    }
    void ClearDeadline() { deadline_ = Clock::time_point::max(); }
    void ArmTimer(Clock::time_point at) {
        armed_ = at;
        timer_.expires_at(at);
        timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->OnTimer();
        });
    }
    void OnTimer() {
        armed_ = Clock::time_point::max();
        if (closed_) return;
        if (Clock::now() >= deadline_) {
            Close();
            return;
        }
        if (deadline_ != Clock::time_point::max()) ArmTimer(deadline_);
    }

    void OnHandshake(const boost::system::error_code& ec) {
        --ls_->handshaking;
        phase_ = Phase::kRead;
        if (ec || closed_) ++ls_->handshakes_refused;
        if (closed_) return;
        if (ec) {
            Close();
            return;
        }
        if constexpr (kTls) {
            peer_.over_tls = true;
            SSL* h = stream_.native_handle();
            if (X509* leaf = SSL_get1_peer_certificate(h)) {
                peer_.cert_ders.push_back(DerOf(leaf));
                X509_free(leaf);
            }
            // On the server side the chain OpenSSL keeps excludes the leaf.
            if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(h))
                for (int i = 0; i < sk_X509_num(chain); ++i)
                    peer_.cert_ders.push_back(DerOf(sk_X509_value(chain, i)));
        }
        DoRead();
    }

    // ---- reading a request
    void DoRead() {
        phase_ = Phase::kRead;
        SetDeadline(ls_->limits.read_timeout_s);
        // A watch still waiting on the socket starts the read when it ends.
        if (reading_) return;
        StartRequestRead();
    }

    void StartRequestRead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(ls_->limits.max_head));
        parser_->body_limit(ls_->limits.max_body);
        // A request already in the buffer (read while the last answer was
        // pending) is parsed here and now: the asynchronous read would cost
        // another turn of the loop. Bounded, since a client that sent many
        // requests at once would otherwise nest one exchange in the next.
        if (buffer_.size() > 0 && parse_depth_ < kMaxParseDepth) {
            ++parse_depth_;
            bool settled = ParseBuffered();
            --parse_depth_;
            if (settled) return;
        }
        reading_ = true;
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                self->OnHeader(ec);
            });
    }

    // Feeds the buffered bytes to the parser. True when that settled the head
    // (or refused it) and the exchange went on from OnHeader; false when the
    // head needs more bytes from the socket.
    bool ParseBuffered() {
        boost::system::error_code ec;
        while (buffer_.size() > 0 && !parser_->is_done()) {
            size_t n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec || n == 0) break;
        }
        if (!ec && !parser_->is_header_done()) return false;
        OnHeader(ec);
        return true;
    }

    void OnHeader(const boost::system::error_code& ec) {
        reading_ = false;
        if (closed_) return;
        if (ec == http::error::header_limit) {
            ++ls_->refused_431;
            Refuse(
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n",
                false);
            return;
        }
        // The parser refuses a declared length over the limit with the head.
        if (!ec && parser_->content_length() && *parser_->content_length() > ls_->limits.max_body) {
            RefuseTooLarge();
            return;
        }
        if (EndedByError(ec)) return;
        auto expect = parser_->get()[http::field::expect];
        if (!expect.empty() && strcasecmp(std::string(expect).c_str(), "100-continue") == 0) {
            Queue(OutItem{"HTTP/1.1 100 Continue\r\n\r\n", nullptr});
            Flush();
        }
        if (parser_->is_done()) {
            OnBody({});
            return;
        }
        reading_ = true;
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](const boost::system::error_code& e,
                                                           size_t) { self->OnBody(e); });
    }

    // A read that failed ends the exchange: a body over the limit gets 413,
    // bytes the parser refuses 400, and a hang-up or a timeout just closes.
    // True when it did.
    bool EndedByError(const boost::system::error_code& ec) {
        if (ec == http::error::body_limit) {
            RefuseTooLarge();
            return true;
        }
        if (RefusedByParser(ec)) {
            Refuse(std::string(kBadRequest), true);
            return true;
        }
        if (ec) {
            Close();  // closed or timed out
            return true;
        }
        return false;
    }

    void RefuseTooLarge() {
        ++ls_->refused_413;
        Refuse(
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n",
            true);
    }

    void OnBody(const boost::system::error_code& ec) {
        reading_ = false;
        if (closed_) return;
        if (EndedByError(ec)) return;
        ClearDeadline();
        auto& msg = parser_->get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        auto q = req.target.find('?');
        std::string raw_path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        if (!PercentDecode(raw_path, req.path)) req.path = raw_path;
        req.body = std::move(msg.body());
        req.over_tls = peer_.over_tls;
        keep_alive_ = msg.keep_alive();
        parser_.reset();

        writer_.emplace(req.method == "HEAD");
        ResponsePtr resp = ls_->dispatch(req, peer_);
        switch (resp->delivery()) {
            case Delivery::kNow:
                Finish(resp);
                return;
            case Delivery::kLater:
                phase_ = Phase::kAwait;
                break;
            case Delivery::kStream:
                phase_ = Phase::kStream;
                writer_->SetStatus(200);
                // The status line goes out at once, so a subscriber knows it is connected.
                (void)writer_->Flush();
                Queue(OutItem{writer_->Take(), nullptr});
                Flush();
                if (buffer_.size() == 0)
                    buffer_.shrink_to_fit();  // an idle subscriber holds little
                break;
        }
        current_ = resp;
        resp->Begin(this->shared_from_this());
        if (!closed_ && (phase_ == Phase::kAwait || phase_ == Phase::kStream)) Watch();
    }

    // ---- ending an exchange
    void RenderFallback(const tavo::Error& e) {
        if (!InternalError(e)->Render(*writer_))
            tavo::log::Debugf("failed writing error for error, giving up.");
    }

    void Finish(const ResponsePtr& r) {
        auto st = r->Render(*writer_);
        if (!st) RenderFallback(st.error());
        EndExchange();
    }

    // Drops the session's hold on itself later, on the loop: the caller may
    // still be inside one of its member functions.
    void Unhold() {
        if (held_) asio::post(timer_.get_executor(), [h = std::move(held_)] {});
    }

    void EndExchange() {
        Unhold();
        writer_->Finish();
        Queue(OutItem{writer_->Take(), nullptr});
        writer_.reset();
        phase_ = Phase::kDone;
        // Releases what the response held (a relay entry) now that it is rendered.
        current_.reset();
        if (keep_alive_)
            next_after_write_ = true;
        else
            end_after_write_ = true;
        Flush();
    }

    // A refusal the client should read: written, then the connection ends.
    void Refuse(std::string text, bool linger) {
        phase_ = Phase::kDone;
        Queue(OutItem{std::move(text), nullptr});
        end_after_write_ = true;
        linger_ = linger;
        Flush();
    }

    // ---- watching the socket while an answer is pending
    void Watch() {
        if (reading_ || closed_) return;
        // The client already sent (part of) its next request: that is read
        // once this answer is out, and nothing more meanwhile. A watch here
        // would hold the socket's read, and the buffered request would wait
        // for bytes that never come.
        // No operation then holds the session: it holds itself until the
        // answer is out.
        if (phase_ == Phase::kAwait && buffer_.size() > 0) {
            held_ = this->shared_from_this();
            return;
        }
        reading_ = true;
        if constexpr (!kTls) {
            if (phase_ == Phase::kAwait) {
                // A read rather than a wait: the socket was just read dry, so
                // Asio queues it without a system call, where a wait would
                // re-arm the descriptor (one epoll_ctl per request).
                stream_.async_read_some(
                    buffer_.prepare(4096),
                    [self = this->shared_from_this()](const boost::system::error_code& e,
                                                      size_t n) { self->OnWatchRead(e, n); });
                return;
            }
        }
        Lowest(stream_).async_wait(
            asio::socket_base::wait_read,
            [self = this->shared_from_this()](const boost::system::error_code& ec) {
                self->OnReadable(ec);
            });
    }

    void OnReadable(const boost::system::error_code& ec) {
        reading_ = false;
        if (closed_) return;
        if (ec) {
            Close();
            return;
        }
        if (phase_ == Phase::kRead) {
            StartRequestRead();
            return;
        }
        if (phase_ == Phase::kDone) return;  // the next read starts once the answer is out
        reading_ = true;
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                           const boost::system::error_code& e,
                                                           size_t n) { self->OnWatchRead(e, n); });
    }

    void OnWatchRead(const boost::system::error_code& ec, size_t n) {
        reading_ = false;
        if (closed_) return;
        if (ec) {
            // The client hung up: what the response holds is released now.
            Close();
            return;
        }
        buffer_.commit(n);
        switch (phase_) {
            case Phase::kStream:
                buffer_.consume(buffer_.size());  // nothing more is read on a stream
                Watch();
                return;
            case Phase::kAwait:
                // The next request, sent early, waits in the buffer.
                if (buffer_.size() < ls_->limits.max_head) Watch();
                return;
            case Phase::kRead:
                StartRequestRead();
                return;
            default:
                return;
        }
    }

    // ---- writing
    void Queue(OutItem item) {
        if (item.own.empty() && !item.line) return;
        out_bytes_ += item.size();
        out_.push_back(std::move(item));
    }

    // Gathers what waits into at most kMaxIov buffers, skipping what was sent.
    size_t Gather(iovec* iov) {
        size_t n = 0;
        size_t skip = front_sent_;
        static const char kCrLf[] = "\r\n";
        auto add = [&](const char* p, size_t len) {
            if (skip >= len) {
                skip -= len;
                return;
            }
            iov[n].iov_base = const_cast<char*>(p + skip);
            iov[n].iov_len = len - skip;
            skip = 0;
            ++n;
        };
        for (size_t i = out_head_; i < out_.size() && n + 3 <= kMaxIov; ++i) {
            const OutItem& it = out_[i];
            add(it.own.data(), it.own.size());
            if (it.line) {
                add(it.line->data(), it.line->size());
                add(kCrLf, 2);
            }
        }
        return n;
    }

    void Sent(size_t n) {
        out_bytes_ -= n;
        n += front_sent_;
        while (out_head_ < out_.size() && n >= out_[out_head_].size()) {
            n -= out_[out_head_].size();
            out_[out_head_] = OutItem{};
            ++out_head_;
        }
        front_sent_ = n;
        if (out_head_ == out_.size()) {
            out_.clear();
            out_head_ = 0;
        } else if (out_head_ > 64 && out_head_ * 2 > out_.size()) {
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_head_));
            out_head_ = 0;
        }
    }

    void Flush() {
        if (writing_ || closed_) return;
        while (out_head_ < out_.size()) {
            iovec iov[kMaxIov];
            size_t n = Gather(iov);
            if constexpr (!kTls) {
                msghdr mh{};
                mh.msg_iov = iov;
                mh.msg_iovlen = n;
                ssize_t w = ::sendmsg(stream_.native_handle(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w >= 0) {
                    Sent(static_cast<size_t>(w));
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    Close();
                    return;
                }
                // The client is not taking it now: wait, within the write deadline.
                writing_ = true;
                SetDeadline(ls_->limits.write_timeout_s);
                stream_.async_wait(
                    asio::socket_base::wait_write,
                    [self = this->shared_from_this()](const boost::system::error_code& ec) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) {
                            self->Close();
                            return;
                        }
                        self->Flush();
                    });
                return;
            } else {
                std::vector<asio::const_buffer> bufs;
                bufs.reserve(n);
                for (size_t i = 0; i < n; ++i) bufs.emplace_back(iov[i].iov_base, iov[i].iov_len);
                writing_ = true;
                SetDeadline(ls_->limits.write_timeout_s);
                asio::async_write(stream_, bufs,
                                  [self = this->shared_from_this()](
                                      const boost::system::error_code& ec, size_t w) {
                                      self->writing_ = false;
                                      if (self->closed_) return;
                                      if (ec) {
                                          self->Close();
                                          return;
                                      }
                                      self->Sent(w);
                                      self->Flush();
                                  });
                return;
            }
        }
        Drained();
    }

    void Drained() {
        if (phase_ == Phase::kStream || phase_ == Phase::kAwait) {
            ClearDeadline();
            return;
        }
        if (end_after_write_) {
            end_after_write_ = false;
            if (linger_)
                Linger();
            else
                Close();
            return;
        }
        if (next_after_write_) {
            next_after_write_ = false;
            DoRead();
        }
    }

    // Stops sending and reads what the client still sends for a moment, so
    // that it reads our refusal instead of a reset.
    void Linger() {
        boost::system::error_code ignored;
        Lowest(stream_).shutdown(asio::socket_base::shutdown_send, ignored);
        SetDeadline(1);
        linger_reads_ = 0;
        LingerRead();
    }
    void LingerRead() {
        if (closed_) return;
        if (++linger_reads_ > 256) {
            Close();
            return;
        }
        buffer_.consume(buffer_.size());
        Lowest(stream_).async_read_some(
            buffer_.prepare(65536),
            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                if (ec) {
                    self->Close();
                    return;
                }
                self->LingerRead();
            });
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        Unhold();
        boost::system::error_code ignored;
        Lowest(stream_).close(ignored);
        timer_.cancel();
        out_.clear();
        out_head_ = 0;
        // A hang-up releases what the response holds (its relay entry) at once.
        current_.reset();
    }

    Stream stream_;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    std::shared_ptr<ListenerState> ls_;
    Peer peer_;
    Phase phase_ = Phase::kRead;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<BufferWriter> writer_;
    ResponsePtr current_;
    bool keep_alive_ = false;
    bool reading_ = false;           // a read or a wait for input is outstanding
    std::shared_ptr<Session> held_;  // see Watch
    static constexpr int kMaxParseDepth = 4;
    int parse_depth_ = 0;   // requests parsed from the buffer, one inside another
    bool writing_ = false;  // a write or a wait for room is outstanding
    bool closed_ = false;
    bool end_after_write_ = false;
    bool next_after_write_ = false;
    bool linger_ = false;
    int linger_reads_ = 0;
    std::vector<OutItem> out_;
    size_t out_head_ = 0;    // first item not yet fully written
    size_t front_sent_ = 0;  // bytes of that item already written
    size_t out_bytes_ = 0;
};

std::string UnixPeerAddress(int fd) {
    sockaddr_un sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    size_t path_len =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (path_len == 0) return "@";  // unnamed peer
    if (sa.sun_path[0] == '\0') return "@" + std::string(sa.sun_path + 1, path_len - 1);
    return std::string(sa.sun_path, strnlen(sa.sun_path, path_len));
}

// Accepts on the loop and makes a session of every connection within budget.
template <class Protocol>
class AsioListener final : public Listener {
    using Acceptor = asio::basic_socket_acceptor<Protocol>;
    struct Shared {
        explicit Shared(asio::io_context& loop) : acceptor(loop), backoff(loop) {}
        Acceptor acceptor;
        asio::steady_timer backoff;
        bool closed = false;
        std::shared_ptr<ListenerState> state = std::make_shared<ListenerState>();
        std::shared_ptr<ssl::context> tls;
    };

  public:
    AsioListener(asio::io_context& loop, const Protocol& proto, int fd, std::string addr,
                 const std::shared_ptr<ssl::context>& tls)
        : s_(std::make_shared<Shared>(loop)), addr_(std::move(addr)) {
        s_->acceptor.assign(proto, fd);
        s_->tls = tls;
    }
    ~AsioListener() override { Close(); }

    void Serve(Dispatcher dispatch, ServerLimits limits) override {
        s_->state->dispatch = std::move(dispatch);
        s_->state->limits = limits;
        Accept(s_);
    }

    void Close() override {
        if (s_->closed) return;
        s_->closed = true;
        boost::system::error_code ignored;
        s_->acceptor.close(ignored);
        s_->backoff.cancel();
        if constexpr (std::is_same_v<Protocol, asio::local::stream_protocol>)
            ::unlink(addr_.c_str());
    }

    std::string Address() const override { return addr_; }
    int Open() const override { return s_->state->open; }
    ListenerStats Stats() const override {
        const auto& st = *s_->state;
        return {st.open, st.handshakes_refused, st.refused_413, st.refused_431};
    }

  private:
    static void Accept(std::shared_ptr<Shared> s) {
        if (s->closed) return;
        s->acceptor.async_accept(
            [s](const boost::system::error_code& ec, typename Protocol::socket sock) {
                if (s->closed) return;
                if (ec) {
                    if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                        ec.value() == ENOBUFS || ec.value() == ENOMEM) {
                        // Out of descriptors: back off instead of spinning.
                        s->backoff.expires_after(std::chrono::milliseconds(100));
                        s->backoff.async_wait([s](const boost::system::error_code& e) {
                            if (!e) Accept(s);
                        });
                        return;
                    }
                    if (ec != asio::error::operation_aborted) Accept(s);
                    return;
                }
                Admit(s, std::move(sock));
                Accept(s);
            });
    }

    static void Admit(const std::shared_ptr<Shared>& s, typename Protocol::socket sock) {
        auto& st = *s->state;
        boost::system::error_code ignored;
        if (st.open >= st.limits.max_connections) {
            if constexpr (!std::is_same_v<Protocol, asio::local::stream_protocol>)
                ++st.handshakes_refused;
            sock.close(ignored);
            return;
        }
        if constexpr (std::is_same_v<Protocol, asio::local::stream_protocol>) {
            Peer peer;
            peer.unix_address = UnixPeerAddress(sock.native_handle());
            std::make_shared<Session<UnixSocket>>(s->state, std::move(peer), std::move(sock))
                ->Start();
        } else {
            // Connections that have not proved anything yet get a smaller budget.
            if (st.handshaking >= st.limits.max_handshakes) {
                ++st.handshakes_refused;
                sock.close(ignored);
                return;
            }
            sock.set_option(asio::ip::tcp::no_delay(true), ignored);
            std::make_shared<Session<TlsStream>>(s->state, Peer{}, std::move(sock), *s->tls)
                ->Start();
        }
    }

    std::shared_ptr<Shared> s_;
    std::string addr_;
};

}  // namespace

Result<std::unique_ptr<Listener>> ListenUnix(asio::io_context& loop, const std::string& path) {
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
    return std::unique_ptr<Listener>(new AsioListener<asio::local::stream_protocol>(
        loop, asio::local::stream_protocol(), fd, path, nullptr));
}

Result<std::unique_ptr<Listener>> ListenTLS(asio::io_context& loop, const std::string& addr,
                                            const std::shared_ptr<ssl::context>& tls) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos)
        return Fail(Sprintf("listen tcp %s: missing port in address", addr));
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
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
            auto proto = ai->ai_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
            freeaddrinfo(res);
            return std::unique_ptr<Listener>(
                new AsioListener<asio::ip::tcp>(loop, proto, fd, addr, tls));
        }
        last = tavo::ErrnoText(errno);
        ::close(fd);
    }
    freeaddrinfo(res);
    return Fail(Sprintf("listen tcp %s: bind: %s", addr, last));
}

}  // namespace tavod
