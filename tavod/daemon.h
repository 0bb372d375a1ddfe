// The daemon's HTTP front: start-up order, the route table, the trust decision
// and the request wrapper every route goes through.
//
// One event loop (an io_context run by the thread that calls Run) owns the
// connections, the service table and the relay; stop signals arrive as events
// through a signalfd. Handlers that block (key generation, fsync'd profile
// writes, the thread dump) run on a small worker pool and their answer is
// posted back to the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "middleware/shared/error.h"
#include "tavod/http_server.h"
#include "tavod/request.h"
#include "tavod/response.h"
#include "tavod/service_manager.h"
#include "tavod/trust_store.h"

namespace tavod {

class Daemon;
using Handler = std::function<ResponsePtr(Daemon&, const Request&, const std::string& user)>;

// One row of the route table.
struct Command {
    std::string name;
    bool untrustedGet = false;
    bool untrustedPost = false;
    Handler get, put, post, del;
    bool offLoop = false;  // the handlers block: they run on the worker pool
};

class Daemon {
  public:
    // `listen_override` replaces the configured TLS listen address ("serve --tcp").
    static tavo::Result<std::unique_ptr<Daemon>> StartDaemon(
        std::optional<std::string> listen_override = {});
    ~Daemon();
    // Runs the loop on the calling thread until SIGINT or SIGTERM (which must
    // be blocked in every thread), then stops the services and the listeners.
    tavo::Status Run();

    TrustStore& Trust() { return clientCerts; }
    serviceManager& Services() { return services; }
    const std::string& CertFile() const { return certf; }
    const std::string& KeyFile() const { return keyf; }

    // The request wrapper's decision: trusted, and under which name.
    std::pair<bool, std::string> isTrustedClient(const Peer& peer) const;
    // Routing, trust and method dispatch of one request.
    ResponsePtr Dispatch(Request& r, const Peer& peer);
    // The counters of the services and listeners in the Prometheus text format.
    std::string MetricsText();

  private:
    Daemon();

    boost::asio::io_context loop;  // first member: the last to go
    boost::asio::thread_pool workers;
    serviceManager services;
    std::unique_ptr<Listener> unixl;
    std::unique_ptr<Listener> tcpl;
    std::string certf, keyf;
    std::vector<Command> mux;
    TrustStore clientCerts;
};

const std::vector<Command>& RouteTable();

}  // namespace tavod
