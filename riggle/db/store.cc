/*
 * Opens the store by locking its file, writing the empty database image when the file has no
 * bytes, then reading the whole image and its meta once. List walks that image through the bolt
 * reader and splits each value into its leading 8-byte index and the payload. The Store keeps the
 * LockedFile so the lock stays held for as long as the image is used.
 */
#include "riggle/db/store.h"

#include <unistd.h>

#include "riggle/db/bolt_reader.h"
#include "riggle/db/empty_database.h"

namespace riggle::db {
namespace {

// Length of the little-endian modification index at the head of each value.
constexpr std::size_t kIndexSize = 8;

}  // namespace

Result<Store> Store::Open(const std::string& path, const StoreOptions& options) {
    auto file = LockedFile::Open(path, options.lockTimeout);
    if (!file) return Fail(file.error());
    auto size = file->Size();
    if (!size) return Fail(size.error());
    // Only a file of exactly zero bytes gets the four-page empty image at the system page size; a
    // short non-empty file is left as it is and fails in ReadMeta.
    if (*size == 0) {
        const auto image = bolt::EmptyDatabase(static_cast<std::uint32_t>(::getpagesize()));
        if (auto s = file->WriteAll(image); !s) return Fail(s.error());
    }
    auto image = file->ReadAll();
    if (!image) return Fail(image.error());
    bolt::Meta meta;
    // A ReadMeta error comes back as "invalid store file: cause".
    if (auto e = bolt::ReadMeta(*image, meta)) return Fail(Wrap("invalid store file", *e));
    return Store(std::move(*file), std::move(*image), meta, options.bucket);
}

Result<std::vector<KVPair>> Store::List(std::string_view prefix) const {
    std::vector<bolt::Entry> entries;
    if (auto e = bolt::ListPrefix(image_, meta_, bucket_, prefix, entries)) return Fail(*e);
    std::vector<KVPair> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        // A value under 8 bytes cannot hold the index, so it fails the whole listing instead of
        // being skipped.
        if (entry.value.size() < kIndexSize) {
            return Fail("the value of key \"" + std::string(entry.key) +
                        "\" is shorter than its modification index");
        }
        const auto* v = reinterpret_cast<const std::uint8_t*>(entry.value.data());
        // For a 12-byte value, bytes 0 to 7 become lastIndex and bytes 8 to 11 the payload.
        out.push_back(KVPair{std::string(entry.key), std::string(entry.value.substr(kIndexSize)),
                             bolt::LoadU64(v)});
    }
    return out;
}

Result<Store> NewStore(std::string_view dir) {
    std::string path(dir);
    path += '/';
    path += kStoreFileName;
    return Store::Open(path, StoreOptions{"libnetwork", std::chrono::seconds(3)});
}

}  // namespace riggle::db
