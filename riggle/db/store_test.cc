/*
 * Tests keys, the empty image, opening and listing a Store, and LockedFile's lock waiting, using
 * temporary directories and fixture files. Lock tests hold the lock through a second open of the
 * same path, which flock treats as a separate holder, so Open must wait or give up.
 */
#include "riggle/db/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "riggle/db/empty_database.h"
#include "riggle/db/key.h"
#include "riggle/tests/test_util.h"

namespace riggle::db {
namespace {

using riggle::testing::FixtureStore;
using riggle::testing::ReadBytes;
using riggle::testing::TempDir;

// Keeps only permission and special bits (07777), dropping the file type; a failed stat is
// reported, and the zeroed struct then gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(KeyTest, BridgePrefix) {
    EXPECT_EQ(Key({"bridge"}), "docker/network/v1.0/bridge/");
    EXPECT_EQ(Key({}), "docker/network/v1.0/");
    EXPECT_EQ(Key({"endpoint", "n1"}), "docker/network/v1.0/endpoint/n1/");
}

// The fixture was written by the format's library with 4096-byte pages, so the image must match it
// byte for byte.
TEST(EmptyDatabaseTest, MatchesTheFileTheLibraryCreates) {
    EXPECT_EQ(bolt::EmptyDatabase(4096), ReadBytes(FixtureStore("c-fresh-empty")));
}

TEST(StoreTest, CreatesDirectoriesAndAnEmptyStore) {
    // A umask of 022 leaves 0750 and 0644 unchanged, so the modes checked below are exactly the
    // ones requested.
    const mode_t old = ::umask(022);
    TempDir tmp;
    const std::string dir = tmp.path() + "/x/y";
    {
        auto store = NewStore(dir);
        ASSERT_TRUE(store) << store.error().message;
        auto list = store->List(Key({"bridge"}));
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->empty());
    }
    ::umask(old);
    EXPECT_EQ(ModeOf(tmp.path() + "/x"), 0750u);
    EXPECT_EQ(ModeOf(dir), 0750u);
    EXPECT_EQ(ModeOf(dir + "/local-kv.db"), 0644u);
    // The created image uses the system page size, as Store::Open does, not 4096.
    EXPECT_EQ(ReadBytes(dir + "/local-kv.db"),
              bolt::EmptyDatabase(static_cast<std::uint32_t>(::getpagesize())));
    // A second open reads the created file.
    auto again = NewStore(dir);
    ASSERT_TRUE(again) << again.error().message;
}

TEST(StoreTest, ZeroLengthFileGetsAnEmptyDatabase) {
    TempDir tmp;
    riggle::testing::WriteBytes(tmp.path() + "/local-kv.db", {});
    auto store = NewStore(tmp.path());
    ASSERT_TRUE(store) << store.error().message;
    // The zero-length file is filled with four pages.
    EXPECT_EQ(ReadBytes(tmp.path() + "/local-kv.db").size(), 4u * ::getpagesize());
}

TEST(StoreTest, ShortFileIsAnError) {
    TempDir tmp;
    // 100 zero bytes are not an empty file, so no image is written and reading the meta fails.
    riggle::testing::WriteBytes(tmp.path() + "/local-kv.db", std::vector<std::uint8_t>(100, 0));
    auto store = NewStore(tmp.path());
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().message.find("invalid store file"), std::string::npos);
}

TEST(StoreTest, ListStripsTheModificationIndex) {
    TempDir tmp;
    auto store = NewStore(tmp.PlaceStore("a-basic"));
    ASSERT_TRUE(store);
    auto list = store->List(Key({"bridge"}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    // Each payload starts with '{', which shows the 8-byte index was removed from the front of the
    // JSON.
    for (const auto& kv : *list) EXPECT_EQ(kv.value.front(), '{') << kv.key;
}

TEST(LockedFileTest, GivesUpWhenTheLockIsHeld) {
    TempDir tmp;
    const std::string path = tmp.path() + "/local-kv.db";
    const int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    auto file = LockedFile::Open(path, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("timeout"), std::string::npos);
    // With 300 ms the wait ends after a little over 250 ms; the 200 ms to 2 s range leaves room
    // for scheduling delays.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    ::close(holder);
    // Once the holder's descriptor is closed the lock is free, so this Open succeeds without
    // waiting.
    auto later = LockedFile::Open(path, std::chrono::milliseconds(300));
    EXPECT_TRUE(later) << later.error().message;
}

TEST(LockedFileTest, WaitsForALockThatIsReleased) {
    TempDir tmp;
    const std::string path = tmp.path() + "/local-kv.db";
    const int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The holder closes after 200 ms, well inside the 3 s timeout, so Open must succeed on one of
    // its retries.
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(holder);
    });
    auto file = LockedFile::Open(path, std::chrono::seconds(3));
    release.join();
    EXPECT_TRUE(file) << file.error().message;
}

}  // namespace
}  // namespace riggle::db
