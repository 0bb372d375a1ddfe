/*
 * Little-endian encoders and decoders for page headers and meta records, working one byte at a
 * time. Header fields sit at page offsets 0, 8, 10 and 12. The meta record follows the 16-byte
 * header, so a field at record offset k sits at page offset 16 + k.
 */
#include "riggle/db/bolt_format.h"

namespace riggle::db::bolt {

void StoreU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void StoreU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void StoreU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

PageHeader DecodePageHeader(const std::uint8_t* page) {
    // id at 0, flags at 8, count at 10, overflow at 12, matching EncodePageHeader.
    return PageHeader{LoadU64(page), LoadU16(page + 8), LoadU16(page + 10), LoadU32(page + 12)};
}

void EncodePageHeader(std::uint8_t* page, const PageHeader& h) {
    StoreU64(page, h.id);
    StoreU16(page + 8, h.flags);
    StoreU16(page + 10, h.count);
    StoreU32(page + 12, h.overflow);
}

Meta DecodeMeta(const std::uint8_t* page) {
    // Record offsets are relative to the end of the header. The checksum at m + 56 is therefore
    // page offset 72, kMetaChecksumOffset.
    const std::uint8_t* m = page + kPageHeaderSize;
    Meta meta;
    meta.magic = LoadU32(m);
    meta.version = LoadU32(m + 4);
    meta.pageSize = LoadU32(m + 8);
    meta.flags = LoadU32(m + 12);
    meta.root = LoadU64(m + 16);
    meta.rootSequence = LoadU64(m + 24);
    meta.freelist = LoadU64(m + 32);
    meta.highWater = LoadU64(m + 40);
    meta.txid = LoadU64(m + 48);
    meta.checksum = LoadU64(m + 56);
    return meta;
}

void EncodeMeta(std::uint8_t* page, const Meta& meta) {
    std::uint8_t* m = page + kPageHeaderSize;
    StoreU32(m, meta.magic);
    StoreU32(m + 4, meta.version);
    StoreU32(m + 8, meta.pageSize);
    StoreU32(m + 12, meta.flags);
    StoreU64(m + 16, meta.root);
    StoreU64(m + 24, meta.rootSequence);
    StoreU64(m + 32, meta.freelist);
    StoreU64(m + 40, meta.highWater);
    StoreU64(m + 48, meta.txid);
    // The checksum is computed from the bytes just stored, so it must be written last;
    // `meta.checksum` is ignored. Moving this line above the other stores would hash stale bytes.
    StoreU64(m + 56, MetaChecksum(page));
}

std::uint64_t MetaChecksum(const std::uint8_t* page) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Hashes page bytes 16 to 71, every meta field except the checksum itself, so the stored
    // checksum never feeds into its own value.
    for (std::size_t i = kPageHeaderSize; i < kMetaChecksumOffset; ++i) {
        h ^= page[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace riggle::db::bolt
