/*
 * Opens the store file under an exclusive flock, creating missing directories and the file, and
 * reads or writes the whole file through the held descriptor. Open makes parent directories with
 * MkdirAll, opens the file, then polls a non-blocking lock until it is taken or the next wait
 * would pass the timeout. The object owns the descriptor: a move leaves the source at -1, and
 * Close or destruction releases the lock. ReadAll and WriteAll use positioned I/O from offset 0,
 * so they never depend on the descriptor's file offset.
 */
#include "riggle/db/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace riggle::db {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{50};

// Message form is "op path: reason", with the reason from strerror.
Error SysError(std::string_view op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// Recurses to the parent before creating `dir`; an existing directory or an empty path ends the
// recursion, and an existing non-directory is an error.
Status MkdirAll(const std::string& dir, mode_t mode) {
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
        if (!dir.empty() && !S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
        return {};
    }
    // Searching from the last non-slash character ignores trailing slashes: for "a/b/" the parent
    // is "a"; a slash at index 0 means the parent is the root, which is not recursed into.
    const auto slash = dir.find_last_of('/', dir.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0) {
        if (auto s = MkdirAll(dir.substr(0, slash), mode); !s) return s;
    }
    // Accepting EEXIST covers a directory that appears between the stat above and this mkdir.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return Fail(SysError("mkdir", dir, errno));
    return {};
}

Result<LockedFile> LockedFile::Open(const std::string& path, std::chrono::milliseconds timeout) {
    // Only a slash past index 0 names a parent to create; a bare file name or a file directly
    // under the root needs none.
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto s = MkdirAll(path.substr(0, slash), 0750); !s) return Fail(s.error());
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(SysError("open", path, errno));
    // Wrapped before locking so that every failing return below closes the descriptor.
    LockedFile file(fd, path);

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
        // An interrupted call is retried at once, without a sleep.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Fail(SysError("flock", path, errno));
        const auto waited = std::chrono::steady_clock::now() - start;
        // Fails rather than sleep past the deadline: with 300 ms, the first check after more than
        // 250 ms of waiting gives up, since 250 + 50 would exceed 300. A zero timeout never gives
        // up.
        if (timeout.count() != 0 && waited + kRetryInterval > timeout) {
            return Fail("timeout: the lock on " + path + " was not obtained within " +
                        std::to_string(timeout.count()) + " ms");
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
}

// The source keeps fd -1, so its destructor closes nothing.
LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Closes this object's descriptor, releasing its lock, before taking the other's; a self-move
// changes nothing.
LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

LockedFile::~LockedFile() {
    Close();
}

void LockedFile::Close() {
    // Resetting to -1 makes a repeated Close, or the destructor after Close, do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<std::uint64_t> LockedFile::Size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<std::uint8_t>> LockedFile::ReadAll() const {
    auto size = Size();
    if (!size) return Fail(size.error());
    // Sized from fstat; the loop then reads until the buffer is full or the file ends early.
    std::vector<std::uint8_t> buf(*size);
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n =
            ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(SysError("read", path_, errno));
        if (n == 0) break;  // shrank meanwhile: what was read is the file
        done += static_cast<std::size_t>(n);
    }
    buf.resize(done);
    return buf;
}

Status LockedFile::WriteAll(std::span<const std::uint8_t> data) const {
    std::size_t done = 0;
    // Writes from offset 0 and never truncates, so a longer file keeps its tail beyond `data`.
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(SysError("write", path_, errno));
        done += static_cast<std::size_t>(n);
    }
    // Success is reported only after fdatasync has flushed the data to disk.
    if (::fdatasync(fd_) != 0) return Fail(SysError("sync", path_, errno));
    return {};
}

}  // namespace riggle::db
