/*
 * Tests of the path helpers, CleanPath, environment expansion in ConfigPath, and configuration
 * loading and decoding. Because LoadConfig keeps its first success and ConfigPath latches
 * TAVO_DIR, the fixture points TAVO_DIR at a fresh temporary directory, resets that state and
 * restores the environment afterwards. Tests that rewrite the file call UseDir again so the next
 * LoadConfig rereads it. DecodeConfigText cases need no fixture, as they touch neither files nor
 * kept state.
 */
#include "middleware/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tavo {
namespace {

// Each test starts from a fresh process state with TAVO_DIR pointing at a
// private directory (or unset), and leaves the environment as it found it.
class ConfigTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the X's of tmpl in place, so tmpl is the created path. The old value and
    // whether it existed are saved apart, so TearDown can tell an empty TAVO_DIR from an unset
    // one.
    void SetUp() override {
        char tmpl[] = "/tmp/tavo-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* old = std::getenv("TAVO_DIR");
        if (old) saved_ = old;
        had_ = old != nullptr;
        UseDir(dir_);
    }
    // The environment is restored before the reset, so no latched directory or kept configuration
    // from this test reaches the next.
    void TearDown() override {
        if (had_)
            setenv("TAVO_DIR", saved_.c_str(), 1);
        else
            unsetenv("TAVO_DIR");
        ResetConfigForTest();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // An empty d unsets the variable, which ConfigDir treats like an empty value. The reset drops
    // any latched directory, so the new value is seen.
    static void UseDir(const std::string& d) {
        if (d.empty())
            unsetenv("TAVO_DIR");
        else
            setenv("TAVO_DIR", d.c_str(), 1);
        ResetConfigForTest();
    }
    // Truncates any earlier file, so each write replaces the whole configuration.
    void WriteConf(const std::string& text) { std::ofstream(dir_ + "/tavo.conf") << text; }

    std::string dir_;
    std::string saved_;
    bool had_ = false;
};

// Example "a/b/../../..": both names are popped, then the third ".." has nothing to cancel and the
// path is not rooted, so it is kept, giving "..". A rooted "/.." just drops it.
TEST(CleanPathTest, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"/etc/tavo//tavo.conf", "/etc/tavo/tavo.conf"},
        {"/etc/tavo/", "/etc/tavo"},
        {"/etc/./tavo/.", "/etc/tavo"},
        {"/etc/tavo/../x", "/etc/x"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a/../..", ".."},
        {"../../a/b/../c", "../../a/c"},
        {"a/b/../../..", ".."},
        {"./", "."},
        {"abc", "abc"},
        {"a//b/./c/", "a/b/c"},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
}

TEST_F(ConfigTest, PathsWithoutTavoDir) {
    UseDir("");
    EXPECT_EQ(ConfigPath("tavo.conf"), "/etc/tavo/tavo.conf");
    EXPECT_EQ(ConfigPath("services"), "/etc/tavo/services");
    EXPECT_EQ(CertPath("server"), "/etc/tavo/keys/server.crt");
    EXPECT_EQ(KeyPath("user-bob"), "/etc/tavo/keys/user-bob.key");
    EXPECT_EQ(VarPath({"profile-admin.json"}), "/var/lib/tavo/profile-admin.json");
    // Joined as "/var/lib/tavo/bin/../svc" before cleaning, so ".." cancels "bin".
    EXPECT_EQ(VarPath({"bin", "..", "svc"}), "/var/lib/tavo/svc");
    EXPECT_EQ(LocalSocketPath(), "/var/run/tavo.sock");
}

TEST_F(ConfigTest, PathsWithTavoDir) {
    EXPECT_EQ(ConfigPath("tavo.conf"), dir_ + "/tavo.conf");
    EXPECT_EQ(CertPath("server"), dir_ + "/keys/server.crt");
    EXPECT_EQ(KeyPath("client"), dir_ + "/keys/client.key");
    EXPECT_EQ(VarPath({"profile-admin.json"}), dir_ + "/profile-admin.json");
    EXPECT_EQ(LocalSocketPath(), dir_ + "/tavo.sock");
}

// With a trailing slash in TAVO_DIR, LocalSocketPath concatenates the raw value, while ConfigPath
// cleans the doubled separator away.
TEST_F(ConfigTest, LocalSocketPathKeepsDoubledSeparator) {
    UseDir(dir_ + "/");
    EXPECT_EQ(LocalSocketPath(), dir_ + "//tavo.sock");
    EXPECT_EQ(ConfigPath("tavo.conf"), dir_ + "/tavo.conf");
}

// The first ConfigPath call latches dir_; later setenv and unsetenv do not move it.
TEST_F(ConfigTest, ConfigDirectoryIsLatchedOnceSeen) {
    EXPECT_EQ(ConfigPath("a"), dir_ + "/a");
    setenv("TAVO_DIR", "/elsewhere", 1);
    EXPECT_EQ(ConfigPath("a"), dir_ + "/a");
    unsetenv("TAVO_DIR");
    EXPECT_EQ(ConfigPath("a"), dir_ + "/a");
    // The other locations follow the variable as it is now.
    EXPECT_EQ(VarPath({"a"}), "/var/lib/tavo/a");
    EXPECT_EQ(LocalSocketPath(), "/var/run/tavo.sock");
}

// Traces: "a${}b" gives a name of width 2 but empty, so "${}" is dropped; "a${b" has no closing
// brace, so only "${" (width 1) is dropped and "b" stays; "a$/b" gives width 0, so '$' is kept;
// "cost$" ends in '$' and is never expanded.
TEST_F(ConfigTest, ConfigPathExpandsEnvironment) {
    UseDir("");
    setenv("TAVO_TEST_SUB", "sub/dir", 1);
    unsetenv("TAVO_TEST_UNSET");
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"$TAVO_TEST_SUB/x", "/etc/tavo/sub/dir/x"},
        {"${TAVO_TEST_SUB}x", "/etc/tavo/sub/dirx"},
        {"a$TAVO_TEST_UNSET/b", "/etc/tavo/a/b"},
        {"a${TAVO_TEST_UNSET}b", "/etc/tavo/ab"},
        {"cost$", "/etc/tavo/cost$"},  // a trailing '$' stays
        {"a$/b", "/etc/tavo/a$/b"},    // '$' without a name stays
        {"a${}b", "/etc/tavo/ab"},     // bad syntax is dropped
        {"a${b", "/etc/tavo/ab"},      // unclosed brace: "${" dropped
        // Cleaning happens before expansion: a value's ".." is not resolved.
        {"${TAVO_TEST_SUB}/../y", "/etc/tavo/y"},
    };
    for (const Case& c : cases) EXPECT_EQ(ConfigPath(c.name), c.want) << "name " << c.name;
    setenv("TAVO_TEST_SUB", "../up", 1);
    // The expanded ".." survives because cleaning ran before expansion.
    EXPECT_EQ(ConfigPath("$TAVO_TEST_SUB"), "/etc/tavo/../up");
    unsetenv("TAVO_TEST_SUB");
}

TEST_F(ConfigTest, LogPathFollowsLogDirectory) {
    struct stat st;
    // Mirrors LogPath's own test: only ENOENT from stat counts as missing, and then the name falls
    // back to ConfigPath, which is under dir_.
    bool exists = !(::stat("/var/log/harbela", &st) != 0 && errno == ENOENT);
    EXPECT_EQ(LogPath("svc.log"), exists ? "/var/log/harbela/svc.log" : dir_ + "/svc.log");
}

std::map<std::string, std::string> Addrs(const Config& c) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : c.Remotes) m[k] = v.Addr;
    return m;
}

// "localunix" comes from the initial remote table; "local" is added by LoadConfig.
const std::map<std::string, std::string> kDefaultRemotes = {
    {"local", "127.0.0.1:8081"}, {"localunix", "unix:/var/run/tavo.sock"}};

// Defaults fill in differently: only an empty document gets the default listen address, so "only
// remotes" has an empty one. A null "remotes" leaves has_remotes false and gets the default table,
// while "remotes: {}" keeps an empty table.
TEST_F(ConfigTest, LoadConfigVariants) {
    struct Case {
        const char* name;
        const char* text;  // null: no file
        std::map<std::string, std::string> remotes;
        std::string listen;
    } cases[] = {
        {"missing file", nullptr, kDefaultRemotes, "127.0.0.1:8081"},
        {"empty file", "", kDefaultRemotes, "127.0.0.1:8081"},
        {"only comments", "# nothing\n", kDefaultRemotes, "127.0.0.1:8081"},
        {"only listen-addr", "listen-addr: 0.0.0.0:9000\n", kDefaultRemotes, "0.0.0.0:9000"},
        {"only remotes",
         "remotes:\n  far:\n    addr: 10.0.0.1:8081\n",
         {{"far", "10.0.0.1:8081"}},
         ""},
        {"both",
         "remotes:\n  local:\n    addr: unix:/tmp/x.sock\n  b:\n    addr: h:1\nlisten-addr: "
         ":8081\n",
         {{"local", "unix:/tmp/x.sock"}, {"b", "h:1"}},
         ":8081"},
        {"unknown keys ignored",
         "other: [1, 2]\nremotes:\n  r:\n    addr: a:1\n    extra: 3\n",
         {{"r", "a:1"}},
         ""},
        {"empty remotes mapping", "remotes: {}\nlisten-addr: x:1\n", {}, "x:1"},
        {"null remotes", "remotes:\nlisten-addr: x:1\n", kDefaultRemotes, "x:1"},
        {"number as text", "listen-addr: 8081\n", kDefaultRemotes, "8081"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir_ + "/tavo.conf").c_str());
        if (c.text) WriteConf(c.text);
        // Resets the kept configuration, or every case would see the first case's result.
        UseDir(dir_);
        auto cfg = LoadConfig();
        ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
        EXPECT_EQ(Addrs(*cfg), c.remotes);
        EXPECT_EQ(cfg->ListenAddr, c.listen);
    }
}

TEST_F(ConfigTest, LoadConfigErrorsKeepNothing) {
    struct Case {
        const char* name;
        const char* text;
        const char* prefix;
    } cases[] = {
        {"invalid yaml", "remotes: [\n", "cannot parse configuration: "},
        {"list as address", "remotes:\n  r:\n    addr: [a, b]\n", "cannot parse configuration: "},
        {"list as listen address", "listen-addr:\n  - a\n", "cannot parse configuration: "},
        {"scalar document", "just text\n", "cannot parse configuration: "},
        {"remote not a mapping", "remotes:\n  r: 5\n", "cannot parse configuration: "},
    };
    // A failed LoadConfig keeps nothing, so the second call below reads the fixed file without a
    // reset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConf(c.text);
        UseDir(dir_);
        auto cfg = LoadConfig();
        ASSERT_FALSE(cfg.has_value());
        // rfind from position 0 returns 0 only when the message starts with the prefix.
        EXPECT_EQ(cfg.error().message.rfind(c.prefix, 0), 0u) << cfg.error().message;
        // Something must follow the prefix, namely the decoder's own message.
        EXPECT_GT(cfg.error().message.size(), std::string(c.prefix).size());
        // Nothing was kept: a fixed file is read by the next call.
        WriteConf("listen-addr: fixed:1\n");
        auto again = LoadConfig();
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(again->ListenAddr, "fixed:1");
    }
}

std::string Repeat(std::string_view part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += part;
    return s;
}

// yaml-cpp recurses once per level: deep or huge files are refused with a
// clear error before it parses them; shallow ones with brackets in quoted or
// commented text are not.
TEST(DecodeConfigText, ShapeBounds) {
    struct Case {
        std::string name, text, error;  // empty error: decodes
    } cases[] = {
        {"flow nesting 100000 deep", "remotes: " + Repeat("[", 100000) + Repeat("]", 100000),
         "yaml: nesting deeper than 64 levels"},
        {"unclosed flow nesting", "listen-addr: " + Repeat("{a: ", 100000),
         "yaml: nesting deeper than 64 levels"},
        {"compact sequences", Repeat("- ", 100000) + "x", "yaml: nesting deeper than 64 levels"},
        {"deep indentation",
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += std::string(static_cast<size_t>(i), ' ') + "a:\n";
             return s;
         }(),
         "yaml: nesting deeper than 64 levels"},
        {"oversized file", "# " + std::string(2 << 20, 'x') + "\n",
         "yaml: file of 2097155 bytes, more than 1048576"},
        {"brackets in quotes and comments",
         "listen-addr: \"" + Repeat("[", 200) + "\"\n# " + Repeat("{", 200) +
             "\nremotes: {r: {addr: '[[[]'}}\n",
         ""},
        {"apostrophe inside a plain scalar", "listen-addr: it's[x\n", ""},
    };
    for (const auto& c : cases) {
        auto cfg = DecodeConfigText(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message;
        } else {
            ASSERT_FALSE(cfg.has_value()) << c.name;
            EXPECT_EQ(cfg.error().message, c.error) << c.name;
        }
    }
}

TEST_F(ConfigTest, LoadConfigWrongKindNamesTheLine) {
    WriteConf("remotes:\n  r:\n    addr: [a, b]\n");
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message,
              "cannot parse configuration: yaml: line 3: cannot unmarshal !!seq into string");
}

TEST_F(ConfigTest, LoadConfigUnreadableFile) {
    // A directory in place of the file reads with an error for anyone, root included.
    ASSERT_EQ(::mkdir((dir_ + "/tavo.conf").c_str(), 0755), 0);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg.has_value());
    // Reading a directory fails with an errno other than ENOENT, so the read error is wrapped
    // instead of giving defaults.
    EXPECT_EQ(cfg.error().message,
              "cannot read config file: read " + dir_ + "/tavo.conf: is a directory");
    ::rmdir((dir_ + "/tavo.conf").c_str());
    // The failed read kept nothing, so with the directory gone the file is missing and the
    // defaults come back.
    auto again = LoadConfig();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Addrs(*again), kDefaultRemotes);
}

TEST_F(ConfigTest, LoadConfigIsKeptForTheProcess) {
    WriteConf("listen-addr: first:1\n");
    auto a = LoadConfig();
    ASSERT_TRUE(a.has_value());
    WriteConf("listen-addr: second:2\n");
    // The kept record is returned, so the rewritten file is never read.
    auto b = LoadConfig();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->ListenAddr, "first:1");
}

TEST_F(ConfigTest, LocalUnixDoesNotFollowTavoDir) {
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.has_value());
    // "localunix" is built from the fixed default socket, while LocalSocketPath follows TAVO_DIR.
    EXPECT_EQ(cfg->Remotes.at("localunix").Addr, "unix:/var/run/tavo.sock");
    EXPECT_EQ(LocalSocketPath(), dir_ + "/tavo.sock");
}

}  // namespace
}  // namespace tavo
