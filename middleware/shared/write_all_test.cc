/*
 * Tests WriteAll over a real pipe: a plain write, waiting on a full non-blocking pipe while a
 * reader drains it, and the error for a bad descriptor.
 */
#include "middleware/shared/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tavo {
namespace {

struct Pipe {
    // An end is set to -1 once a test closes it, so the destructor does not close it twice.
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    std::string Drain() {
        std::string got;
        char buf[65536];
        // Reads until end of file or an error, so the write end must be closed first or this
        // blocks.
        for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) got.append(buf, n);
        return got;
    }
};

TEST(WriteAll, WritesEverything) {
    Pipe p;
    ASSERT_TRUE(WriteAll(p.fd[1], "hello\n"));
    ::close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(p.Drain(), "hello\n");
}

// A non-blocking pipe fills up after 64 KiB: the writer waits for the reader
// instead of giving up with EAGAIN.
TEST(WriteAll, WaitsOnAFullNonBlockingPipe) {
    Pipe p;
    ASSERT_EQ(::fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
    // 1 MiB is far more than the pipe holds, so write must hit EAGAIN along the way.
    const std::string text(1 << 20, 'x');
    std::string got;
    std::thread reader([&] { got = p.Drain(); });
    Status st = WriteAll(p.fd[1], text);
    ::close(p.fd[1]);
    p.fd[1] = -1;
    reader.join();
    EXPECT_TRUE(st);
    EXPECT_EQ(got.size(), text.size());
}

TEST(WriteAll, ReportsTheFailureWithErrno) {
    // Descriptor -1 makes write fail at once with EBADF.
    Status st = WriteAll(-1, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write: bad file descriptor");
    EXPECT_EQ(st.error().sys_errno, EBADF);
}

}  // namespace
}  // namespace tavo
