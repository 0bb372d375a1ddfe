// On-disk layout of the single-file B+tree store ("bolt" format) that Docker
// keeps its network state in (local-kv.db).
//
// The file is an array of pages of one size P. Every page begins with a 16-byte
// header: id (u64), flags (u16), count (u16), overflow (u32). A page whose
// content exceeds P runs on over `overflow` further pages that have no header.
// Pages 0 and 1 are meta pages; a commit with transaction id t writes page
// t mod 2, so the current state is the valid meta with the larger txid. Each meta
// names the root page of the root bucket, whose entries are the named buckets.
// Integers are little-endian; they are read byte by byte here, so nothing in
// the file has to be aligned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace riggle::db::bolt {

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;

inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::size_t kElementSize = 16;         // branch and leaf elements alike
inline constexpr std::size_t kMetaChecksumOffset = 72;  // page offset of the meta checksum
inline constexpr std::size_t kMetaEnd = 80;             // header + meta record
inline constexpr std::size_t kBucketHeaderSize = 16;    // root page id + sequence

inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

inline constexpr std::uint32_t kBucketLeafFlag = 0x01;  // leaf element whose value is a bucket

inline constexpr std::uint64_t kNoFreelist = ~std::uint64_t{0};

// Page sizes a reader accepts; real files use the machine's page size.
inline constexpr std::uint32_t kMinPageSize = 512;
inline constexpr std::uint32_t kMaxPageSize = 1u << 20;

struct PageHeader {
    std::uint64_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t count = 0;
    std::uint32_t overflow = 0;
};

struct Meta {
    std::uint32_t magic = kMagic;
    std::uint32_t version = kVersion;
    std::uint32_t pageSize = 0;
    std::uint32_t flags = 0;
    std::uint64_t root = 0;  // root page of the root bucket
    std::uint64_t rootSequence = 0;
    std::uint64_t freelist = kNoFreelist;
    std::uint64_t highWater = 0;  // pages 0 .. highWater-1 are in use
    std::uint64_t txid = 0;
    std::uint64_t checksum = 0;
};

inline std::uint16_t LoadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t LoadU64(const std::uint8_t* p) {
    return std::uint64_t{LoadU32(p)} | (std::uint64_t{LoadU32(p + 4)} << 32);
}
void StoreU16(std::uint8_t* p, std::uint16_t v);
void StoreU32(std::uint8_t* p, std::uint32_t v);
void StoreU64(std::uint8_t* p, std::uint64_t v);

// `page` must hold at least kPageHeaderSize bytes.
PageHeader DecodePageHeader(const std::uint8_t* page);
void EncodePageHeader(std::uint8_t* page, const PageHeader& h);

// `page` must hold at least kMetaEnd bytes.
Meta DecodeMeta(const std::uint8_t* page);
// Writes the meta record with a freshly computed checksum.
void EncodeMeta(std::uint8_t* page, const Meta& m);

// 64-bit FNV-1a over page bytes 16 .. 71 (the meta record before its checksum).
std::uint64_t MetaChecksum(const std::uint8_t* page);

}  // namespace riggle::db::bolt
