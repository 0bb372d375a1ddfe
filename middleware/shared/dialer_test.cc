#include "middleware/shared/dialer.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

namespace tavo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A minimal root (a container without /etc/hosts) cannot resolve "localhost";
// tests that dial it by name are skipped there rather than failed.
bool LocalhostResolves() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only the return code matters, and any result list is freed at once.
    const int rc = ::getaddrinfo("localhost", "80", &hints, &res);
    if (res != nullptr) ::freeaddrinfo(res);
    return rc == 0;
}

// The do/while wrapper makes the macro a single statement that takes a trailing semicolon, and
// GTEST_SKIP returns from the test body it expands in.
#define SKIP_UNLESS_LOCALHOST_RESOLVES()                                                       \
    do {                                                                                       \
        if (!LocalhostResolves())                                                              \
            GTEST_SKIP() << "\"localhost\" does not resolve on this machine (no /etc/hosts?)"; \
    } while (false)

TEST(SplitHostPortTest, Table) {
    struct Case {
        std::string in, host, port, err;
    } cases[] = {
        {"127.0.0.1:8081", "127.0.0.1", "8081", ""},
        {"localhost:80", "localhost", "80", ""},
        {"[::1]:443", "::1", "443", ""},
        {":9", "", "9", ""},
        {"host:", "host", "", ""},
        {"nohost", "", "", "address nohost: missing port in address"},
        {"::1:80", "", "", "address ::1:80: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
        {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
    };
    // An empty expected error marks a case that must succeed. Otherwise the whole message must
    // match, including the address as given.
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.in);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message;
            EXPECT_EQ(r->first, c.host) << c.in;
            EXPECT_EQ(r->second, c.port) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message, c.err);
        }
    }
}

// A listener on 127.0.0.1 only, so the same port on ::1 refuses.
struct V4Listener {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port, which Port() reads back.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    unsigned short Port() const { return acceptor.local_endpoint().port(); }
};

TEST(DialerTest, TriesEachAddressInOrderUntilOneAccepts) {
    V4Listener l;
    asio::io_context ioc;
    std::vector<tcp::endpoint> eps = {
        tcp::endpoint(asio::ip::make_address("::1"), l.Port()),        // refuses
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.Port()),  // accepts
    };
    // The address string only labels errors here; the endpoints are dialled exactly as listed.
    auto s = DialEndpoints(ioc, eps, "dual:" + std::to_string(l.Port()));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->remote_endpoint().address().to_string(), "127.0.0.1");
}

TEST(DialerTest, NoAddressAcceptsNamesTheAddressAsGiven) {
    SKIP_UNLESS_LOCALHOST_RESOLVES();
    unsigned short port;
    {
        V4Listener l;
        port = l.Port();
    }  // closed again: the port now refuses on both families
    asio::io_context ioc;
    std::string addr = "localhost:" + std::to_string(port);
    std::vector<tcp::endpoint> eps = {
        tcp::endpoint(asio::ip::make_address("::1"), port),
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
    };
    auto s = DialEndpoints(ioc, eps, addr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Unable to connect to: " + addr);

    auto r = RFC3493Dialer(ioc, "tcp", addr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Unable to connect to: " + addr);

    // An empty endpoint list tries nothing and still gives the same failure message.
    auto none = DialEndpoints(ioc, {}, addr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Unable to connect to: " + addr);
}

TEST(DialerTest, ResolvesHostNames) {
    SKIP_UNLESS_LOCALHOST_RESOLVES();
    V4Listener l;
    asio::io_context ioc;
    auto s = RFC3493Dialer(ioc, "tcp", "localhost:" + std::to_string(l.Port()));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->remote_endpoint().address().to_string(), "127.0.0.1");

    // tcp4 with an IPv4 literal keeps the resolved address, because its family matches.
    auto lit = RFC3493Dialer(ioc, "tcp4", "127.0.0.1:" + std::to_string(l.Port()));
    ASSERT_TRUE(lit) << lit.error().message;
}

TEST(DialerTest, BadInputIsAnError) {
    asio::io_context ioc;
    auto noport = RFC3493Dialer(ioc, "tcp", "localhost");
    ASSERT_FALSE(noport);
    EXPECT_EQ(noport.error().message, "address localhost: missing port in address");

    // udp is none of tcp, tcp4 or tcp6, so it fails before any lookup.
    auto badnet = RFC3493Dialer(ioc, "udp", "localhost:1");
    ASSERT_FALSE(badnet);

    // The .invalid top-level name is reserved and never resolves, so the lookup is certain to
    // fail. Only the message prefix is checked, because the resolver's text varies.
    auto unresolvable = RFC3493Dialer(ioc, "tcp", "no-such-host.invalid:1");
    ASSERT_FALSE(unresolvable);
    EXPECT_NE(unresolvable.error().message.find("lookup no-such-host.invalid"), std::string::npos);
}

}  // namespace
}  // namespace tavo
