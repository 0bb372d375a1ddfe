/*
 * Tests the reader directly on fixture stores and generated stores. These cover choosing the meta
 * page, prefix listing, a missing bucket, a table of targeted byte changes to valid files that
 * must be read or reported, and every truncation of several fixtures. Damage is applied with the
 * encode helpers of bolt_format, so a test can change one field and keep the meta checksum valid.
 * List runs ReadMeta then ListPrefix, as the command does, and keeps only the keys.
 */
#include "riggle/db/bolt_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "riggle/db/bolt_format.h"
#include "riggle/tests/store_cases.h"
#include "riggle/tests/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under ASan, poisoned bytes make any read of them fail the test.
#define RIGGLE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RIGGLE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without ASan the macros only evaluate their arguments.
#define RIGGLE_POISON(p, n) ((void)(p), (void)(n))
#define RIGGLE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace riggle::db::bolt {
namespace {

using riggle::testing::FixtureStore;
using riggle::testing::ReadBytes;

constexpr std::string_view kBucket = "libnetwork";
constexpr std::string_view kPrefix = "docker/network/v1.0/bridge/";

struct Listing {
    std::optional<Error> error;
    std::vector<std::string> keys;
};

// Stops at the first error and returns it with no keys.
Listing List(Bytes file, std::string_view prefix = kPrefix) {
    Listing l;
    Meta meta;
    if ((l.error = ReadMeta(file, meta))) return l;
    std::vector<Entry> entries;
    if ((l.error = ListPrefix(file, meta, kBucket, prefix, entries))) return l;
    for (const auto& e : entries) l.keys.emplace_back(e.key);
    return l;
}

// Fails the test if the file's meta is not readable.
Meta CurrentMeta(Bytes file) {
    Meta m;
    EXPECT_FALSE(ReadMeta(file, m).has_value());
    return m;
}

// a-basic's txid 17 is odd, so by the t mod 2 rule its current meta is page 1.
TEST(BoltReaderTest, PicksTheMetaWithTheLargerTxid) {
    const auto a = ReadBytes(FixtureStore("a-basic"));
    EXPECT_EQ(CurrentMeta(a).txid, 17u);
    EXPECT_EQ(CurrentMeta(a).pageSize, 4096u);
    const auto a16 = ReadBytes(FixtureStore("a-basic-16k"));
    EXPECT_EQ(CurrentMeta(a16).txid, 18u);
    EXPECT_EQ(CurrentMeta(a16).pageSize, 16384u);
}

TEST(BoltReaderTest, ListsTheBridgePrefixInKeyOrder) {
    const auto file = ReadBytes(FixtureStore("a-basic"));
    const Listing l = List(file);
    ASSERT_FALSE(l.error) << l.error->message;
    ASSERT_EQ(l.keys.size(), 3u);
    EXPECT_TRUE(std::is_sorted(l.keys.begin(), l.keys.end()));
    for (const auto& k : l.keys) EXPECT_EQ(k.rfind(kPrefix, 0), 0u) << k;
}

TEST(BoltReaderTest, EmptyPrefixListsEveryEntryOfTheLargeBucket) {
    // 3000 bridge entries, four more entries for every third network, and
    // the endpoint_count directory entry.
    for (const std::uint32_t pageSize : {4096u, 16384u}) {
        const auto large = riggle::testing::LargeCase(pageSize);
        const Listing l = List(large.store.bytes, "");
        ASSERT_FALSE(l.error) << l.error->message;
        // 3000 + 4·1000 + 1 = 7001 entries, per the comment above; only the 3000 bridge entries
        // carry the bridge prefix.
        EXPECT_EQ(l.keys.size(), 7001u) << large.name;
        EXPECT_TRUE(std::is_sorted(l.keys.begin(), l.keys.end())) << large.name;
        EXPECT_EQ(List(large.store.bytes).keys.size(), 3000u) << large.name;
    }
}

TEST(BoltReaderTest, MissingBucketListsNothing) {
    const auto file = ReadBytes(FixtureStore("c-fresh-empty"));
    const Listing l = List(file);
    EXPECT_FALSE(l.error);
    EXPECT_TRUE(l.keys.empty());
}

// Modifications of a valid file and what the reader must make of them.
struct Damage {
    const char* name;
    const char* fixture;
    std::function<void(std::vector<std::uint8_t>&, const Meta&)> apply;
    // Holds the text the error message must contain.
    const char* errorPart;  // nullptr: no error expected
    std::size_t keys = 0;   // when no error is expected
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

// Assumes `id` is a page inside `f`; nothing is checked.
std::uint8_t* PageAt(std::vector<std::uint8_t>& f, const Meta& m, std::uint64_t id) {
    return f.data() + id * m.pageSize;
}

// Root page of the libnetwork bucket (a page of its own in a-basic).
std::uint64_t BucketRootId(std::vector<std::uint8_t>& f, const Meta& m) {
    // Reads element 0 of the root leaf. This relies on libnetwork being the first entry there in
    // a-basic.
    const std::uint8_t* leaf = PageAt(f, m, m.root);
    const std::uint8_t* e = leaf + kPageHeaderSize;
    // The value lies after the key: element start + key position + key size.
    const std::uint8_t* value = e + LoadU32(e + 4) + LoadU32(e + 8);
    return LoadU64(value);
}

void RewriteMeta(std::vector<std::uint8_t>& f, std::uint64_t index, std::uint32_t pageSize,
                 const std::function<void(Meta&)>& change) {
    // Decodes, changes and re-encodes the record. EncodeMeta recomputes the checksum, so only the
    // changed field is wrong.
    std::uint8_t* p = f.data() + index * pageSize;
    Meta m = DecodeMeta(p);
    change(m);
    EncodeMeta(p, m);
}

const Damage kDamages[] = {
    {"BothMetasBad", "a-basic",
     [](auto& f, const Meta& m) {
         // Byte 16 is the first byte of each meta's magic number, so both meta pages fail their
         // first check.
         f[16] ^= 1;
         f[m.pageSize + 16] ^= 1;
     },
     "no valid meta page"},
    {"TornNewerMetaFallsBack", "a-basic",
     [](auto& f, const Meta& m) { f[m.pageSize + 64] ^= 1; },  // txid of meta 1
     nullptr, 2},
    {"ZeroChecksumIsAccepted", "a-basic",
     [](auto& f, const Meta& m) { StoreU64(f.data() + m.pageSize + 72, 0); }, nullptr, 3},
    {"TornMetaZeroOfALargePageFile", "a-basic-16k",
     [](auto& f, const Meta&) { f[20] ^= 1; },  // version of meta 0: page size now unknown
     nullptr, 2},
    {"RootBeyondHighWater", "a-basic",
     [](auto& f, const Meta& m) { RewriteMeta(f, 1, m.pageSize, [](Meta& x) { x.root = 500; }); },
     "beyond the high-water mark"},
    {"HighWaterBeyondFile", "a-basic",
     [](auto& f, const Meta& m) {
         // The comma operator sets both fields. The root stays below the new mark but past the
         // file's end, so the file-end check is what fires.
         RewriteMeta(f, 1, m.pageSize, [](Meta& x) { x.root = 40, x.highWater = 100; });
     },
     "beyond the end of the file"},
    {"RootIsAMetaPage", "a-basic",
     [](auto& f, const Meta& m) { RewriteMeta(f, 1, m.pageSize, [](Meta& x) { x.root = 1; }); },
     "meta page cannot be part"},
    {"WrongPageId", "a-basic", [](auto& f, const Meta& m) { StoreU64(PageAt(f, m, m.root), 3); },
     "carries the id"},
    {"FreelistFlagsInTree", "a-basic",
     [](auto& f, const Meta& m) { StoreU16(PageAt(f, m, m.root) + 8, kFreelistPage); },
     "not a branch or leaf"},
    {"TooManyElements", "a-basic",
     [](auto& f, const Meta& m) { StoreU16(PageAt(f, m, BucketRootId(f, m)) + 10, 0xFFFF); },
     "do not fit"},
    {"HugeOverflow", "a-basic",
     [](auto& f, const Meta& m) { StoreU32(PageAt(f, m, BucketRootId(f, m)) + 12, 0xFFFFFFFF); },
     "overflow"},
    {"BranchLoopsToItself", "a-basic",
     [](auto& f, const Meta& m) {
         const std::uint64_t id = BucketRootId(f, m);
         std::uint8_t* p = PageAt(f, m, id);
         // Every child of the bucket root now points back at the root, so the second Push of that
         // id fails. This assumes the bucket root in a-basic is a branch page.
         for (std::uint16_t i = 0; i < LoadU16(p + 10); ++i) StoreU64(p + 16 + 16 * i + 8, id);
     },
     "reached twice"},
    {"KeyOutsidePage", "a-basic",
     [](auto& f, const Meta& m) {
         // A key position far past the page puts the key out of bounds while the element itself
         // still fits.
         StoreU32(PageAt(f, m, BucketRootId(f, m)) + 16, 0x7FFFFFF0);  // pos of element 0
     },
     "outside the page"},
    {"BucketNameIsAPlainEntry", "a-basic",
     [](auto& f, const Meta& m) { StoreU32(PageAt(f, m, m.root) + 16, 0); }, nullptr, 0},
    {"InlineBucketNotALeaf", "h-inline-bucket",
     [](auto& f, const Meta& m) {
         // libnetwork is element 1 of the root leaf; its value holds the image.
         std::uint8_t* e = PageAt(f, m, m.root) + 16 + 16;
         // Element 1 is at page + 16 + 16. The assertion confirms that the value holds an inline
         // bucket (root id 0) before it is changed.
         std::uint8_t* value = e + LoadU32(e + 4) + LoadU32(e + 8);
         ASSERT_EQ(LoadU64(value), 0u);
         // +16 skips the bucket header; +8 is the flags field of the inline page header.
         StoreU16(value + 16 + 8, kBranchPage);
     },
     "inline page is not a leaf"},
    {"InlineBucketTooManyElements", "h-inline-bucket",
     [](auto& f, const Meta& m) {
         std::uint8_t* e = PageAt(f, m, m.root) + 16 + 16;
         std::uint8_t* value = e + LoadU32(e + 4) + LoadU32(e + 8);
         // +10 is the count field; 200 elements need 16 + 200·16 = 3216 bytes, more than the
         // inline image holds.
         StoreU16(value + 16 + 10, 200);
     },
     "do not fit"},
};

class BoltReaderDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(BoltReaderDamageTest, IsReportedOrRead) {
    const Damage& d = GetParam();
    auto file = ReadBytes(FixtureStore(d.fixture));
    // The damage uses the meta of the undamaged file, which gives page size and root as they were
    // before the change.
    d.apply(file, CurrentMeta(file));
    const Listing l = List(file);
    if (d.errorPart == nullptr) {
        ASSERT_FALSE(l.error) << l.error->message;
        EXPECT_EQ(l.keys.size(), d.keys);
    } else {
        ASSERT_TRUE(l.error) << "no error";
        EXPECT_NE(l.error->message.find(d.errorPart), std::string::npos) << l.error->message;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoltReaderDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) {
                             return std::string(p.param.name);
                         });

// Every truncation of a valid file either reads the same entries (the cut
// falls beyond every page the current tree uses) or fails cleanly. The bytes
// past the cut are poisoned under ASan, so a read beyond the end is caught.
// Past the first 32 KiB (two pages of the largest page size here), `stride`
// thins the cuts of the larger files out.
void CheckEveryTruncation(const std::string& fixture, std::size_t stride) {
    const auto whole = ReadBytes(FixtureStore(fixture));
    const Listing expected = List(whole);
    ASSERT_FALSE(expected.error);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[whole.size()]);
    std::copy(whole.begin(), whole.end(), buf.get());
    std::size_t errors = 0;
    // Cuts at every length below 2·16384 bytes, then every `stride` bytes.
    for (std::size_t n = 0; n < whole.size(); n += (n < 2 * 16384 ? 1 : stride)) {
        // Poisons the tail, so any read past length n is caught.
        RIGGLE_POISON(buf.get() + n, whole.size() - n);
        const Listing l = List(Bytes(buf.get(), n));
        // Unpoisoned before the next cut, whose valid range overlaps this tail.
        RIGGLE_UNPOISON(buf.get() + n, whole.size() - n);
        if (l.error) {
            ++errors;
        } else {
            ASSERT_EQ(l.keys, expected.keys) << fixture << " cut at " << n;
        }
    }
    // At least one cut must fail; a cut at 0 bytes can hold no meta page.
    EXPECT_GT(errors, 0u);
}

TEST(BoltReaderTruncationTest, Basic) {
    CheckEveryTruncation("a-basic", 1);
}
TEST(BoltReaderTruncationTest, LargePages) {
    CheckEveryTruncation("a-basic-16k", 5);
}
TEST(BoltReaderTruncationTest, Duplicates) {
    CheckEveryTruncation("f-duplicates", 1);
}
TEST(BoltReaderTruncationTest, Overflow) {
    CheckEveryTruncation("g-overflow", 1);
}
TEST(BoltReaderTruncationTest, InlineBucket) {
    CheckEveryTruncation("h-inline-bucket", 1);
}
TEST(BoltReaderTruncationTest, NonStringNames) {
    CheckEveryTruncation("e1-nonstring-name", 1);
}
TEST(BoltReaderTruncationTest, FreshEmpty) {
    CheckEveryTruncation("c-fresh-empty", 1);
}

}  // namespace
}  // namespace riggle::db::bolt
