// libFuzzer target: the store reader over arbitrary file images. Each input is
// read as it is, and once more with both meta checksums made valid, so that
// mutations get past the meta pages into the trees.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "riggle/db/bolt_format.h"
#include "riggle/db/bolt_reader.h"

namespace {

using namespace riggle::db::bolt;

void ReadAll(Bytes file) {
    Meta meta;
    if (ReadMeta(file, meta)) return;
    std::vector<Entry> entries;
    (void)ListPrefix(file, meta, "libnetwork", "docker/network/v1.0/bridge/", entries);
    std::size_t sum = 0;
    for (const auto& e : entries) sum += e.key.size() + e.value.size();
    entries.clear();
    (void)ListPrefix(file, meta, "libnetwork", "", entries);
    (void)ListPrefix(file, meta, "docker", "", entries);
    for (const auto& e : entries) {  // keys of a damaged file may be empty
        if (!e.key.empty()) sum += static_cast<unsigned char>(e.key.back());
        if (!e.value.empty()) sum += static_cast<unsigned char>(e.value.back());
    }
    (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadAll(Bytes(data, size));
    if (size < kMetaEnd) return 0;
    std::vector<std::uint8_t> fixed(data, data + size);
    StoreU64(fixed.data() + kMetaChecksumOffset, MetaChecksum(fixed.data()));
    const std::uint32_t pageSize = DecodeMeta(fixed.data()).pageSize;
    if (pageSize >= kMinPageSize && pageSize <= kMaxPageSize &&
        size >= std::size_t{pageSize} + kMetaEnd) {
        std::uint8_t* meta1 = fixed.data() + pageSize;
        StoreU64(meta1 + kMetaChecksumOffset, MetaChecksum(meta1));
    }
    ReadAll(fixed);
    return 0;
}
