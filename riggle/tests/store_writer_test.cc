// The reader against files of many shapes from the test writer: seeded random
// trees read back entry for entry, every truncation of generated files
// refused cleanly, and the committed fixtures' contents rewritten and reread.
#include "riggle/tests/store_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "riggle/db/bolt_reader.h"
#include "riggle/tests/store_cases.h"
#include "riggle/tests/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer poisoned bytes make any access report an error; without it the macros
// only evaluate their arguments.
#define RIGGLE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RIGGLE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define RIGGLE_POISON(p, n) ((void)(p), (void)(n))
#define RIGGLE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace riggle::testing {
namespace {

namespace bolt = riggle::db::bolt;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// What one read gave: the reader's error, or the listed entries when there was none.
struct Read {
    std::optional<riggle::db::Error> error;
    Pairs entries;
};

// Reads the meta, then lists the entries of `bucket` whose keys start with `prefix`; the first
// error stops the read, leaving entries empty.
Read ReadBucket(bolt::Bytes file, std::string_view bucket, std::string_view prefix = "") {
    Read r;
    bolt::Meta meta;
    if ((r.error = bolt::ReadMeta(file, meta))) return r;
    std::vector<bolt::Entry> out;
    if ((r.error = bolt::ListPrefix(file, meta, bucket, prefix, out))) return r;
    for (const auto& e : out) r.entries.emplace_back(e.key, e.value);
    return r;
}

// Plain entries of the spec in std::map order, which compares chars as unsigned bytes; sub-buckets
// are left out, as their contents are not the bucket's entries.
Pairs Expected(const BucketSpec& b, std::string_view prefix = "") {
    Pairs p;
    for (const auto& [k, v] : b.entries) {
        if (k.starts_with(prefix)) p.emplace_back(k, v);
    }
    return p;
}

// A random bucket: binary keys, many of them under the bridge prefix, values
// from empty to several pages long, and now and then sub-buckets (nested too)
// whose names fall among the entries.
class RandomTree {
  public:
    explicit RandomTree(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t Below(std::uint64_t n) { return rng_() % n; }

    std::string Bytes(std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Below(256));
        return s;
    }

    // One key in three is 1 to 24 random bytes; the rest are the bridge prefix, up to two random
    // bytes and a decimal number below 100000, so repeats do occur.
    std::string Key() {
        std::string k = Below(3) == 0
                            ? Bytes(1 + Below(24))
                            : kBridgePrefix + Bytes(Below(3)) + std::to_string(Below(100000));
        return k;
    }

    // One value in twenty is empty and one in twenty spans one to four pages, forcing overflow
    // pages; the rest are under 200 bytes.
    std::string Value(std::uint32_t pageSize) {
        const std::uint64_t roll = Below(20);
        if (roll == 0) return "";
        if (roll == 1) return Bytes(pageSize + Below(3 * pageSize));  // overflow
        return Bytes(Below(200));
    }

    void Fill(BucketSpec& b, std::size_t entries, std::uint32_t pageSize, int depth) {
        for (std::size_t i = 0; i < entries; ++i) {
            const std::string k = Key();
            // A key already naming a sub-bucket is skipped, since Put would abort on it.
            if (b.buckets.contains(k)) continue;
            // Sub-buckets are made only for keys not yet entries, since Sub would abort, and only
            // below depth 3: libnetwork starts at 1, so nesting stops two levels down. A repeated
            // Put replaces the value, so a bucket may end up with fewer entries than requested.
            if (depth < 3 && Below(40) == 0 && !b.entries.contains(k)) {
                Fill(b.Sub(k), Below(2) == 0 ? Below(4) : Below(60), pageSize, depth + 1);
            } else {
                b.Put(k, Value(pageSize));
            }
        }
    }

  private:
    std::mt19937_64 rng_;
};

// A null previous makes WriteStore put the same tree under both metas.
struct Shape {
    WriterOptions options;
    BucketSpec current;
    std::unique_ptr<BucketSpec> previous;
};

// Every choice comes from the seed, so a failing parameter reproduces the same file.
Shape RandomShape(std::uint64_t seed, std::size_t maxEntries) {
    RandomTree r(seed);
    Shape s;
    const std::uint32_t sizes[] = {512, 1024, 4096, 16384};
    s.options.pageSize = sizes[r.Below(4)];
    // The fill ranges from 0.25 to 1.00.
    s.options.fill = 0.25 + static_cast<double>(r.Below(76)) / 100;
    const std::uint32_t limits[] = {0, 0, 2, 3, 7};
    s.options.maxElements = limits[r.Below(5)];
    s.options.inlineBuckets = r.Below(2) == 0;
    s.options.currentMeta = static_cast<int>(r.Below(2));
    s.options.libraryGrowth = r.Below(2) == 0;
    r.Fill(s.current.Sub("libnetwork"), r.Below(maxEntries), s.options.pageSize, 1);
    r.Fill(s.current.Sub("docker"), r.Below(20), s.options.pageSize, 2);
    if (r.Below(2) == 0) {
        s.previous = std::make_unique<BucketSpec>();
        r.Fill(s.previous->Sub("libnetwork"), r.Below(maxEntries), s.options.pageSize, 1);
        // Tearing is chosen only when a previous tree exists, since the reader then falls back to
        // it.
        s.options.tearCurrentMeta = r.Below(2) == 0;
    }
    return s;
}

class StoreWriterRoundTripTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StoreWriterRoundTripTest, RandomTreeReadsBackEqual) {
    Shape s = RandomShape(GetParam(), 600);
    const WrittenStore w = WriteStore(s.current, s.options, s.previous.get());
    // A torn newest meta leaves the previous state as the file's content.
    const BucketSpec& seen = s.options.tearCurrentMeta ? *s.previous->buckets.at("libnetwork")
                                                       : *s.current.buckets.at("libnetwork");
    SCOPED_TRACE("page size " + std::to_string(s.options.pageSize) + ", depth " +
                 std::to_string(w.stats.depth) + ", torn " +
                 std::to_string(s.options.tearCurrentMeta));

    // The shape is recorded in the test's XML output, so the variety the seeds reach can be
    // checked.
    RecordProperty("pageSize", static_cast<int>(s.options.pageSize));
    RecordProperty("depth", static_cast<int>(w.stats.depth));
    RecordProperty("branchPages", static_cast<int>(w.stats.branchPages));
    RecordProperty("overflowPages", static_cast<int>(w.stats.overflowPages));
    RecordProperty("inlineBuckets", static_cast<int>(w.stats.inlineBuckets));
    RecordProperty("entries", static_cast<int>(seen.entries.size()));
    RecordProperty("torn", s.options.tearCurrentMeta ? 1 : 0);

    const Read all = ReadBucket(w.bytes, "libnetwork");
    ASSERT_FALSE(all.error) << all.error->message;
    EXPECT_EQ(all.entries, Expected(seen));

    const Read bridges = ReadBucket(w.bytes, "libnetwork", kBridgePrefix);
    ASSERT_FALSE(bridges.error) << bridges.error->message;
    EXPECT_EQ(bridges.entries, Expected(seen, kBridgePrefix));

    // The previous tree has no docker bucket, so that bucket is read only when the current meta is
    // in force.
    if (!s.options.tearCurrentMeta) {
        const Read other = ReadBucket(w.bytes, "docker");
        ASSERT_FALSE(other.error) << other.error->message;
        EXPECT_EQ(other.entries, Expected(*s.current.buckets.at("docker")));
    }
}

// Seeds 1 to 12; the range excludes its end.
INSTANTIATE_TEST_SUITE_P(Seeds, StoreWriterRoundTripTest, ::testing::Range<std::uint64_t>(1, 13));

// Every cut of a generated file either reads what the whole file holds (it
// falls past every page the current tree uses) or is an error; the bytes past
// the cut are poisoned under ASan, so a read beyond the end is caught.
class StoreWriterTruncationTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StoreWriterTruncationTest, EveryCutIsReadOrRefused) {
    Shape s = RandomShape(GetParam(), 60);
    // Without growth padding the file ends at its last page, so every cut falls within written
    // pages.
    s.options.pageSize = 512;  // small pages keep the file, and the number of cuts, small
    s.options.libraryGrowth = false;
    const WrittenStore w = WriteStore(s.current, s.options, s.previous.get());
    const Read whole = ReadBucket(w.bytes, "libnetwork");
    ASSERT_FALSE(whole.error) << whole.error->message;

    // A separate heap copy lets the bytes past each cut be poisoned without touching the vector's
    // memory.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[w.bytes.size()]);
    std::copy(w.bytes.begin(), w.bytes.end(), buf.get());
    std::size_t refused = 0;
    for (std::size_t n = 0; n < w.bytes.size(); ++n) {
        // Each cut n is a proper prefix, from the empty file up to one byte short; the tail is
        // unpoisoned again before the next, longer cut.
        RIGGLE_POISON(buf.get() + n, w.bytes.size() - n);
        const Read cut = ReadBucket(bolt::Bytes(buf.get(), n), "libnetwork");
        RIGGLE_UNPOISON(buf.get() + n, w.bytes.size() - n);
        if (cut.error) {
            ++refused;
            // A refusal must still explain itself.
            EXPECT_FALSE(cut.error->message.empty());
        } else {
            ASSERT_EQ(cut.entries, whole.entries) << "cut at " << n;
        }
    }
    // Requires at least one cut to be refused, so a reader that accepted every prefix would fail.
    EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreWriterTruncationTest,
                         ::testing::Range<std::uint64_t>(100, 106));

// The committed fixtures' current contents, written again by the writer with
// the same page size, read back the same.
class StoreWriterFixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreWriterFixtureTest, RewrittenFixtureReadsTheSame) {
    const auto file = ReadBytes(FixtureStore(GetParam()));
    const Read original = ReadBucket(file, "libnetwork");
    ASSERT_FALSE(original.error) << original.error->message;
    bolt::Meta meta;
    ASSERT_FALSE(bolt::ReadMeta(file, meta));

    BucketSpec root;
    BucketSpec& ln = root.Sub("libnetwork");
    // Only the libnetwork entries and the fixture's page size carry over; every other writer
    // option keeps its default.
    for (const auto& [k, v] : original.entries) ln.Put(k, v);
    WriterOptions o;
    o.pageSize = meta.pageSize;
    const WrittenStore w = WriteStore(root, o);
    const Read again = ReadBucket(w.bytes, "libnetwork");
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_EQ(again.entries, original.entries);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StoreWriterFixtureTest,
                         ::testing::Values("a-basic", "a-basic-16k", "b-no-bridges",
                                           "e1-nonstring-name", "f-duplicates", "g-overflow",
                                           "h-inline-bucket", "i-invalid-json"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             // Parameter names may hold only letters, digits and underscores, so
                             // "a-basic-16k" becomes "a_basic_16k".
                             std::string n = p.param;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n;
                         });

TEST(StoreWriterTest, LargeCaseIsADeepTreeWithOverflow) {
    for (const std::uint32_t pageSize : {4096u, 16384u}) {
        const GeneratedCase c = LargeCase(pageSize);
        // 4096-byte pages must give at least 4 levels and 16 KiB pages at least 3, each with more
        // than 10 branch pages, some overflow and a file over 8 MiB.
        EXPECT_GE(c.store.stats.depth, pageSize == 4096 ? 4u : 3u) << c.name;
        EXPECT_GT(c.store.stats.branchPages, 10u) << c.name;
        EXPECT_GT(c.store.stats.overflowPages, 0u) << c.name;
        EXPECT_GT(c.store.bytes.size(), 8u << 20) << c.name;
    }
}

TEST(StoreWriterTest, InlineBucketIsWrittenInline) {
    BucketSpec root;
    // The value is stored raw, without LayerValue: the writer and reader take values as bytes.
    root.Sub("libnetwork").Put("k", "v");
    const WrittenStore w = WriteStore(root);
    EXPECT_EQ(w.stats.inlineBuckets, 1u);
    // The one-entry libnetwork bucket sits inline in the root bucket's leaf, so that leaf is the
    // only leaf page.
    EXPECT_EQ(w.stats.leafPages, 1u);  // the root bucket's leaf only
    const Read r = ReadBucket(w.bytes, "libnetwork");
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.entries, (Pairs{{"k", "v"}}));
}

}  // namespace
}  // namespace riggle::testing
