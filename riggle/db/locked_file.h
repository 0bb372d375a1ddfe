// A store file opened for reading and writing and held under an exclusive
// flock(2) lock, as the store's library holds it: the directory (0750) and the
// file (0644) are created when missing, and a busy lock is retried every 50 ms
// until the time allowed has passed. The lock lives as long as the descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "riggle/db/result.h"

namespace riggle::db {

class LockedFile {
  public:
    // A timeout of zero waits for ever.
    static Result<LockedFile> Open(const std::string& path, std::chrono::milliseconds timeout);

    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    Result<std::uint64_t> Size() const;
    Result<std::vector<std::uint8_t>> ReadAll() const;
    // Writes `data` at the start of the file and flushes it to disk.
    Status WriteAll(std::span<const std::uint8_t> data) const;
    // Releases the lock by closing the descriptor.
    void Close();

    const std::string& Path() const { return path_; }

  private:
    LockedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

// Creates `dir` and each missing parent with `mode` (reduced by the umask).
Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace riggle::db
