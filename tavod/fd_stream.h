// A blocking socket as a Beast/Asio synchronous stream.
//
// Asio's own blocking sockets retry a timed-out receive with an unbounded poll,
// so SO_RCVTIMEO/SO_SNDTIMEO would never fire; this stream calls recv/send
// itself and turns a time-out into an error. It also serves as the next layer of
// asio::ssl::stream for the TLS listener.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>

namespace tavod {

// Each FdStream reports this context's executor, which Beast and asio::ssl::stream require,
// although the stream's own reads and writes never run on it.
boost::asio::io_context& SharedIoContext();

class FdStream {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using lowest_layer_type = FdStream;

    // Takes ownership of the descriptor; the destructor closes it.
    explicit FdStream(int fd) : fd_(fd) {}
    // A moved-from stream holds -1, so its destructor closes nothing.
    FdStream(FdStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FdStream(const FdStream&) = delete;
    ~FdStream() {
        if (fd_ >= 0) ::close(fd_);
    }

    executor_type get_executor() { return SharedIoContext().get_executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    int fd() const { return fd_; }

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        // Only the first non-empty buffer is filled, which read_some allows; if every buffer is
        // empty, it returns 0 without an error.
        auto b = *boost::asio::buffer_sequence_begin(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (it->size() > 0) {
                b = *it;
                break;
            }
        }
        if (b.size() == 0) {
            ec = {};
            return 0;
        }
        for (;;) {
            // On a blocking socket with SO_RCVTIMEO set, recv fails with EAGAIN or EWOULDBLOCK
            // when the time runs out, and that becomes timed_out below.
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n > 0) {
                ec = {};
                return static_cast<size_t>(n);
            }
            // A return of 0 means the peer shut down its sending side, which Beast reads as end of
            // stream.
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            // A signal that interrupts the call restarts it, and the time-out clock starts again.
            if (errno == EINTR) continue;
            ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? make_error_code(boost::asio::error::timed_out)
                                                           : boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (it->size() == 0) continue;
            for (;;) {
                // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising
                // SIGPIPE.
                ssize_t n = ::send(fd_, it->data(), it->size(), MSG_NOSIGNAL);
                if (n >= 0) {
                    ec = {};
                    return static_cast<size_t>(n);
                }
                if (errno == EINTR) continue;
                ec = (errno == EAGAIN || errno == EWOULDBLOCK)
                         ? make_error_code(boost::asio::error::timed_out)
                         : boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
        // When every buffer is empty, nothing is sent and no error is set.
        ec = {};
        return 0;
    }
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    int fd_;
};

}  // namespace tavod
