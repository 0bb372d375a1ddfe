// The key-value layer over the store file, as Docker's network store keeps it:
// one bucket of the file holds every key, and each value is an 8-byte
// little-endian modification index followed by the payload.
//
// A store reads the file once, under its lock, when it is opened; the lock is
// held until Close (or destruction), so the image it lists from stays current.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "riggle/db/bolt_format.h"
#include "riggle/db/locked_file.h"
#include "riggle/db/result.h"

namespace riggle::db {

inline constexpr std::string_view kStoreFileName = "local-kv.db";

struct StoreOptions {
    std::string bucket;
    std::chrono::milliseconds lockTimeout{0};
};

struct KVPair {
    std::string key;
    std::string value;  // the payload, without the modification index
    std::uint64_t lastIndex = 0;
};

class Store {
  public:
    // Opens (creating when missing) the store file at `path`.
    static Result<Store> Open(const std::string& path, const StoreOptions& options);

    // Entries whose key begins with `prefix`, in key order; none when the
    // bucket is missing.
    Result<std::vector<KVPair>> List(std::string_view prefix) const;

    const std::string& Path() const { return file_.Path(); }
    void Close() { file_.Close(); }

  private:
    Store(LockedFile file, std::vector<std::uint8_t> image, bolt::Meta meta, std::string bucket)
        : file_(std::move(file)),
          image_(std::move(image)),
          meta_(meta),
          bucket_(std::move(bucket)) {}

    LockedFile file_;
    std::vector<std::uint8_t> image_;
    bolt::Meta meta_;
    std::string bucket_;
};

// riggle's store: "local-kv.db" in `dir`, bucket "libnetwork", at most 3 s of
// waiting for the file lock.
Result<Store> NewStore(std::string_view dir);

}  // namespace riggle::db
