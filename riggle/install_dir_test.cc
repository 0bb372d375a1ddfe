/*
 * Checks the path helpers on fixed inputs: InstallDir over absolute, relative, dot-prefixed,
 * doubled-slash and bare forms of argv[0], StoreDir for both kinds of store, and CleanPath's
 * lexical edge cases such as an empty path and ".." above the root.
 */
#include "riggle/install_dir.h"

#include <gtest/gtest.h>

namespace riggle {
namespace {

// One InstallDir case: the program path as typed, the directory it is resolved against, and the
// expected installation directory.
struct DirCase {
    const char* argv0;
    const char* cwd;
    const char* install;
};

// Lets gtest show a failing parameter readably, for example "bin/riggle in /opt/pkg".
void PrintTo(const DirCase& c, std::ostream* os) {
    *os << c.argv0 << " in " << c.cwd;
}

class InstallDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(InstallDirTest, TwoLevelsAboveTheProgram) {
    const DirCase& c = GetParam();
    EXPECT_EQ(InstallDir(c.argv0, c.cwd), c.install);
}

// A program fewer than two levels below the root still yields "/": "/riggle" and "/bin/riggle"
// both resolve there, while a bare "riggle" in /usr/bin gives /usr.
INSTANTIATE_TEST_SUITE_P(Paths, InstallDirTest,
                         ::testing::Values(DirCase{"/opt/pkg/bin/riggle", "/tmp", "/opt/pkg"},
                                           DirCase{"bin/riggle", "/opt/pkg", "/opt/pkg"},
                                           DirCase{"./bin/riggle", "/opt/pkg", "/opt/pkg"},
                                           DirCase{"../pkg/bin/riggle", "/opt/x", "/opt/pkg"},
                                           DirCase{"//opt//pkg/./bin/riggle", "/", "/opt/pkg"},
                                           DirCase{"riggle", "/usr/bin", "/usr"},
                                           DirCase{"/riggle", "/", "/"},
                                           DirCase{"/bin/riggle", "/", "/"}));

TEST(StoreDirTest, BothStores) {
    EXPECT_EQ(StoreDir("/opt/pkg", false), "/opt/pkg/var/lib/docker/network/files");
    EXPECT_EQ(StoreDir("/opt/pkg", true), "/opt/pkg/system-docker/network/files");
    EXPECT_EQ(StoreDir("/", false), "/var/lib/docker/network/files");
}

TEST(CleanPathTest, Lexical) {
    EXPECT_EQ(CleanPath(""), ".");
    EXPECT_EQ(CleanPath("/../a/../../b/"), "/b");
    EXPECT_EQ(CleanPath("a/../.."), "..");
    EXPECT_EQ(CleanPath("/"), "/");
}

}  // namespace
}  // namespace riggle
