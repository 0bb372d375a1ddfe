/*
 * Builds store files in memory from BucketSpec trees. Each bucket's entries and sub-buckets are
 * merged into key order, packed into leaf pages, then into branch levels until one root page
 * remains; a sub-bucket is either inlined into its parent's leaf value or written as its own tree
 * before the parent's leaves. WriteStore drives one Writer in a fixed order: the optional previous
 * tree and its freelist, the current tree, a freelist naming the previous pages, then both meta
 * pages, and last the padding. Page ids come sequentially from next_, so every child page precedes
 * its parent, and all integers are written little-endian.
 */
#include "riggle/tests/store_writer.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace riggle::testing {
namespace {

// Page header: id (8 bytes), flags (2), element count (2), overflow page count (4).
constexpr std::size_t kHeader = 16;
// Leaf and branch element records are both 16 bytes; keys and values follow the whole array.
constexpr std::size_t kElement = 16;
constexpr std::uint16_t kBranch = 0x01, kLeaf = 0x02, kMeta = 0x04, kFreelist = 0x10;
// Set on a leaf element whose value is a bucket header rather than a plain value.
constexpr std::uint32_t kBucketFlag = 0x01;

// Each PutN writes the low N bytes of v least significant first; higher bits are dropped.
void Put16(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 2; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put32(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// overflow is the number of pages after the first that the page's content spans.
void Header(std::uint8_t* p, std::uint64_t id, std::uint16_t flags, std::uint64_t count,
            std::uint64_t overflow) {
    Put64(p, id);
    Put16(p + 8, flags);
    Put16(p + 10, count);
    Put32(p + 12, overflow);
}

// One element of a leaf (flags, key, value) or of a branch (key, child).
struct Element {
    // Leaf only: kBucketFlag marks a sub-bucket, 0 a plain entry.
    std::uint32_t flags = 0;
    std::string key;
    std::string value;
    // Branch only: the page id of the child page.
    std::uint64_t child = 0;
};

// Header plus, per element, its 16-byte record, key and value; one element with key "k" and value
// "v" gives 16 + 16 + 1 + 1 = 34.
std::size_t LeafSize(const std::vector<Element>& els, std::size_t from, std::size_t to) {
    std::size_t n = kHeader;
    for (std::size_t i = from; i < to; ++i) n += kElement + els[i].key.size() + els[i].value.size();
    return n;
}

// A leaf page image: header, element array, then each key directly followed
// by its value.
std::string LeafImage(std::uint64_t id, const std::vector<Element>& els, std::size_t from,
                      std::size_t to, std::size_t overflow) {
    std::string img(LeafSize(els, from, to), '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(img.data());
    // Callers pass id 0 for images that Allocate later patches with the real page id.
    Header(p, id, kLeaf, to - from, overflow);
    std::size_t data = kHeader + (to - from) * kElement;
    for (std::size_t i = from; i < to; ++i) {
        std::uint8_t* e = p + kHeader + (i - from) * kElement;
        const Element& el = els[i];
        Put32(e, el.flags);
        // The stored position is relative to the element's own record, not the page start: with
        // two elements, data begins at 16 + 32 = 48 and element 0 at 16 stores 32.
        Put32(e + 4, data - (kHeader + (i - from) * kElement));
        Put32(e + 8, el.key.size());
        Put32(e + 12, el.value.size());
        std::copy(el.key.begin(), el.key.end(), img.begin() + static_cast<long>(data));
        data += el.key.size();
        std::copy(el.value.begin(), el.value.end(), img.begin() + static_cast<long>(data));
        data += el.value.size();
    }
    return img;
}

class Writer {
  public:
    // Page sizes must be powers of two of at least 512; maxElements follows the header's rule of 0
    // or at least 2.
    explicit Writer(const WriterOptions& o) : o_(o) {
        // Options no file can have are a test's own mistake.
        if (o.pageSize < 512 || (o.pageSize & (o.pageSize - 1)) != 0) std::abort();
        if (o.maxElements == 1) std::abort();
        // Pages 0 and 1 stay reserved for the metas, which WriteStore fills in last.
        file_.assign(2 * std::size_t{o.pageSize}, 0);  // the two meta pages
    }

    // Writes a bucket's tree and returns its root page id.
    std::uint64_t WriteTree(const BucketSpec& b, bool counted) {
        // Only trees written with counted set feed stats_, so the previous tree leaves the
        // statistics untouched.
        counted_ = counted;
        return WriteBucketTree(b);
    }

    std::uint64_t WriteFreelist(const std::vector<std::uint64_t>& ids) {
        // The header count is 16 bits: from 0xFFFF ids on it holds 0xFFFF and the real count goes
        // in the first 8 bytes after the header, e.g. 70000 ids take 16 + 8 * 70001 bytes.
        const bool extended = ids.size() >= 0xFFFF;
        const std::size_t size = kHeader + 8 * (ids.size() + (extended ? 1 : 0));
        // No image: the pages are zeroed by the resize and filled in place below.
        const std::uint64_t id = Allocate(size, nullptr);
        std::uint8_t* p = PageAt(id);
        // 600 ids on 4096-byte pages need 16 + 4800 = 4816 bytes, two pages, so overflow is 1.
        Header(p, id, kFreelist, extended ? 0xFFFF : ids.size(), Pages(size) - 1);
        std::uint8_t* q = p + kHeader;
        if (extended) Put64(q, ids.size()), q += 8;
        for (const std::uint64_t v : ids) Put64(q, v), q += 8;
        return id;
    }

    // Records the magic, version 2, page size, root and freelist page ids, the page high-water
    // mark and txid; it must run after the last allocation, since it stores next_ as it stands.
    void WriteMeta(int index, std::uint64_t root, std::uint64_t freelist, std::uint64_t txid,
                   bool torn) {
        std::uint8_t* p = PageAt(static_cast<std::uint64_t>(index));
        Header(p, static_cast<std::uint64_t>(index), kMeta, 0, 0);
        Put32(p + 16, 0xED0CDAED);
        Put32(p + 20, 2);
        Put32(p + 24, o_.pageSize);
        Put32(p + 28, 0);
        Put64(p + 32, root);
        Put64(p + 40, 0);
        Put64(p + 48, freelist);
        Put64(p + 56, next_);
        Put64(p + 64, txid);
        // FNV-1a, 64 bits, over the meta record before its checksum.
        std::uint64_t h = 0xcbf29ce484222325ULL;
        // The checksum covers bytes 16 to 71, everything between the page header and the checksum
        // itself.
        for (std::size_t i = 16; i < 72; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
        // A torn meta stores the complement of the hash, which can never equal it, so checking it
        // always fails.
        Put64(p + 72, torn ? ~h : h);
    }

    std::uint64_t Next() const { return next_; }
    WriterStats& Stats() { return stats_; }

    // Moves the file out, so the Writer must not be used afterwards.
    std::vector<std::uint8_t> Finish() {
        if (o_.libraryGrowth) {
            // Doubles from 32 KiB up to 16 MiB, then grows in 16 MiB steps: a 40 KiB file becomes
            // 64 KiB, a 20 MiB file 32 MiB.
            std::size_t size = 32 * 1024;
            while (size < file_.size() && size < (16u << 20)) size *= 2;
            while (size < file_.size()) size += 16u << 20;
            file_.resize(size, 0);
        }
        return std::move(file_);
    }

  private:
    // At least one page even for empty content; 4097 bytes on 4096-byte pages take 2.
    std::size_t Pages(std::size_t bytes) const {
        return std::max<std::size_t>(1, (bytes + o_.pageSize - 1) / o_.pageSize);
    }
    std::uint8_t* PageAt(std::uint64_t id) { return file_.data() + id * o_.pageSize; }

    // Reserves the pages for `size` bytes of content; copies `image` there
    // (with its id patched in) when given.
    std::uint64_t Allocate(std::size_t size, const std::string* image) {
        // The image may be shorter than its pages; the resize leaves the rest zero, and the first
        // 8 bytes are overwritten with the allocated id.
        const std::uint64_t id = next_;
        next_ += Pages(size);
        file_.resize(next_ * o_.pageSize, 0);
        if (image != nullptr) {
            std::copy(image->begin(), image->end(),
                      file_.begin() + static_cast<long>(id * o_.pageSize));
            Put64(PageAt(id), id);
        }
        return id;
    }

    // The fill threshold in bytes, e.g. 4096 * 0.5 = 2048.
    std::size_t Limit() const { return static_cast<std::size_t>(o_.pageSize * o_.fill); }

    // Splits elements [0, n) into page-sized runs; `size(from, to)` is the
    // content size of one page holding [from, to).
    // A branch page takes at least two children, so each level is smaller
    // than the one below it.
    template <class SizeFn>
    std::vector<std::pair<std::size_t, std::size_t>> Split(std::size_t n, std::size_t least,
                                                           SizeFn size) const {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::size_t from = 0;
        // Each run first takes `least` elements whatever their size, so an oversized element still
        // gets a page with overflow, then grows while the next element fits under Limit and
        // maxElements allows. With a 2048 limit and 716-byte leaf elements, two fit (1448) and a
        // third would not (2164). For n == 0 one empty run [0, 0) is made, so an empty bucket
        // still gets a leaf, and the break ends the loop.
        while (from < n || runs.empty()) {
            std::size_t to = std::min(n, from + least);
            while (to < n && size(from, to + 1) <= Limit() &&
                   (o_.maxElements == 0 || to - from < o_.maxElements)) {
                ++to;
            }
            runs.emplace_back(from, to);
            from = to;
            if (n == 0) break;
        }
        return runs;
    }

    // Merges the two sorted maps into one key-ordered list; Put and Sub keep a name out of both
    // maps. Building a sub-bucket's value may allocate that sub-bucket's pages now, before the
    // parent's leaves.
    std::vector<Element> LeafElements(const BucketSpec& b) {
        std::vector<Element> els;
        auto entry = b.entries.begin();
        auto sub = b.buckets.begin();
        while (entry != b.entries.end() || sub != b.buckets.end()) {
            if (sub == b.buckets.end() || (entry != b.entries.end() && entry->first < sub->first)) {
                els.push_back({0, entry->first, entry->second, 0});
                ++entry;
            } else {
                els.push_back({kBucketFlag, sub->first, BucketValue(*sub->second), 0});
                ++sub;
            }
        }
        return els;
    }

    // The 16-byte bucket header, with the bucket's leaf image after it when
    // the bucket is stored inline.
    std::string BucketValue(const BucketSpec& b) {
        // The first 8 bytes hold the sub-bucket's root page id, left 0 when the bucket is inline;
        // the rest stay zero.
        std::string value(16, '\0');
        if (o_.inlineBuckets && b.buckets.empty()) {
            std::vector<Element> els = LeafElements(b);
            const std::size_t size = LeafSize(els, 0, els.size());
            // Inline only for buckets without sub-buckets whose leaf image fits a quarter page,
            // e.g. up to 1024 bytes on 4096-byte pages, and within maxElements.
            if (size <= o_.pageSize / 4 && (o_.maxElements == 0 || els.size() <= o_.maxElements)) {
                if (counted_) ++stats_.inlineBuckets;
                return value + LeafImage(0, els, 0, els.size(), 0);
            }
        }
        Put64(reinterpret_cast<std::uint8_t*>(value.data()), WriteBucketTree(b));
        return value;
    }

    // Returns the root page id; a bucket fitting one leaf has that leaf as its root at depth 1.
    std::uint64_t WriteBucketTree(const BucketSpec& b) {
        std::vector<Element> els = LeafElements(b);
        // The leaf level, then branch levels until one page is left.
        std::vector<Element> parents;
        for (const auto& [from, to] : Split(els.size(), 1, [&](std::size_t f, std::size_t t) {
                 return LeafSize(els, f, t);
             })) {
            const std::size_t size = LeafSize(els, from, to);
            const std::string img = LeafImage(0, els, from, to, Pages(size) - 1);
            const std::uint64_t id = Allocate(size, &img);
            Count(kLeaf, size);
            // Each page is represented upward by its first key; an empty bucket's single leaf gets
            // an empty key.
            parents.push_back({0, from < to ? els[from].key : std::string(), {}, id});
        }
        std::uint32_t depth = 1;
        while (parents.size() > 1) {
            // Each pass builds one branch level from the pages below; clearing returns the
            // moved-from vector to a known empty state.
            std::vector<Element> below = std::move(parents);
            parents.clear();
            auto branchSize = [&](std::size_t f, std::size_t t) {
                std::size_t n = kHeader;
                for (std::size_t i = f; i < t; ++i) n += kElement + below[i].key.size();
                return n;
            };
            for (const auto& [from, to] : Split(below.size(), 2, branchSize)) {
                const std::size_t size = branchSize(from, to);
                std::string img(size, '\0');
                auto* p = reinterpret_cast<std::uint8_t*>(img.data());
                Header(p, 0, kBranch, to - from, Pages(size) - 1);
                std::size_t data = kHeader + (to - from) * kElement;
                for (std::size_t i = from; i < to; ++i) {
                    std::uint8_t* e = p + kHeader + (i - from) * kElement;
                    // Branch records hold position (relative to the record, as in leaves), key
                    // size and the 8-byte child id.
                    Put32(e, data - (kHeader + (i - from) * kElement));
                    Put32(e + 4, below[i].key.size());
                    Put64(e + 8, below[i].child);
                    std::copy(below[i].key.begin(), below[i].key.end(),
                              img.begin() + static_cast<long>(data));
                    data += below[i].key.size();
                }
                const std::uint64_t id = Allocate(size, &img);
                Count(kBranch, size);
                // The branch's key is its first child's key, so each parent key is the smallest
                // key beneath it.
                parents.push_back({0, below[from].key, {}, id});
            }
            ++depth;
        }
        // Keeps the deepest of all counted trees, sub-bucket trees included.
        if (counted_) stats_.depth = std::max(stats_.depth, depth);
        return parents.front().child;
    }

    void Count(std::uint16_t kind, std::size_t size) {
        if (!counted_) return;
        (kind == kLeaf ? stats_.leafPages : stats_.branchPages) += 1;
        // Every page of a content beyond its first counts as an overflow page.
        stats_.overflowPages += Pages(size) - 1;
    }

    WriterOptions o_;
    std::vector<std::uint8_t> file_;
    std::uint64_t next_ = 2;
    bool counted_ = false;
    WriterStats stats_;
};

}  // namespace

// An empty key or a name already used by a sub-bucket aborts; a repeated key replaces the value.
BucketSpec& BucketSpec::Put(const std::string& key, std::string value) {
    if (key.empty() || buckets.contains(key)) std::abort();  // a test's own mistake
    entries[key] = std::move(value);
    return *this;
}

// A repeated name returns the same sub-bucket rather than a fresh one.
BucketSpec& BucketSpec::Sub(const std::string& name) {
    if (name.empty() || entries.contains(name)) std::abort();
    auto& slot = buckets[name];
    if (!slot) slot = std::make_unique<BucketSpec>();
    return *slot;
}

// With the default index 1 the value starts with the bytes 01 00 00 00 00 00 00 00, then the
// payload.
std::string LayerValue(std::string_view payload, std::uint64_t index) {
    std::string v(8, '\0');
    Put64(reinterpret_cast<std::uint8_t*>(v.data()), index);
    return v.append(payload);
}

WrittenStore WriteStore(const BucketSpec& current, const WriterOptions& options,
                        const BucketSpec* previous) {
    if (options.currentMeta != 0 && options.currentMeta != 1) std::abort();
    Writer w(options);
    // The previous state's pages come first, as an older commit left them;
    // the commit that wrote the current state lists them as free.
    std::uint64_t previousRoot = 0;
    std::uint64_t previousFreelist = 0;
    std::vector<std::uint64_t> freed;
    if (previous != nullptr) {
        // The previous tree and its own empty freelist occupy ids from start up to Next(); all of
        // them go onto the current freelist.
        const std::uint64_t start = w.Next();
        previousRoot = w.WriteTree(*previous, false);
        previousFreelist = w.WriteFreelist({});
        for (std::uint64_t id = start; id < w.Next(); ++id) freed.push_back(id);
    }
    const std::uint64_t root = w.WriteTree(current, true);
    const std::uint64_t freelist = w.WriteFreelist(freed);
    // Without a previous state both metas point at the same root and freelist.
    if (previous == nullptr) previousRoot = root, previousFreelist = freelist;
    // Transaction ids: the current meta's txid has the parity of its page.
    const std::uint64_t txid = 8 + static_cast<std::uint64_t>(options.currentMeta);
    const int other = 1 - options.currentMeta;
    w.WriteMeta(other, previousRoot, previousFreelist, txid - 1, false);
    w.WriteMeta(options.currentMeta, root, freelist, txid, options.tearCurrentMeta);
    WrittenStore out;
    out.stats = w.Stats();
    // Taken before Finish pads the file, so it counts the pages in use rather than the padded
    // size.
    out.stats.highWater = w.Next();
    out.bytes = w.Finish();
    return out;
}

}  // namespace riggle::testing
