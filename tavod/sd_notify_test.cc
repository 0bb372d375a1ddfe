/*
 * Tests NotifyReady against a real listener. Each case binds a non-blocking datagram socket to a
 * temporary path or an abstract name, points NOTIFY_SOCKET at it, calls NotifyReady and reads what
 * arrived. Take returns "<nothing>" when no datagram is queued, so the negative case checks for
 * absence without waiting.
 */
#include "tavod/sd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A datagram socket bound to a path or (leading '@') an abstract name; the
// socket is non-blocking so a missing notice fails the test instead of hanging.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string& name) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        // Uses the same length rule as NotifyReady: the family field plus the name bytes, with no
        // terminating NUL, so an abstract name matches exactly.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    }
    ~Listener() { ::close(fd); }
    std::string Take() const {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
    }
};

std::string TempSocketPath() {
    char dir[] = "/tmp/sd_notify_test.XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    return std::string(dir) + "/notify";
}

TEST(NotifyReady, SendsReadyToPathSocket) {
    const std::string path = TempSocketPath();
    Listener l(path);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    tavod::NotifyReady();
    EXPECT_EQ(l.Take(), "READY=1");
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(NotifyReady, SendsReadyToAbstractSocket) {
    // The pid keeps this abstract name apart from other test processes on the host.
    const std::string name = "@tavod-notify-test-" + std::to_string(::getpid());
    Listener l(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    tavod::NotifyReady();
    EXPECT_EQ(l.Take(), "READY=1");
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(NotifyReady, SendsNothingWithoutTheVariable) {
    const std::string path = TempSocketPath();
    Listener l(path);
    ::unsetenv("NOTIFY_SOCKET");
    tavod::NotifyReady();
    ::setenv("NOTIFY_SOCKET", "", 1);
    tavod::NotifyReady();
    // Both the unset and the empty variable are tried before this one read, so a datagram from
    // either call would be returned here instead of "<nothing>".
    EXPECT_EQ(l.Take(), "<nothing>");
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
