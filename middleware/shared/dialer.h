// Dialing the TCP address of a TLS remote.
//
// RFC 3493 leaves the order of a host's addresses to the resolver; we honour it
// and try each address in turn until one accepts, so a host that resolves to an
// IPv6 address nobody listens on still reaches the IPv4 listener behind it.
//
// The client runs every network step on a private io_context with one absolute
// deadline for the whole exchange; `RunUntilDone` is that one mechanism, shared
// by the dialer and the client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "middleware/shared/error.h"

namespace tavo {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Runs `ioc` until `done` becomes true. When the deadline passes first, calls
// `cancel` (which must make the pending operation complete, e.g. by closing its
// socket), lets the operation finish, and returns false.
bool RunUntilDone(boost::asio::io_context& ioc, const bool& done, Deadline deadline,
                  const std::function<void()>& cancel);

// Go's net.SplitHostPort: "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Resolves the host of `address` and connects to each resolved address in the
// resolver's order; the first that accepts is returned. network is "tcp",
// "tcp4" or "tcp6". Fails with "Unable to connect to: <address>" when none
// accepts. The deadline, when given, bounds the connection attempts (it belongs
// to the caller's exchange; the dialer has no limit of its own).
Result<boost::asio::ip::tcp::socket> RFC3493Dialer(boost::asio::io_context& ioc,
                                                   std::string_view network,
                                                   std::string_view address,
                                                   Deadline deadline = std::nullopt);

// The connecting half of RFC3493Dialer over addresses already resolved (a seam
// for tests, which cannot make the system resolver return two addresses).
Result<boost::asio::ip::tcp::socket> DialEndpoints(
    boost::asio::io_context& ioc, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    std::string_view address, Deadline deadline = std::nullopt);

}  // namespace tavo
