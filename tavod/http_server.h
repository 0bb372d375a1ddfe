// The daemon's HTTP/1.1 server: asynchronous sessions on the daemon's event
// loop, no thread of their own.
//
// A session reads one request (head at most 64 KiB, body at most 8 MiB;
// larger ones get 431/413 and the connection ends), asks the dispatcher for a
// response and writes it, and goes on while the client keeps the connection
// alive. Every step has a deadline: 10 s for a TLS handshake, 300 s to read a
// request, 60 s for a write the client does not take. An answer that comes
// later (a service's answer, a stream of events, work done on the worker pool)
// is delivered to the session by the relay; meanwhile the session watches its
// socket, and a hang-up releases what the response holds at once.
//
// Each listener has its own connection budget, and TLS connections that have
// not finished their handshake a smaller one, so connections to the TCP port
// can never use up the unix socket's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "middleware/shared/error.h"
#include "tavod/request.h"
#include "tavod/response.h"

namespace boost::asio::ssl {
class context;
}

namespace tavod {

struct Peer {
    bool over_tls = false;
    std::string unix_address;            // "@" for an unnamed unix peer
    std::vector<std::string> cert_ders;  // certificates the TLS client presented, leaf first
};

// Called on the loop; a response that takes time answers later (Delivery).
using Dispatcher = std::function<ResponsePtr(Request&, const Peer&)>;

struct ServerLimits {
    size_t max_head = 64 * 1024;
    size_t max_body = 8 * 1024 * 1024;
    int max_connections = 16384;  // open at once on this listener
    int max_handshakes = 512;     // TLS connections still in their handshake
    int read_timeout_s = 300;     // idle keep-alive and slow requests
    int write_timeout_s = 60;
    int handshake_timeout_s = 10;
};

class Listener;

// What a listener counts, for the metrics route.
struct ListenerStats {
    int open = 0;                          // connections open now
    std::uint64_t handshakes_refused = 0;  // TLS: failed, timed out or over budget
    std::uint64_t refused_413 = 0;         // body over the limit
    std::uint64_t refused_431 = 0;         // head over the limit
};

// Binds a unix stream socket at `path` (an existing file there is an error).
tavo::Result<std::unique_ptr<Listener>> ListenUnix(boost::asio::io_context& loop,
                                                   const std::string& path);
// Binds a TCP address "host:port"; connections speak TLS with `tls`.
tavo::Result<std::unique_ptr<Listener>> ListenTLS(
    boost::asio::io_context& loop, const std::string& addr,
    const std::shared_ptr<boost::asio::ssl::context>& tls);

class Listener {
  public:
    virtual ~Listener() = default;
    // Starts accepting on the loop.
    virtual void Serve(Dispatcher dispatch, ServerLimits limits) = 0;
    // Stops accepting (a unix listener also removes its socket file).
    virtual void Close() = 0;
    virtual std::string Address() const = 0;
    // Connections open now.
    virtual int Open() const = 0;
    virtual ListenerStats Stats() const = 0;
};

}  // namespace tavod
