/*
 * Reads a bolt-format file image without trusting it. ReadMeta checks both meta pages and picks
 * the current one. ListPrefix then uses Cursor to find the named bucket in the root bucket,
 * locates that bucket's root (a page of its own or an inline image in its value), and walks its
 * leaves in key order from the prefix. Cursor keeps a stack of pages from a root to the current
 * leaf element. Before any page is used, LoadPage and CheckElementsFit check its bounds, id, kind
 * and element count. Every problem comes back as an Error naming the page or bucket.
 */
#include "riggle/db/bolt_reader.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "middleware/shared/quote.h"

namespace riggle::db::bolt {
namespace {

std::string Num(std::uint64_t v) {
    return std::to_string(v);
}

bool ValidPageSize(std::uint32_t p) {
    // A power of two has one bit set, so p & (p - 1) is 0: 4096 & 4095 == 0, while 3000 & 2999 !=
    // 0.
    return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0;
}

std::optional<Error> CheckMeta(Bytes file, std::uint64_t index, std::uint64_t offset,
                               std::uint32_t pageSize, Meta& meta) {
    const std::string where = "meta page " + Num(index);
    // The offset is tested first, so `file.size() - offset` cannot wrap around below zero.
    if (offset > file.size() || file.size() - offset < kMetaEnd) {
        return Error(where + ": the file ends inside it");
    }
    const std::uint8_t* p = file.data() + offset;
    // `meta` is filled in before any check, so the caller receives the decoded record even when an
    // error is returned.
    meta = DecodeMeta(p);
    const PageHeader h = DecodePageHeader(p);
    if (meta.magic != kMagic) return Error(where + ": invalid magic number");
    if (meta.version != kVersion) {
        return Error(where + ": unsupported format version " + Num(meta.version));
    }
    // A stored checksum of 0 means "not checked", as the library treats it.
    if (meta.checksum != 0 && meta.checksum != MetaChecksum(p)) {
        return Error(where + ": checksum mismatch");
    }
    // The header must describe meta page `index` itself. A copy of page 0 placed at page 1 is
    // rejected here.
    if (h.flags != kMetaPage || h.id != index) {
        return Error(where + ": the page header does not describe meta page " + Num(index));
    }
    if (!ValidPageSize(meta.pageSize)) {
        return Error(where + ": unsupported page size " + Num(meta.pageSize));
    }
    // `pageSize` 0 means no size is expected yet, which is the case when meta page 0 is read.
    if (pageSize != 0 && meta.pageSize != pageSize) {
        return Error(where + ": records page size " + Num(meta.pageSize) + ", read with " +
                     Num(pageSize));
    }
    return std::nullopt;
}

struct Page {
    const std::uint8_t* data = nullptr;
    // Includes the overflow run, so keys and values may lie past the first page.
    std::size_t size = 0;  // header, elements and data, overflow run included
    // Id 0 can never be a tree page because LoadPage rejects ids below 2, so 0 is free to mark an
    // inline page.
    std::uint64_t id = 0;  // 0 for an inline page image
    std::uint16_t flags = 0;
    std::uint16_t count = 0;

    bool IsBranch() const { return flags == kBranchPage; }
    std::string Name() const { return id == 0 ? std::string("inline page") : "page " + Num(id); }
};

struct LeafElement {
    std::uint32_t flags = 0;
    std::string_view key;
    std::string_view value;
};

std::string_view View(const std::uint8_t* p, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

std::optional<Error> BranchAt(const Page& page, std::uint32_t i, std::string_view& key,
                              std::uint64_t& child) {
    // Element i starts at 16 + 16·i; element 2 starts at 48. A branch element holds the key
    // position (u32, relative to the element), the key size (u32) and the child page id (u64).
    const std::uint64_t off = kPageHeaderSize + std::uint64_t{i} * kElementSize;
    const std::uint8_t* e = page.data + off;
    // The arithmetic is done in 64 bits, so adding two 32-bit fields cannot wrap past the
    // page-size check. CheckElementsFit has already placed the element itself inside the page.
    const std::uint64_t start = off + LoadU32(e);
    const std::uint64_t end = start + LoadU32(e + 4);
    if (end > page.size) {
        return Error(page.Name() + ": key of element " + Num(i) + " lies outside the page");
    }
    key = View(page.data + start, end - start);
    child = LoadU64(e + 8);
    return std::nullopt;
}

std::optional<Error> LeafAt(const Page& page, std::uint32_t i, LeafElement& out) {
    const std::uint64_t off = kPageHeaderSize + std::uint64_t{i} * kElementSize;
    const std::uint8_t* e = page.data + off;
    // A leaf element holds flags, key position relative to the element, key size and value size,
    // each u32. The value follows the key directly.
    const std::uint64_t start = off + LoadU32(e + 4);
    const std::uint64_t keyEnd = start + LoadU32(e + 8);
    const std::uint64_t valueEnd = keyEnd + LoadU32(e + 12);
    if (valueEnd > page.size) {
        return Error(page.Name() + ": key or value of element " + Num(i) +
                     " lies outside the page");
    }
    out.flags = LoadU32(e);
    out.key = View(page.data + start, keyEnd - start);
    out.value = View(page.data + keyEnd, valueEnd - keyEnd);
    return std::nullopt;
}

std::optional<Error> CheckElementsFit(const Page& page) {
    // Example: count 0xFFFF needs 16 + 65535·16 bytes, far more than a 4096-byte page.
    if (kPageHeaderSize + std::uint64_t{page.count} * kElementSize > page.size) {
        return Error(page.Name() + ": " + Num(page.count) + " elements do not fit in it");
    }
    // An empty branch would have no child to descend into.
    if (page.IsBranch() && page.count == 0) return Error(page.Name() + ": empty branch page");
    return std::nullopt;
}

// A position in one bucket's tree: the path from its root page to a leaf
// element, moved forward in key order. Each Seek starts a new walk.
class Cursor {
  public:
    // `meta` is kept by reference, so the Meta must outlive the cursor.
    Cursor(Bytes file, const Meta& meta) : file_(file), meta_(meta) {}

    // Positions at the first element whose key is >= target.
    std::optional<Error> Seek(std::uint64_t rootId, std::string_view target) {
        // The visited set is reset per walk. Two separate seeks may enter the same pages, but a
        // single walk may not.
        stack_.clear();
        visited_.clear();
        if (auto e = Push(rootId)) return e;
        return Descend(target);
    }
    std::optional<Error> Seek(const Page& inlineRoot, std::string_view target) {
        stack_.clear();
        visited_.clear();
        // The inline root is not a file page, so it is neither loaded nor recorded as visited.
        stack_.push_back(Frame{inlineRoot, 0});
        return Descend(target);
    }
    std::optional<Error> Next() {
        // Settle handles stepping past the end of the leaf and into later leaves.
        ++stack_.back().index;
        return Settle();
    }
    bool Valid() const { return valid_; }
    const LeafElement& Current() const { return current_; }

    std::optional<Error> LoadPage(std::uint64_t id, Page& page) const {
        const std::string name = "page " + Num(id);
        // Pages 0 and 1 are the meta pages.
        if (id < 2) return Error(name + ": a meta page cannot be part of a tree");
        if (id >= meta_.highWater) {
            return Error(name + ": lies beyond the high-water mark " + Num(meta_.highWater));
        }
        const std::uint64_t pageSize = meta_.pageSize;
        // Counts whole pages only; a partial last page is not counted.
        const std::uint64_t pagesInFile = file_.size() / pageSize;
        if (id >= pagesInFile) return Error(name + ": lies beyond the end of the file");
        const std::uint8_t* p = file_.data() + id * pageSize;
        const PageHeader h = DecodePageHeader(p);
        if (h.id != id) return Error(name + ": carries the id " + Num(h.id));
        if (h.flags != kBranchPage && h.flags != kLeafPage) {
            return Error(name + ": is not a branch or leaf page (flags " + Num(h.flags) + ")");
        }
        // Both conditions are needed. The first keeps the run inside the file: with 10 pages, page
        // 8 may have overflow 1 but not 2. The second keeps it below the high-water mark. Because
        // id < pagesInFile, the subtraction cannot wrap.
        if (std::uint64_t{h.overflow} >= pagesInFile - id ||
            id + 1 + h.overflow > meta_.highWater) {
            return Error(name + ": its overflow of " + Num(h.overflow) +
                         " pages runs past the pages in use");
        }
        // The size covers the page plus its overflow run.
        page = Page{p, static_cast<std::size_t>((1 + std::uint64_t{h.overflow}) * pageSize), id,
                    h.flags, h.count};
        return CheckElementsFit(page);
    }

  private:
    struct Frame {
        Page page;
        std::uint32_t index = 0;
    };

    std::optional<Error> Push(std::uint64_t id) {
        // The depth cap bounds a walk through a chain of distinct pages.
        if (stack_.size() >= kMaxDepth) {
            return Error("page " + Num(id) + ": the tree is deeper than " + Num(kMaxDepth) +
                         " levels");
        }
        // insert fails for an id already seen in this walk, which catches loops and shared pages.
        if (!visited_.insert(id).second) {
            return Error("page " + Num(id) + ": reached twice in one walk of the tree");
        }
        Page page;
        if (auto e = LoadPage(id, page)) return e;
        stack_.push_back(Frame{page, 0});
        return std::nullopt;
    }

    // Index of the first element whose key is >= target (count when none);
    // `exact` tells whether that key equals the target.
    std::optional<Error> Search(const Page& page, std::string_view target, std::uint32_t& index,
                                bool& exact) {
        // A lower-bound binary search over the keys, which must be sorted in the page.
        std::uint32_t lo = 0, hi = page.count;
        exact = false;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            std::string_view key;
            if (page.IsBranch()) {
                std::uint64_t child;
                if (auto e = BranchAt(page, mid, key, child)) return e;
            } else {
                LeafElement el;
                if (auto e = LeafAt(page, mid, el)) return e;
                key = el.key;
            }
            // Compares bytes as unsigned values, the order in which keys are stored.
            const int c = key.compare(target);
            if (c < 0) {
                lo = mid + 1;
            } else {
                if (c == 0) exact = true;
                hi = mid;
            }
        }
        index = lo;
        return std::nullopt;
    }

    std::optional<Error> Descend(std::string_view target) {
        for (;;) {
            Frame& top = stack_.back();
            std::uint32_t index = 0;
            bool exact = false;
            if (auto e = Search(top.page, target, index, exact)) return e;
            if (!top.page.IsBranch()) {
                top.index = index;
                return Settle();
            }
            // Branch keys are the smallest keys of their children: descend into
            // the last child whose key is <= target, or the first.
            if (!exact && index > 0) --index;
            top.index = index;
            std::string_view key;
            std::uint64_t child;
            if (auto e = BranchAt(top.page, index, key, child)) return e;
            if (auto e = Push(child)) return e;
        }
    }

    // Moves past exhausted leaves (and empty ones) to the next element, if any,
    // and reads it.
    std::optional<Error> Settle() {
        // Loops because the leaf reached next may itself be empty.
        while (stack_.back().index >= stack_.back().page.count) {
            stack_.pop_back();
            // Pops every ancestor whose current child was its last, so the next increment lands on
            // an unvisited sibling.
            while (!stack_.empty() && stack_.back().index + 1u >= stack_.back().page.count) {
                stack_.pop_back();
            }
            if (stack_.empty()) {
                valid_ = false;
                return std::nullopt;
            }
            // Moves to the next child of the nearest ancestor that still has one.
            ++stack_.back().index;
            // Descends along first children (Push starts each frame at index 0) down to a leaf.
            while (stack_.back().page.IsBranch()) {
                const Frame& top = stack_.back();
                std::string_view key;
                std::uint64_t child;
                if (auto e = BranchAt(top.page, top.index, key, child)) return e;
                if (auto e = Push(child)) return e;
            }
        }
        // `valid_` is set before the element is read, so a read error leaves the cursor marked
        // valid; callers must check the returned error first.
        valid_ = true;
        return LeafAt(stack_.back().page, stack_.back().index, current_);
    }

    Bytes file_;
    // A reference, not a copy; see the constructor.
    const Meta& meta_;
    std::vector<Frame> stack_;
    // Holds page ids entered since the last Seek.
    std::unordered_set<std::uint64_t> visited_;
    bool valid_ = false;
    LeafElement current_;
};

// The root page of a bucket, from the bucket's value in its parent.
std::optional<Error> BucketRoot(const Cursor& cursor, std::string_view name, std::string_view value,
                                Page& root) {
    // Error messages name the bucket with its quoted name.
    const std::string where = "bucket " + tavo::QuoteAscii(name);
    // The value starts with the root page id (u64) and the sequence (u64); an inline page image
    // follows only when the root id is 0.
    if (value.size() < kBucketHeaderSize) {
        return Error(where + ": its value is shorter than a bucket header");
    }
    const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
    const std::uint64_t rootId = LoadU64(v);
    // A nonzero root id means the bucket has its own page, loaded under the same checks as every
    // tree page.
    if (rootId != 0) {
        if (auto e = cursor.LoadPage(rootId, root)) return Wrap(where, *e);
        return std::nullopt;
    }
    // Inline bucket: the rest of the value is one leaf page image.
    const std::size_t size = value.size() - kBucketHeaderSize;
    // The inline image must at least hold a page header.
    if (size < kPageHeaderSize) return Error(where + ": its inline page is cut short");
    const PageHeader h = DecodePageHeader(v + kBucketHeaderSize);
    if (h.flags != kLeafPage) return Error(where + ": its inline page is not a leaf page");
    // Id 0 marks the page as inline, so its errors read "inline page" and Seek takes the inline
    // overload.
    root = Page{v + kBucketHeaderSize, size, 0, h.flags, h.count};
    // The image's size is only the rest of the value, so its elements are checked against that
    // size.
    if (auto e = CheckElementsFit(root)) return Wrap(where, *e);
    return std::nullopt;
}

}  // namespace

// Meta page 0 sits at offset 0 for any page size, so it is read first to learn the size. Meta page
// 1 sits at offset pageSize and can only be found once the size is known.
std::optional<Error> ReadMeta(Bytes file, Meta& meta) {
    Meta m0, m1;
    std::uint32_t pageSize = 0;
    std::optional<Error> e0 = CheckMeta(file, 0, 0, 0, m0);
    std::optional<Error> e1;
    if (!e0) {
        pageSize = m0.pageSize;
        e1 = CheckMeta(file, 1, pageSize, pageSize, m1);
    } else {
        // Without meta page 0 the page size is unknown: try the usual size
        // first, then every other accepted one.
        e1 = CheckMeta(file, 1, 4096, 4096, m1);
        pageSize = 4096;
        // Tries 512, 1024, 2048, 8192 and so on up to kMaxPageSize, skipping 4096 (already tried).
        // The loop ends at the first size that gives a valid meta 1.
        for (std::uint32_t p = kMinPageSize; e1 && p <= kMaxPageSize; p *= 2) {
            if (p == 4096) continue;
            if (!CheckMeta(file, 1, p, p, m1)) {
                e1.reset();
                pageSize = p;
            }
        }
    }
    if (e0 && e1) {
        return Error("no valid meta page: " + e0->message + "; " + e1->message);
    }
    // Checked against the page size that was chosen, so a file holding only its meta pages still
    // needs both of them whole.
    if (file.size() / pageSize < 2) return Error("the file is shorter than two pages");
    if (!e0 && !e1) {
        // A tie goes to meta 0.
        meta = m1.txid > m0.txid ? m1 : m0;
    } else {
        // Exactly one meta page is valid here; that one is used.
        meta = e0 ? m1 : m0;
    }
    return std::nullopt;
}

std::optional<Error> ListPrefix(Bytes file, const Meta& meta, std::string_view bucket,
                                std::string_view prefix, std::vector<Entry>& out) {
    // Looks up the bucket among the entries of the root bucket.
    Cursor top(file, meta);
    if (auto e = top.Seek(meta.root, bucket)) return Wrap("root bucket", *e);
    // The key must match exactly and carry the bucket flag. A nearby key or a plain value with the
    // same name means no bucket, which gives an empty listing rather than an error.
    if (!top.Valid() || top.Current().key != bucket ||
        (top.Current().flags & kBucketLeafFlag) == 0) {
        return std::nullopt;
    }
    Page root;
    if (auto e = BucketRoot(top, bucket, top.Current().value, root)) return e;

    const std::string where = "bucket " + tavo::QuoteAscii(bucket);
    Cursor c(file, meta);
    // The inline root has id 0 and is passed as a page; any other root is sought by its id.
    std::optional<Error> e = root.id != 0 ? c.Seek(root.id, prefix) : c.Seek(root, prefix);
    for (; !e && c.Valid(); e = c.Next()) {
        const LeafElement& el = c.Current();
        // Keys come in sorted order, so the first key without the prefix ends the range.
        if (el.key.substr(0, prefix.size()) != prefix) break;
        // Sub-buckets carry the flag and are skipped, not listed.
        if ((el.flags & kBucketLeafFlag) == 0) out.push_back(Entry{el.key, el.value});
    }
    // A walk error is prefixed with the bucket name.
    if (e) return Wrap(where, *e);
    return std::nullopt;
}

}  // namespace riggle::db::bolt
