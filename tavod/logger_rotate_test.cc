/*
 * Exercises the rotating log file and its copier in a fresh temporary directory per test,
 * comparing the whole directory's contents after each scenario rather than single files. The name
 * helpers are checked by table. The rotation table drives NewRotateLogger, a series of Write calls
 * and Close, then compares every file and the count left in the live file. Copier tests run
 * writeToRotateFile on its own thread over a real pipe and end it as the daemon does:
 * waitPipeFinish closes the write end and waits for the copier's post on an unbuffered channel,
 * then the thread is joined.
 */
#include "tavod/logger_rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tavod {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // file name → content

// Each test gets a unique directory from mkdtemp, so rotation never renames anything outside it;
// TearDown removes it recursively.
class LoggerRotateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logger_rotate_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes each file in binary with exactly the given bytes, replacing any earlier one, so a
    // case states its starting set in the same form that files() returns.
    void put(const Files& files) const {
        for (const auto& [name, content] : files)
            std::ofstream(path(name), std::ios::binary) << content;
    }
    // Reads only the top level of dir_; a directory is recorded as "/" so a test can see that
    // rotation left one in place.
    Files files() const {
        Files out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.is_directory()) {
                out[e.path().filename().string()] = "/";  // marks a directory
                continue;
            }
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[e.path().filename().string()] = ss.str();
        }
        return out;
    }

    std::string dir_;
};

// The last dot divides name from extension, so "svc.tar.gz" keeps "svc.tar" and ".hidden" has an
// empty base. "/var//log/./x/../svc.log/" normalises lexically to "/var/log/svc.log/" and then
// loses its trailing slash. A file at the root has "/" as its directory.
TEST(PathMetadata, SplitsTheName) {
    const struct {
        std::string in;
        PathMetadata want;
    } cases[] = {
        {"/var/log/harbela/svc.log",
         {"/var/log/harbela/svc.log", "/var/log/harbela", "svc", ".log"}},
        {"/var/log/svc", {"/var/log/svc", "/var/log", "svc", ""}},
        {"/var/log/svc.tar.gz", {"/var/log/svc.tar.gz", "/var/log", "svc.tar", ".gz"}},
        {"/var/log/.hidden", {"/var/log/.hidden", "/var/log", "", ".hidden"}},
        {"/var//log/./x/../svc.log/", {"/var/log/svc.log", "/var/log", "svc", ".log"}},
        {"/svc.log", {"/svc.log", "/", "svc", ".log"}},
    };
    for (const auto& c : cases) {
        auto got = NewPathMetadata(c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(got->Path, c.want.Path) << c.in;
        EXPECT_EQ(got->BaseDir, c.want.BaseDir) << c.in;
        EXPECT_EQ(got->Basename, c.want.Basename) << c.in;
        EXPECT_EQ(got->Extension, c.want.Extension) << c.in;
    }
    // An empty path is refused rather than resolved to the working directory.
    EXPECT_FALSE(NewPathMetadata("").has_value());
}

TEST(PathMetadata, RelativePathsAreMadeAbsolute) {
    auto got = NewPathMetadata("logs/svc.log");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Path, (fs::current_path() / "logs/svc.log").lexically_normal().string());
    EXPECT_EQ(got->BaseDir, (fs::current_path() / "logs").string());
}

TEST(GenerateLogFilename, NamesTheSet) {
    EXPECT_EQ(GenerateLogFilename(0, "/var/log/harbela", "svc", ".log"),
              "/var/log/harbela/svc.log");
    EXPECT_EQ(GenerateLogFilename(1, "/var/log/harbela", "svc", ".log"),
              "/var/log/harbela/svc-1.log");
    EXPECT_EQ(GenerateLogFilename(9, "/var/log/harbela", "svc", ".log"),
              "/var/log/harbela/svc-9.log");
    // Without an extension the index simply follows the dash.
    EXPECT_EQ(GenerateLogFilename(2, "/d", "svc", ""), "/d/svc-2");
}

TEST_F(LoggerRotateTest, FileQueries) {
    put({{"a.log", "12345"}});
    EXPECT_TRUE(IsFileExists(path("a.log")));
    EXPECT_EQ(GetFileSize(path("a.log")), 5);
    EXPECT_FALSE(IsFileExists(path("none.log")));
    EXPECT_EQ(GetFileSize(path("none.log")), 0);
    // A status that fails for another reason than absence counts as existing.
    EXPECT_TRUE(IsFileExists(path("a.log/x")));  // ENOTDIR
}

// Builds a line of exactly n bytes, newline included: Lines(10, 'a') is nine 'a' and a newline,
// which alone fills the 10-byte limit used below.
std::string Lines(int n, char c) {
    return std::string(static_cast<size_t>(n) - 1, c) + "\n";
}

// The rotation cases, all with a limit of 10 bytes and a set of 10 names: the
// files before, what is written (each element one Write), the files after and
// the count left in the live file.
struct RotateCase {
    std::string name;
    Files before;
    std::vector<std::string> writes;
    Files after;
    int64_t count;
};

// Ten names: a 5-byte live file and backups 1 to 9, each naming its own index, so a shifted backup
// shows where it came from.
Files FullSet() {
    Files f{{"svc.log", "live\n"}};
    for (int i = 1; i <= 9; ++i)
        f["svc-" + std::to_string(i) + ".log"] = "backup " + std::to_string(i) + "\n";
    return f;
}

// After one rotation: "more..\n" brings the live file to 12 bytes, "end\n" closes it as svc-1.log,
// each backup k moves to k+1, backup 8 overwrites the old svc-9.log, and "next\n" (5 bytes) starts
// the live file.
Files FullSetRotated() {
    Files f{{"svc.log", "next\n"}, {"svc-1.log", "live\nmore..\nend\n"}};
    for (int i = 2; i <= 9; ++i)
        f["svc-" + std::to_string(i) + ".log"] = "backup " + std::to_string(i - 1) + "\n";
    return f;
}

// Worked counts: "12345\n" leaves 6 bytes, below 10, so "6789\n" is appended without rotation and
// the count reaches 11. A full file followed by "partial" and " more" grows to 10 + 7 + 5 = 22.
// With a limit of 10 the deletion threshold is 100, so 99 bytes rotate at creation while 100 bytes
// are removed and svc-1.log stays as it was.
const RotateCase kRotate[] = {
    {"no file yet", {}, {}, {{"svc.log", ""}}, 0},
    {"below the limit: appended, its size is the count",
     {{"svc.log", "abc\n"}},
     {"de\n"},
     {{"svc.log", "abc\nde\n"}},
     7},
    {"at the limit: rotated at creation",
     {{"svc.log", Lines(10, 'a')}},
     {"b\n"},
     {{"svc.log", "b\n"}, {"svc-1.log", Lines(10, 'a')}},
     2},
    {"just below ten times the limit: rotated",
     {{"svc.log", Lines(99, 'a')}},
     {},
     {{"svc.log", ""}, {"svc-1.log", Lines(99, 'a')}},
     0},
    {"ten times the limit: deleted",
     {{"svc.log", Lines(100, 'a')}, {"svc-1.log", "old\n"}},
     {},
     {{"svc.log", ""}, {"svc-1.log", "old\n"}},
     0},
    {"writes up to the limit stay in the live file",
     {},
     {"12345\n", "6789\n"},
     {{"svc.log", "12345\n6789\n"}},
     11},
    {"full file and a chunk without newline: appended whole, no rotation",
     {},
     {Lines(10, 'a'), "partial", " more"},
     {{"svc.log", Lines(10, 'a') + "partial more"}},
     22},
    {"full file and a chunk whose only newline is last: all to the old file",
     {},
     {Lines(10, 'a'), "end\n"},
     {{"svc.log", ""}, {"svc-1.log", Lines(10, 'a') + "end\n"}},
     0},
    {"full file and a chunk with a newline inside: the rest starts the new file",
     {},
     {Lines(10, 'a'), "end\nnew\nnewer"},
     {{"svc.log", "new\nnewer"}, {"svc-1.log", Lines(10, 'a') + "end\n"}},
     9},
    {"a line continued across chunks ends in the old file",
     {},
     {Lines(10, 'a'), "par", "tial\nx\n"},
     {{"svc.log", "x\n"}, {"svc-1.log", Lines(10, 'a') + "partial\n"}},
     2},
    {"backups shift by one",
     {{"svc.log", "live\n"}, {"svc-1.log", "one\n"}},
     {Lines(10, 'a'), "end\n"},
     {{"svc.log", ""}, {"svc-1.log", "live\n" + Lines(10, 'a') + "end\n"}, {"svc-2.log", "one\n"}},
     0},
    {"a complete set drops the oldest backup",
     FullSet(),
     {"more..\n", "end\nnext\n"},
     FullSetRotated(),
     5},
    {"a gap in the set keeps the order",
     {{"svc.log", Lines(10, 'a')}, {"svc-2.log", "two\n"}},
     {},
     {{"svc.log", ""}, {"svc-1.log", Lines(10, 'a')}, {"svc-3.log", "two\n"}},
     0},
    {"other files are left alone",
     {{"svc.log", Lines(10, 'a')}, {"svc-10.log", "x"}, {"other.log", "y"}},
     {},
     {{"svc.log", ""}, {"svc-1.log", Lines(10, 'a')}, {"svc-10.log", "x"}, {"other.log", "y"}},
     0},
};

// Each case starts from an emptied directory so files from earlier cases cannot join the set. In
// the gap case svc-2.log moves to svc-3.log and the live file to svc-1.log, the absent index being
// skipped. svc-10.log lies beyond index 9, the highest of a 10-name set, so it is never touched.
TEST_F(LoggerRotateTest, Rotation) {
    for (const RotateCase& c : kRotate) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        put(c.before);
        auto logger = NewRotateLogger(path("svc.log"), 10, 10);
        ASSERT_TRUE(logger.has_value()) << logger.error().message;
        for (const std::string& w : c.writes) {
            // Write reports the whole chunk even when part of it went to the old file before the
            // rotation.
            auto n = (*logger)->Write(w);
            ASSERT_TRUE(n.has_value()) << n.error().message;
            EXPECT_EQ(*n, w.size());
        }
        // The count covers only the current live file and restarts at 0 on each rotation.
        EXPECT_EQ((*logger)->currentFileSize(), c.count);
        EXPECT_TRUE((*logger)->Close().has_value());
        EXPECT_EQ(files(), c.after);
    }
}

TEST_F(LoggerRotateTest, EmptySetRotatesNothing) {
    // The live file disappears under the logger: the rotation finds no file of
    // the set, renames nothing, and a fresh live file is opened.
    auto logger = NewRotateLogger(path("svc.log"), 10, 10);
    ASSERT_TRUE(logger.has_value());
    ASSERT_TRUE((*logger)->Write(Lines(10, 'a')).has_value());
    fs::remove(path("svc.log"));
    // "x\n" goes through the still-open descriptor into the unlinked file, rotation finds no
    // svc.log to rename, and the reopen creates it holding only "y".
    ASSERT_TRUE((*logger)->Write("x\ny").has_value());
    EXPECT_TRUE((*logger)->Close().has_value());
    EXPECT_EQ(files(), (Files{{"svc.log", "y"}}));
}

// With one name there is no backup: rotation unlinks the full live file, "end\n" included, and
// "new\n" begins the recreated one.
TEST_F(LoggerRotateTest, SetOfOneNameStartsTheLiveFileAfresh) {
    auto logger = NewRotateLogger(path("svc.log"), 10, 1);
    ASSERT_TRUE(logger.has_value());
    ASSERT_TRUE((*logger)->Write(Lines(10, 'a')).has_value());
    ASSERT_TRUE((*logger)->Write("end\nnew\n").has_value());
    EXPECT_TRUE((*logger)->Close().has_value());
    EXPECT_EQ(files(), (Files{{"svc.log", "new\n"}}));
}

TEST_F(LoggerRotateTest, Failures) {
    // The live file cannot be opened.
    auto no_dir = NewRotateLogger(path("missing/svc.log"), 10, 10);
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().message,
              "open " + path("missing/svc.log") + ": no such file or directory");
    // An empty path fails before anything is opened, since no path metadata can be formed.
    EXPECT_FALSE(NewRotateLogger("", 10, 10).has_value());

    // A rotation that cannot rename fails the write and leaves the file closed.
    auto logger = NewRotateLogger(path("svc.log"), 10, 10);
    ASSERT_TRUE(logger.has_value());
    ASSERT_TRUE((*logger)->Write(Lines(10, 'a')).has_value());
    // The oldest backup cannot be replaced: a file is never renamed over a directory.
    put({{"svc-8.log", "eight\n"}});
    fs::create_directory(path("svc-9.log"));
    // Rotation works down from index 8, so svc-8.log is the first rename tried, and it fails on
    // the directory; "end\n" was already written and the live file closed.
    auto w = (*logger)->Write("end\n");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message,
              "rename " + path("svc-8.log") + " " + path("svc-9.log") + ": is a directory");
    // The first failed rename stops the rotation: nothing else moved.
    EXPECT_EQ(files(), (Files{{"svc.log", Lines(10, 'a') + "end\n"},
                              {"svc-8.log", "eight\n"},
                              {"svc-9.log", "/"}}));
    EXPECT_EQ((*logger)->fd(), -1);
    // The size was not reset, so this write tries to rotate again and fails on the closed
    // descriptor with EBADF.
    EXPECT_FALSE((*logger)->Write("more\n").has_value());
    EXPECT_FALSE((*logger)->Close().has_value());  // already closed by the rotation
}

TEST(LogRotateError, CarriesItsTextAndIdentity) {
    tavo::Error e = LogRotateError{"Close IO error"}.ToError();
    EXPECT_EQ(e.message, "Close IO error");
    EXPECT_TRUE(LogRotateError::Is(e));
    // The tag is the address of a constant private to the logger's source file, so equal text
    // built elsewhere does not match.
    EXPECT_FALSE(LogRotateError::Is(tavo::Error("Close IO error")));
}

// Both ends stay -1 if pipe2 fails, which each test checks. Nothing here closes them: the copier
// closes the read end, waitPipeFinish the write end.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
};

// A blocking write to a full pipe waits for a reader, so this returns only once the copier has
// drained enough.
bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Twenty lines of 22 or 23 bytes make 450 bytes against a 64-byte limit. A file is rotated only
// once it holds at least 64 bytes, so at most seven backups form and nothing falls off the 10-name
// set, which lets the test rejoin every file.
TEST_F(LoggerRotateTest, CopierEndToEnd) {
    Pipe p;
    ASSERT_GE(p.r, 0);
    auto logger = NewRotateLogger(path("svc.log"), 64, 10);
    ASSERT_TRUE(logger.has_value());
    auto done = std::make_shared<tavo::sync::Channel<bool>>();
    std::thread copier(writeToRotateFile, p.r, std::move(*logger), done,
                       std::chrono::milliseconds(10s));

    std::string all;
    for (int i = 0; i < 20; ++i) {
        std::string line = "line " + std::to_string(i) + " of the service\n";
        all += line;
        ASSERT_TRUE(WriteAll(p.w, line));
    }
    // Ends the copier: end of input, then its post on done.
    EXPECT_TRUE(waitPipeFinish(p.w, done).has_value());
    copier.join();

    // However the pipe cut the output into chunks, the set holds all of it in
    // order (oldest backup first) and every file ends with a whole line.
    Files got = files();
    ASSERT_TRUE(got.contains("svc.log"));
    std::string joined;
    // The highest index is the oldest; absent indices are skipped because how many backups form
    // depends on how the pipe splits the output.
    for (int i = 9; i >= 1; --i) {
        auto it = got.find("svc-" + std::to_string(i) + ".log");
        if (it == got.end()) continue;
        EXPECT_TRUE(it->second.ends_with('\n')) << it->first;
        joined += it->second;
    }
    joined += got["svc.log"];
    EXPECT_EQ(joined, all);
    EXPECT_TRUE(got["svc.log"].empty() || got["svc.log"].ends_with('\n'));
}

TEST_F(LoggerRotateTest, CopierWithoutLoggerDrainsThePipe) {
    Pipe p;
    ASSERT_GE(p.r, 0);
    auto done = std::make_shared<tavo::sync::Channel<bool>>();
    std::thread copier(writeToRotateFile, p.r, nullptr, done, std::chrono::milliseconds(10s));
    // Far more than a pipe holds: this only completes when someone reads.
    ASSERT_TRUE(WriteAll(p.w, std::string(1 << 20, 'x')));
    EXPECT_TRUE(waitPipeFinish(p.w, done).has_value());
    copier.join();
    // With no logger no file is ever created.
    EXPECT_TRUE(files().empty());
}

TEST_F(LoggerRotateTest, CopierWithoutPipeEndsAtOnce) {
    auto logger = NewRotateLogger(path("svc.log"), 64, 10);
    ASSERT_TRUE(logger.has_value());
    auto done = std::make_shared<tavo::sync::Channel<bool>>();
    // A source of -1 skips the read loop: the copier only closes the logger and posts true, and
    // waitPipeFinish given -1 closes nothing.
    std::thread copier(writeToRotateFile, -1, std::move(*logger), done,
                       std::chrono::milliseconds(10s));
    EXPECT_TRUE(waitPipeFinish(-1, done).has_value());
    copier.join();
}

TEST_F(LoggerRotateTest, CopierStopsOnAFailedWriteAndClosesThePipe) {
    Pipe p;
    ASSERT_GE(p.r, 0);
    auto logger = NewRotateLogger(path("svc.log"), 10, 10);
    ASSERT_TRUE(logger.has_value());
    ASSERT_TRUE((*logger)->Write(Lines(10, 'a')).has_value());
    // The same failed rotation as in Failures: the live file is full and svc-9.log is a directory,
    // so the copier's first chunk holding a newline fails.
    put({{"svc-8.log", "eight\n"}});
    fs::create_directory(path("svc-9.log"));  // the next rotation fails
    auto done = std::make_shared<tavo::sync::Channel<bool>>();
    std::thread copier(writeToRotateFile, p.r, std::move(*logger), done,
                       std::chrono::milliseconds(10s));
    ASSERT_TRUE(WriteAll(p.w, "end\n"));
    // The copier gives up and still posts; the write end is closed by the waiter.
    int w = ::dup(p.w);
    // Success shows only that the copier posted: it posts true even after its write failed.
    EXPECT_TRUE(waitPipeFinish(p.w, done).has_value());
    copier.join();
    // The read end is gone: further output fails instead of piling up.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(w, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(w);
}

// The write end is closed first, so the copier reads end of input at once; nobody receives, the
// post gives up after 1 ms, and the channel stays open because the copier does not close it.
TEST(WriteToRotateFile, PostGivesUpWhenNobodyWaits) {
    Pipe p;
    ASSERT_GE(p.r, 0);
    ::close(p.w);
    auto done = std::make_shared<tavo::sync::Channel<bool>>();
    // Would hang the test if the post waited without bound.
    writeToRotateFile(p.r, nullptr, done, 1ms);
    EXPECT_FALSE(done->Closed());
}

TEST(WaitPipeFinish, Outcomes) {
    // Nothing ever posted: the (short) timeout passes.
    {
        // A receive timeout gives "Close IO timeout"; a closed channel or a posted false gives
        // "Close IO error"; only a posted true succeeds.
        auto done = std::make_shared<tavo::sync::Channel<bool>>();
        auto st = waitPipeFinish(-1, done, 1ms);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, "Close IO timeout");
        EXPECT_TRUE(LogRotateError::Is(st.error()));
    }
    // A closed channel.
    {
        auto done = std::make_shared<tavo::sync::Channel<bool>>();
        done->Close();
        auto st = waitPipeFinish(-1, done, 10s);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, "Close IO error");
        EXPECT_TRUE(LogRotateError::Is(st.error()));
    }
    // False posted; true posted.
    for (bool value : {false, true}) {
        auto done = std::make_shared<tavo::sync::Channel<bool>>();
        // Send on the unbuffered channel blocks until waitPipeFinish receives, hence its own
        // thread, joined after the wait.
        std::thread poster([&] { EXPECT_TRUE(done->Send(value)); });
        auto st = waitPipeFinish(-1, done, 10s);
        poster.join();
        if (value) {
            EXPECT_TRUE(st.has_value());
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message, "Close IO error");
        }
    }
}

TEST(WaitPipeFinish, ClosesTheWriteEnd) {
    Pipe p;
    ASSERT_GE(p.r, 0);
    auto done = std::make_shared<tavo::sync::Channel<bool>>();
    // A closed channel makes the wait return at once; only the closing of the write end is
    // checked.
    done->Close();
    (void)waitPipeFinish(p.w, done, 10s);
    char c;
    EXPECT_EQ(::read(p.r, &c, 1), 0);  // end of input: the only write end is gone
    ::close(p.r);
}

}  // namespace
}  // namespace tavod
