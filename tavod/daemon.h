// The daemon's HTTP front: start-up order, the route table, the trust decision
// and the request wrapper every route goes through.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/sync/task_group.h"
#include "tavod/http_server.h"
#include "tavod/request.h"
#include "tavod/response.h"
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
};

// The stop reason: the one error that means "asked to stop".
const tavo::Error& StopReason();

class Daemon {
public:
    // `listen_override` replaces the configured TLS listen address ("serve --tcp").
    static tavo::Result<std::unique_ptr<Daemon>> StartDaemon(std::optional<std::string> listen_override = {});
    tavo::Status Stop();

    TrustStore& Trust() { return clientCerts; }
    const std::string& CertFile() const { return certf; }
    const std::string& KeyFile() const { return keyf; }

    // The request wrapper's decision: trusted, and under which name.
    std::pair<bool, std::string> isTrustedClient(const Peer& peer) const;
    // Routing, trust and method dispatch of one request.
    ResponsePtr Dispatch(Request& r, const Peer& peer);

private:
    Daemon() = default;

    tavo::sync::TaskGroup tasks;
    std::unique_ptr<Listener> unixl;
    std::unique_ptr<Listener> tcpl;
    std::string certf, keyf;
    std::vector<Command> mux;
    TrustStore clientCerts;
};

const std::vector<Command>& RouteTable();

}  // namespace tavod
