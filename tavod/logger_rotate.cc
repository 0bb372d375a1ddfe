#include "tavod/logger_rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "middleware/shared/write_all.h"

namespace tavod {
namespace {

constexpr size_t kCopyChunk = 32 * 1024;

// Identity of the waiter's failures.
constexpr char kLogRotateErrorTag = 0;

// Writes all of `bytes` to the log file (opened blocking, so the kit's write
// never waits for room); a failure names the file.
tavo::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    if (auto st = tavo::WriteAll(fd, bytes); !st)
        return tavo::Fail(tavo::SysError("write", path, st.error().sys_errno));
    return {};
}

}  // namespace

std::optional<PathMetadata> NewPathMetadata(const std::string& path) {
    if (path.empty()) {
        // The working directory is no log file.
        tavo::log::Debugf("%v\n", "empty log file path");
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) {
        tavo::log::Debugf("%v\n", ec.message());
        return std::nullopt;
    }
    abs = abs.lexically_normal();
    // "/var/log/svc/" names the element svc, as it does for the shell.
    std::string p = abs.string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    abs = p;

    PathMetadata m;
    m.Path = p;
    m.BaseDir = abs.parent_path().string();
    const std::string last = abs.filename().string();
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos) {
        m.Basename = last;
    } else {
        m.Basename = last.substr(0, dot);
        m.Extension = last.substr(dot);
    }
    return m;
}

bool IsFileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int64_t GetFileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

std::string GenerateLogFilename(int index, const std::string& dir, const std::string& base,
                                const std::string& ext) {
    if (index == 0) return tavo::Sprintf("%s/%s%s", dir, base, ext);
    return tavo::Sprintf("%s/%s-%d%s", dir, base, index, ext);
}

LoggerFile::LoggerFile(PathMetadata info, int64_t max_size, int64_t max_backups)
    : MaxFileSize(max_size), MaxBackupFiles(max_backups), info_(std::move(info)) {}

LoggerFile::~LoggerFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LoggerFile::nameAt(int64_t index) const {
    return GenerateLogFilename(static_cast<int>(index), info_.BaseDir, info_.Basename,
                               info_.Extension);
}

tavo::Status LoggerFile::openLogFile() {
    tavo::log::Debugf("Log rotate: reopen log file %v", info_.Path);
    const int fd = ::open(info_.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    fd_ = fd;
    if (fd < 0) return tavo::Fail(tavo::SysError("open", info_.Path, errno));
    return {};
}

tavo::Status LoggerFile::closeLogFile() {
    if (fd_ < 0) return tavo::Fail(tavo::SysError("close", info_.Path, EBADF));
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error, so it is
    // never retried.
    if (::close(fd) != 0) return tavo::Fail(tavo::SysError("close", info_.Path, errno));
    return {};
}

tavo::Status LoggerFile::Close() {
    tavo::log::Debugf("Log rotate: close log file %v", info_.Path);
    return closeLogFile();
}

// Shifts every file of the set one index up, the oldest first so that nothing
// is overwritten but the last backup. Each file moves by exactly one index, so
// a set with gaps (a backup removed by hand, or the live file missing) keeps its
// order and never has a newer file renamed over an older one.
tavo::Status LoggerFile::rotateFiles() {
    if (MaxBackupFiles <= 1) {
        // No backup is kept: the full live file is simply started afresh.
        const std::string live = nameAt(0);
        if (::unlink(live.c_str()) != 0 && errno != ENOENT) {
            tavo::Error err = tavo::SysError("remove", live, errno);
            tavo::log::Infof("%v", err);
            return tavo::Fail(err);
        }
        return {};
    }
    const int64_t last = std::min<int64_t>(MaxBackupFiles, std::numeric_limits<int>::max()) - 1;
    for (int64_t i = last - 1; i >= 0; --i) {
        const std::string from = nameAt(i);
        if (!IsFileExists(from)) continue;
        const std::string to = nameAt(i + 1);
        tavo::log::Debugf("Log rotate: rename file from %v to %v\n", from, to);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            tavo::Error err = tavo::SysError("rename " + from, to, errno);
            tavo::log::Infof("%v", err);
            return tavo::Fail(err);
        }
    }
    return {};
}

// Called only while the live file is full: the line under way ends in the old
// file, the set rotates, and what follows the newline is returned for the new
// live file.
tavo::Result<std::string_view> LoggerFile::truncateWriteFile(std::string_view bytes) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return bytes;  // no line end yet: keep growing the full file
    if (fd_ < 0) return tavo::Fail(tavo::SysError("write", info_.Path, EBADF));
    if (auto st = writeAll(fd_, bytes.substr(0, nl + 1), info_.Path); !st)
        return tavo::Fail(st.error());
    if (auto st = closeLogFile(); !st) return tavo::Fail(st.error());
    if (auto st = rotateFiles(); !st) return tavo::Fail(st.error());
    // A failed reopen is reported here rather than by the next write: when the
    // newline was the chunk's last byte there is no next write to report it.
    if (auto st = openLogFile(); !st) return tavo::Fail(st.error());
    current_size_ = 0;
    return bytes.substr(nl + 1);
}

tavo::Result<size_t> LoggerFile::Write(std::string_view bytes) {
    std::string_view part = bytes;
    if (current_size_ >= MaxFileSize) {
        auto rest = truncateWriteFile(bytes);
        if (!rest) return tavo::Fail(rest.error());
        part = *rest;
    }
    if (fd_ < 0) return tavo::Fail(tavo::SysError("write", info_.Path, EBADF));
    if (auto st = writeAll(fd_, part, info_.Path); !st) return tavo::Fail(st.error());
    current_size_ += static_cast<int64_t>(part.size());
    return bytes.size();
}

tavo::Result<std::unique_ptr<LoggerFile>> NewRotateLogger(const std::string& path, int64_t max_size,
                                                          int max_backups) {
    auto info = NewPathMetadata(path);
    if (!info) return tavo::Fail("cannot form the absolute path of log file " + tavo::Quote(path));
    auto logger = std::make_unique<LoggerFile>(std::move(*info), max_size, max_backups);
    const std::string& live = logger->PathInfo().Path;
    if (IsFileExists(live)) {
        const int64_t size = GetFileSize(live);
        logger->current_size_ = size;
        if (size >= max_size) {
            // A file ten times over the limit was not written by us; it is not
            // worth a place in the set.
            const int64_t too_big = max_size > std::numeric_limits<int64_t>::max() / 10
                                        ? std::numeric_limits<int64_t>::max()
                                        : max_size * 10;
            if (size < too_big) {
                if (auto st = logger->rotateFiles(); !st) return tavo::Fail(st.error());
            } else if (::unlink(live.c_str()) != 0) {
                const int err = errno;
                tavo::log::Debugf(
                    "Delete the file %v since the file size is over the log file size "
                    "limitation.\n",
                    live);
                return tavo::Fail(tavo::SysError("remove", live, err));
            }
            logger->current_size_ = 0;
        }
    }
    if (auto st = logger->openLogFile(); !st) return tavo::Fail(st.error());
    return logger;
}

tavo::Error LogRotateError::ToError() const {
    return tavo::Error(msg, &kLogRotateErrorTag);
}

bool LogRotateError::Is(const tavo::Error& e) {
    return e.tag == &kLogRotateErrorTag;
}

void writeToRotateFile(int source_fd, std::unique_ptr<LoggerFile> logger,
                       const std::shared_ptr<tavo::sync::Channel<bool>>& done,
                       std::chrono::milliseconds post_timeout) {
    tavo::log::Debugf("Log rotate: copier task starts to run");
    if (source_fd >= 0) {
        std::string buf(kCopyChunk, '\0');
        for (;;) {
            const ssize_t n = ::read(source_fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                tavo::log::Debugf("Log rotate: read error: %v", tavo::ErrnoText(errno));
                break;
            }
            if (n == 0) break;
            // Without a logger the output is dropped, but the pipe is still read:
            // a service must never block on a full pipe, nor die writing to a
            // closed one.
            if (!logger) continue;
            if (auto w = logger->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
                tavo::log::Debugf("Log rotate: write error: %v", w.error());
                break;
            }
        }
        ::close(source_fd);
    }
    if (logger) {
        if (auto st = logger->Close(); !st) tavo::log::Debugf("Log rotate: %v", st.error());
    }
    // The channel has no buffer: the post waits for the waiter, but not forever,
    // since the waiter may have given up already or never have been started.
    if (done && !done->Send(true, nullptr, tavo::sync::Channel<bool>::Clock::now() + post_timeout))
        tavo::log::Debugf("Log rotate: nobody took the copier's end");
    tavo::log::Debugf("Log rotate: copier task closes");
}

tavo::Status waitPipeFinish(int write_fd, const std::shared_ptr<tavo::sync::Channel<bool>>& done,
                            std::chrono::milliseconds timeout) {
    if (write_fd >= 0) ::close(write_fd);
    if (!done) return tavo::Fail(LogRotateError{"Close IO error"}.ToError());
    bool ok = false;
    switch (done->RecvInto(ok, nullptr, tavo::sync::Channel<bool>::Clock::now() + timeout)) {
        case tavo::sync::RecvStatus::kValue:
            if (ok) return {};
            [[fallthrough]];
        case tavo::sync::RecvStatus::kClosed:
        case tavo::sync::RecvStatus::kStopped:
            return tavo::Fail(LogRotateError{"Close IO error"}.ToError());
        case tavo::sync::RecvStatus::kTimeout:
            break;
    }
    return tavo::Fail(LogRotateError{"Close IO timeout"}.ToError());
}

}  // namespace tavod
