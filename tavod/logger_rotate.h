// A log file of bounded size with numbered backups, and the copier that feeds
// it from a service's output pipe.
//
// The live file is <dir>/<base><ext>; backups are <dir>/<base>-<n><ext>, a
// higher n being older. When the live file is full, the next chunk that holds a
// newline is split there: the line ends in the old file, the set is shifted by
// one (the oldest backup is lost), and the rest starts a fresh live file. A
// chunk without a newline is appended to the full file whole, so lines are never
// cut across files; the file overshoots its limit by at most one chunk plus a
// line.
//
// One copier task owns a LoggerFile; nothing else writes to it, so it has no
// lock. The copier and the task that ends it (`waitPipeFinish`) share only the
// pipe's write end and the `done` channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"
#include "middleware/sync/channel.h"

namespace tavod {

// The split name of a live file.
struct PathMetadata {
    std::string Path;       // absolute, cleaned
    std::string BaseDir;    // directory part of Path
    std::string Basename;   // last element without its extension
    std::string Extension;  // ".log", dot included; empty when there is none
};

// Nothing when the absolute path cannot be formed (logged at debug level).
std::optional<PathMetadata> NewPathMetadata(const std::string& path);

// True unless the file's status says it does not exist; other failures count as
// existing, so that rotation does not overwrite what it cannot see.
bool IsFileExists(const std::string& path);
// Size in bytes; 0 when the file is missing or its status cannot be read.
int64_t GetFileSize(const std::string& path);
// Index 0 is the live file, 1 and up the backups.
std::string GenerateLogFilename(int index, const std::string& dir, const std::string& base,
                                const std::string& ext);

class LoggerFile {
  public:
    LoggerFile(PathMetadata info, int64_t max_size, int64_t max_backups);
    ~LoggerFile();
    LoggerFile(const LoggerFile&) = delete;
    LoggerFile& operator=(const LoggerFile&) = delete;

    // Appends with rotation. On success the count is bytes.size().
    tavo::Result<size_t> Write(std::string_view bytes);
    // Closes the live file; a second Close fails like a close of a closed file.
    tavo::Status Close();

    const PathMetadata& PathInfo() const { return info_; }
    int64_t currentFileSize() const { return current_size_; }
    // The live file; operations the logger does not define act on it directly,
    // without size accounting. -1 when no file is open.
    int fd() const { return fd_; }

    int64_t MaxFileSize;
    int64_t MaxBackupFiles;  // names in the rotation set, the live file included

  private:
    friend tavo::Result<std::unique_ptr<LoggerFile>> NewRotateLogger(const std::string&, int64_t,
                                                                     int);

    tavo::Status openLogFile();
    tavo::Status closeLogFile();
    tavo::Status rotateFiles();
    tavo::Result<std::string_view> truncateWriteFile(std::string_view bytes);
    std::string nameAt(int64_t index) const;

    PathMetadata info_;
    int64_t current_size_ = 0;
    int fd_ = -1;
};

// Opens the live file at `path`, first rotating it when it is full, or deleting
// it when it is 10 times over the limit (such a file is not worth keeping).
tavo::Result<std::unique_ptr<LoggerFile>> NewRotateLogger(const std::string& path, int64_t max_size,
                                                          int max_backups);

// The waiter's two failures. The error value carries `msg` unchanged and a tag
// by which callers can recognise it.
struct LogRotateError {
    std::string msg;
    tavo::Error ToError() const;
    static bool Is(const tavo::Error& e);
};

// Body of the copier task: copies from the pipe read end `source_fd` into the
// logger (at most 32 KiB per chunk) until end of input or a failure, closes the
// source and the logger, then posts true on `done`. A null logger (it could not
// be made) still drains the pipe, so the service never blocks on its output; a
// negative `source_fd` (no pipe) ends the copy at once.
//
// `done` has no buffer, and the waiter may have timed out already or never be
// started; the post therefore gives up after `post_timeout` so the task always
// ends.
void writeToRotateFile(int source_fd, std::unique_ptr<LoggerFile> logger,
                       const std::shared_ptr<tavo::sync::Channel<bool>>& done,
                       std::chrono::milliseconds post_timeout = std::chrono::seconds(10));

// Closes `write_fd` (the daemon's copy of the pipe's write end) so that the
// copier sees end of input once the service's copies are gone too, then waits
// for the copier's post: true is success, false or a closed channel "Close IO
// error", nothing within `timeout` "Close IO timeout".
tavo::Status waitPipeFinish(int write_fd, const std::shared_ptr<tavo::sync::Channel<bool>>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tavod
