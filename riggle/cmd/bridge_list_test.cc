/*
 * Tests BridgeList end to end on store files placed in a temporary directory. Fixture stores are
 * checked against their expected.txt files, and generated stores against output computed when they
 * were written. The remaining tests cover an invalid JSON value, a store directory that does not
 * exist yet, a directory where the store file should be, and a file of garbage bytes. Every
 * failure case also checks that nothing was printed.
 */
#include "riggle/cmd/bridge_list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "riggle/tests/store_cases.h"
#include "riggle/tests/test_util.h"

namespace riggle::cmd {
namespace {

using riggle::testing::FixtureDir;
using riggle::testing::ReadText;
using riggle::testing::TempDir;

// `ok` says whether BridgeList must succeed. The output is compared with expected.txt either way.
struct Case {
    const char* fixture;
    bool ok;
};

// Lets gtest show a failing case by its fixture name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fixture;
}

class BridgeListFixtureTest : public ::testing::TestWithParam<Case> {};

// The exact output for each fixture store is its expected.txt; a failure
// prints nothing at all.
TEST_P(BridgeListFixtureTest, PrintsExpectedOutput) {
    const Case& c = GetParam();
    TempDir tmp;
    const std::string dir = tmp.PlaceStore(c.fixture);
    std::ostringstream out;
    const auto status = BridgeList(dir, out);
    // The error message is streamed only when there is one, to explain an unexpected failure.
    EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().message);
    EXPECT_EQ(out.str(), ReadText(FixtureDir() + "/" + c.fixture + "/expected.txt"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BridgeListFixtureTest,
                         ::testing::Values(Case{"a-basic", true}, Case{"a-basic-16k", true},
                                           Case{"b-no-bridges", true}, Case{"c-fresh-empty", true},
                                           Case{"e1-nonstring-name", true},
                                           Case{"f-duplicates", true}, Case{"g-overflow", true},
                                           Case{"h-inline-bucket", true},
                                           Case{"i-invalid-json", false}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so "a-basic" becomes "a_basic".
                             std::string n = p.param.fixture;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n;
                         });

// Cases built by the test writer (the large tree among them) against the
// output computed from what was written.
const std::vector<riggle::testing::GeneratedCase>& Generated() {
    // The static makes the cases get built once. The Range bound, the name generator and each test
    // all share the same vector.
    static const auto cases = riggle::testing::GeneratedCases();
    return cases;
}

class BridgeListGeneratedTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BridgeListGeneratedTest, PrintsExpectedOutput) {
    const auto& c = Generated().at(GetParam());
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::ostringstream out;
    const auto status = BridgeList(tmp.PlaceBytes(c.store.bytes), out);
    // An empty expectation marks a case meant to fail. A successful run always prints at least
    // "\n", so empty output can never come from a success.
    EXPECT_EQ(status.has_value(), !c.expected.empty()) << (status ? "" : status.error().message);
    EXPECT_EQ(out.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeListGeneratedTest,
                         ::testing::Range<std::size_t>(0, Generated().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             std::string n = Generated().at(p.param).name;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n;
                         });

TEST(BridgeListTest, InvalidJsonNamesTheKey) {
    TempDir tmp;
    std::ostringstream out;
    const auto status = BridgeList(tmp.PlaceStore("i-invalid-json"), out);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("docker/network/v1.0/bridge/"), std::string::npos);
    EXPECT_NE(status.error().message.find("invalid JSON"), std::string::npos);
    EXPECT_EQ(out.str(), "");
}

// Nested directories that do not exist yet: the first call must create the store, and the second
// must open the store it created.
TEST(BridgeListTest, MissingStoreIsCreatedAndEmpty) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/a/b/files";
    std::ostringstream out;
    ASSERT_TRUE(BridgeList(dir, out));
    EXPECT_EQ(out.str(), "\n");
    std::ostringstream again;
    ASSERT_TRUE(BridgeList(dir, again));
    EXPECT_EQ(again.str(), "\n");
}

TEST(BridgeListTest, UnopenableStoreIsReportedWithItsPath) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/files";
    // A directory at the store file's path makes opening fail, which exercises the connect error
    // and its path.
    std::filesystem::create_directories(dir + "/local-kv.db");  // a directory, not a file
    std::ostringstream out;
    const auto status = BridgeList(dir, out);
    ASSERT_FALSE(status);
    const std::string& m = status.error().message;
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(m.rfind("Cannot connect to boltdb store", 0), 0u) << m;
    const std::string tail = " at " + dir + "/local-kv.db";
    // Checks that the message ends with the full store path, built the same way BridgeList builds
    // it.
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
    EXPECT_EQ(out.str(), "");
}

TEST(BridgeListTest, DamagedStoreIsReported) {
    TempDir tmp;
    const std::string dir = tmp.path();
    // Every byte is the same, so neither meta page can carry the format's magic number and opening
    // the store fails.
    riggle::testing::WriteBytes(dir + "/local-kv.db", std::vector<std::uint8_t>(8192, 0x5a));
    std::ostringstream out;
    const auto status = BridgeList(dir, out);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("Cannot connect to boltdb store"), std::string::npos);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace riggle::cmd
