// A small writer of the store file format, for tests: it lays out buckets of
// key/value entries and sub-buckets as branch, leaf and overflow pages under
// two meta pages, so the reader can be tried on files of any shape (page
// sizes, tree depths, inline buckets, which meta is current, torn metas)
// without a copy of the library that writes them for real.
//
// It deliberately shares no code with riggle's reader: its own byte order
// helpers, its own checksum. A fault in one then cannot hide the same fault in
// the other; the committed fixtures keep both honest against the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace riggle::testing {

// The contents of one bucket: plain entries and named sub-buckets. A name is
// either an entry or a sub-bucket, never both.
struct BucketSpec {
    std::map<std::string, std::string> entries;
    std::map<std::string, std::unique_ptr<BucketSpec>> buckets;

    BucketSpec& Put(const std::string& key, std::string value);
    // The sub-bucket `name`, created empty on first use.
    BucketSpec& Sub(const std::string& name);
};

// The value the key-value layer stores: an 8-byte little-endian modification
// index before the payload.
std::string LayerValue(std::string_view payload, std::uint64_t index = 1);

struct WriterOptions {
    std::uint32_t pageSize = 4096;
    // A page is closed once its content would pass pageSize * fill; an element
    // larger than that gets a page (and overflow pages) of its own.
    double fill = 0.5;
    // At most this many elements on one page (0: no limit; otherwise >= 2),
    // to build deep trees from few entries.
    std::uint32_t maxElements = 0;
    // Small leaf buckets without sub-buckets are stored inside their parent's
    // leaf, as the library does when the page image fits in a quarter page.
    bool inlineBuckets = true;
    // Which meta page holds the newest transaction (0 or 1).
    int currentMeta = 1;
    // The newest meta's checksum is spoiled (a torn write): readers must fall
    // back to the other meta.
    bool tearCurrentMeta = false;
    // The file is extended past its last page as the library grows it (a
    // power of two of at least 32 KiB); otherwise it ends at the last page.
    bool libraryGrowth = true;
};

struct WriterStats {
    std::uint64_t branchPages = 0;
    std::uint64_t leafPages = 0;
    std::uint64_t overflowPages = 0;
    std::uint64_t inlineBuckets = 0;
    std::uint32_t depth = 0;  // deepest bucket tree, in page levels
    std::uint64_t highWater = 0;
};

struct WrittenStore {
    std::vector<std::uint8_t> bytes;
    WriterStats stats;
};

// Writes a store whose newest meta describes `current`. The other meta
// describes `previous` (its pages are then on the freelist, as the pages a
// commit replaced are), or, without one, the same tree one transaction older.
WrittenStore WriteStore(const BucketSpec& current, const WriterOptions& options = {},
                        const BucketSpec* previous = nullptr);

}  // namespace riggle::testing
