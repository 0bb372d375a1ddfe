// The daemon's HTTP/1.1 server: one thread per connection, blocking I/O.
//
// A connection thread reads one request (head at most 64 KiB, body at most
// 8 MiB; larger ones get 431/413 and the connection ends), asks the
// dispatcher for a response, renders it and releases it, and goes on while the
// client keeps the connection alive. Sockets carry send/receive time-outs so a
// stalled peer cannot hold a thread for ever, and the number of open
// connections is bounded.
//
// A response that holds a queue (a single answer or a stream) is watched while
// it renders: one epoll thread notices when its client hangs up and releases it
// at once, which is what ends a stream whose subscriber went away.
#pragma once

#include <atomic>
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

using Dispatcher = std::function<ResponsePtr(Request&, const Peer&)>;

struct ServerLimits {
    size_t max_head = 64 * 1024;
    size_t max_body = 8 * 1024 * 1024;
    int max_connections = 16384;
    int read_timeout_s = 300;  // idle keep-alive and slow request bodies
    int write_timeout_s = 60;
};

class Listener;

// Binds a unix stream socket at `path` (an existing file there is an error).
tavo::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);
// Binds a TCP address "host:port"; connections speak TLS with `tls`.
tavo::Result<std::unique_ptr<Listener>> ListenTLS(const std::string& addr,
                                                  std::shared_ptr<boost::asio::ssl::context> tls);

class Listener {
public:
    virtual ~Listener() = default;
    // Accepts and serves until Close; returns an error if accepting fails for
    // another reason than the close.
    virtual tavo::Status Serve(Dispatcher dispatch, ServerLimits limits) = 0;
    // Stops accepting (a unix listener also removes its socket file).
    virtual void Close() = 0;
    virtual std::string Address() const = 0;
    virtual int fd() const = 0;
};

// Open connections across all listeners (benchmarks and tests read it).
int OpenConnections();

}  // namespace tavod
