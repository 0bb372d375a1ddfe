/*
 * Splits a host:port string, resolves the host and connects to the resolved addresses one at a
 * time on the caller's io_context. RFC3493Dialer validates the address and network, resolves
 * synchronously, filters endpoints by family and hands them to DialEndpoints. DialEndpoints starts
 * one asynchronous connect per endpoint and waits through RunUntilDone, which enforces the
 * deadline. Each connect's handler writes loop locals, so RunUntilDone must not return before that
 * handler has run.
 */
#include "middleware/shared/dialer.h"

#include <boost/asio/connect.hpp>
#include <boost/system/error_code.hpp>

#include "middleware/shared/strfmt.h"

namespace tavo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool RunUntilDone(asio::io_context& ioc, const bool& done, Deadline deadline,
                  const std::function<void()>& cancel) {
    // restart clears the stopped state left when an earlier run ran out of work; without it,
    // run_one would return at once.
    ioc.restart();
    while (!done) {
        std::size_t ran = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
        if (ran == 0) break;  // deadline passed (or, defensively, no work left)
    }
    if (done) return true;
    cancel();
    ioc.restart();
    // After cancel the operation completes with an error, and its handler must run before the
    // locals it writes go out of scope. This loop runs handlers until done is set or nothing is
    // left.
    while (!done && ioc.run_one() != 0) {
    }
    return false;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
    auto addrErr = [&](std::string_view why) {
        return Fail(Sprintf("address %s: %s", std::string(hostport), std::string(why)));
    };
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host;
    if (!hostport.empty() && hostport[0] == '[') {
        auto end = hostport.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hostport.size()) return addrErr("missing port in address");
        // For "[::1]:80", end is 4 and colon is 5, so they are adjacent. "[::1]x:80" gives missing
        // port, and "[::1]:8:0" gives too many colons.
        if (end + 1 != colon)
            return hostport[end + 1] == ':' ? addrErr("too many colons in address")
                                            : addrErr("missing port in address");
        host = hostport.substr(1, end - 1);
        if (host.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    } else {
        host = hostport.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
        if (host.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
        if (host.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
    }
    std::string_view port = hostport.substr(colon + 1);
    if (port.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (port.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
    return std::pair{std::string(host), std::string(port)};
}

Result<tcp::socket> DialEndpoints(asio::io_context& ioc,
                                  const std::vector<tcp::endpoint>& endpoints,
                                  std::string_view address, Deadline deadline) {
    for (const auto& ep : endpoints) {
        tcp::socket sock(ioc);
        boost::system::error_code result;
        bool done = false;
        sock.async_connect(ep, [&](boost::system::error_code ec) {
            result = ec;
            done = true;
        });
        // A timed-out attempt ends the whole dial: the remaining endpoints are not tried, because
        // the deadline has already passed.
        if (!RunUntilDone(ioc, done, deadline, [&] { sock.close(); })) break;  // out of time
        if (!result) return sock;
    }
    return Fail("Unable to connect to: " + std::string(address));
}

Result<tcp::socket> RFC3493Dialer(asio::io_context& ioc, std::string_view network,
                                  std::string_view address, Deadline deadline) {
    auto hp = SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    auto& [host, port] = *hp;

    bool want4 = network == "tcp" || network == "tcp4";
    bool want6 = network == "tcp" || network == "tcp6";
    if (!want4 && !want6)
        return Fail(Sprintf("dial %s %s: unknown network %s", std::string(network),
                            std::string(address), std::string(network)));

    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    // An empty host means the local system, as in Go's dialer.
    auto results = resolver.resolve(host.empty() ? "localhost" : host, port, ec);
    if (ec) return Fail(Sprintf("lookup %s: %s", host, ec.message()));

    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results) {
        const auto& ep = r.endpoint();
        // Keeps only the families that the network allows, in the resolver's order. With none
        // left, DialEndpoints fails with the usual message.
        if ((ep.address().is_v4() && want4) || (ep.address().is_v6() && want6))
            endpoints.push_back(ep);
    }
    return DialEndpoints(ioc, endpoints, address, deadline);
}

}  // namespace tavo
