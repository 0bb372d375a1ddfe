/*
 * Tests the service-file parser against tables of valid texts with the config each must yield,
 * every boolean word, and invalid texts with the exact error each must give. It also parses every
 * prefix of a full file and reads files from disk in a temporary directory. The table loops ASSERT
 * that parsing succeeds, so the first case that fails to parse ends its test, and every failure
 * message carries the case's name or text.
 */
#include "tavod/service_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tavod {
namespace {

// Also written to disk by ReadsAFile, so both entry points are checked against the same text.
const char kExample[] =
    "[Service]\n"
    "Name = weather\n"
    "ExecStart = /usr/local/bin/weather-svc --verbose\n"
    "Enable = yes\n"
    "[Tavo]\n"
    "Duration = 300\n";

struct ValidCase {
    std::string name;
    std::string text;
    ServiceConfig want;
};

// Arguments follow ServiceConfig's field order, which the aggregate initialisation relies on.
ServiceConfig Cfg(std::string name, std::string exec, bool enable, int64_t duration) {
    return ServiceConfig{std::move(name), std::move(exec), enable, duration};
}

// In "continued line" the three blanks are the blank before the backslash plus the next line's two
// leading blanks. "empty boolean is false" shows a later empty value overriding true. "quoted
// duration" passes because quotes are stripped before the number is read, and "largest duration"
// is INT64_MAX, one below the overflow case in kInvalid.
const ValidCase kValid[] = {
    {"example", kExample, Cfg("weather", "/usr/local/bin/weather-svc --verbose", true, 300)},
    {"empty file", "", Cfg("", "", false, 0)},
    {"only comments and blanks", "# a\n; b\n\n   \n\t# c\n", Cfg("", "", false, 0)},
    {"empty sections", "[Service]\n[Tavo]\n", Cfg("", "", false, 0)},
    {"no final newline", "[Service]\nName = w", Cfg("w", "", false, 0)},
    {"crlf line ends", "[Service]\r\nName = w\r\nEnable = on\r\n", Cfg("w", "", true, 0)},
    {"byte order mark", "\xEF\xBB\xBF[Service]\nName=w\n", Cfg("w", "", false, 0)},
    {"names in any case",
     "[SERVICE]\nname = w\nEXECSTART = p\nenable = TRUE\n[tAvO]\nduration = 7\n",
     Cfg("w", "p", true, 7)},
    {"blanks around everything", "  [Service]  \n\t Name\t=\t w x \t\n", Cfg("w x", "", false, 0)},
    {"no blanks", "[Service]\nName=w\n", Cfg("w", "", false, 0)},
    {"comment after header", "[Service] # here\nName = w ; there\n", Cfg("w", "", false, 0)},
    {"comment after value", "[Service]\nName = w # c \"x\n", Cfg("w", "", false, 0)},
    {"comment chars in quotes", "[Service]\nName = \"w # ; x\"\n", Cfg("w # ; x", "", false, 0)},
    {"quoted value keeps blanks", "[Service]\nName = \"  w  \"\n", Cfg("  w  ", "", false, 0)},
    {"quotes around part of a value", "[Service]\nName = a\" b \"c\n", Cfg("a b c", "", false, 0)},
    {"escapes in quotes", "[Service]\nName = \"q\\\" s\\\\ n\\n t\\t b\\b\"\n",
     Cfg("q\" s\\ n\n t\t b\b", "", false, 0)},
    {"escapes outside quotes", "[Service]\nName = q\\\" s\\\\\n", Cfg("q\" s\\", "", false, 0)},
    {"quoted command for the shell", "[Service]\nExecStart = /bin/prog \"\\\"a b\\\"\" 'c'\n",
     Cfg("", "/bin/prog \"a b\" 'c'", false, 0)},
    {"continued line", "[Service]\nExecStart = /bin/prog \\\n  --flag\nName = w\n",
     Cfg("w", "/bin/prog   --flag", false, 0)},
    {"continued line in quotes", "[Service]\nName = \"a\\\nb\"\n", Cfg("ab", "", false, 0)},
    {"backslash at the very end", "[Service]\nName = w\\", Cfg("w", "", false, 0)},
    {"empty text value", "[Service]\nName =\nExecStart = \"\"\n", Cfg("", "", false, 0)},
    {"bare boolean", "[Service]\nEnable\n", Cfg("", "", true, 0)},
    {"bare boolean with comment", "[Service]\nEnable # yes\n", Cfg("", "", true, 0)},
    {"empty boolean is false", "[Service]\nEnable = true\nEnable =\n", Cfg("", "", false, 0)},
    {"last of a repeated key wins",
     "[Service]\nName = a\nName = b\n[Tavo]\nDuration=1\nDuration=2\n", Cfg("b", "", false, 2)},
    {"repeated section", "[Tavo]\nDuration = 3\n[Service]\nName = w\n[tavo]\nDuration = 4\n",
     Cfg("w", "", false, 4)},
    {"negative duration", "[Tavo]\nDuration = -5\n", Cfg("", "", false, -5)},
    {"signed duration", "[Tavo]\nDuration = +5\n", Cfg("", "", false, 5)},
    {"quoted duration", "[Tavo]\nDuration = \"42\"\n", Cfg("", "", false, 42)},
    {"largest duration", "[Tavo]\nDuration = 9223372036854775807\n",
     Cfg("", "", false, 9223372036854775807)},
};

// Each field is compared separately, so a failure names the field as well as the case.
TEST(ParseServiceConfig, ValidFiles) {
    for (const ValidCase& c : kValid) {
        auto got = ParseServiceConfig(c.text);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->Name, c.want.Name) << c.name;
        EXPECT_EQ(got->ExecStart, c.want.ExecStart) << c.name;
        EXPECT_EQ(got->Enable, c.want.Enable) << c.name;
        EXPECT_EQ(got->Duration, c.want.Duration) << c.name;
    }
}

TEST(ParseServiceConfig, EveryBooleanWord) {
    const struct {
        const char* word;
        bool want;
    } words[] = {{"true", true}, {"yes", true},  {"on", true},     {"1", true},
                 {"TRUE", true}, {"Yes", true},  {"oN", true},     {"false", false},
                 {"no", false},  {"off", false}, {"0", false},     {"FALSE", false},
                 {"No", false},  {"OFF", false}, {"\"yes\"", true}};
    for (const auto& w : words) {
        // Start from the opposite so that a value that is ignored shows.
        std::string text =
            std::string("[Service]\nEnable = ") + (w.want ? "no" : "yes") + "\nEnable = " + w.word;
        // The second value has no newline after it, so each word is also read as the file's last
        // bytes; the quoted "yes" shows that quotes are removed before the boolean is judged.
        auto got = ParseServiceConfig(text);
        ASSERT_TRUE(got.has_value()) << w.word << ": " << got.error().message;
        EXPECT_EQ(got->Enable, w.want) << w.word;
    }
}

struct InvalidCase {
    std::string text;
    std::string error;
};

const InvalidCase kInvalid[] = {
    // sections
    {"[Foo]\n", R"(line 1: unknown section "Foo")"},
    {"[Service]\nName = w\n[Services]\n", R"(line 3: unknown section "Services")"},
    {"[Service \"x\"]\n", R"(line 1: unknown section "Service" with subsection "x")"},
    {"[Service.x]\n", R"(line 1: unknown section "Service.x")"},
    {"[]\n", "line 1: bad section header"},
    {"[Service\nName = w\n", "line 1: bad section header"},
    {"[ Service ]\n", "line 1: bad section header"},
    {"[Serv ice]\n", "line 1: bad section header"},
    {"[Service \"x]\n", "line 1: bad section header"},
    {"[Service] Name = w\n", "line 1: a section header must stand on a line of its own"},
    // keys
    {"Name = w\n[Service]\n", R"(line 1: key "Name" outside any section)"},
    {"# c\nEnable\n", R"(line 2: key "Enable" outside any section)"},
    {"[Service]\nFoo = 1\n", R"(line 2: unknown key "Foo" in section "Service")"},
    {"[Service]\nDuration = 1\n", R"(line 2: unknown key "Duration" in section "Service")"},
    {"[Tavo]\nName = w\n", R"(line 2: unknown key "Name" in section "Tavo")"},
    {"[Service]\nExec Start = x\n", R"(line 2: expected "=" after key "Exec")"},
    {"[Service]\nExec_Start = x\n", R"(line 2: expected "=" after key "Exec")"},
    {"[Service]\n1Name = x\n", R"(line 2: bad key name starting with "1")"},
    {"[Service]\n= x\n", R"(line 2: bad key name starting with "=")"},
    {"[Service]\nName\n", R"(line 2: missing value for key "Name")"},
    {"[Service]\nExecStart\n", R"(line 2: missing value for key "ExecStart")"},
    // values
    {"[Service]\nName = \"w\n", "line 2: unclosed quote"},
    {"[Service]\nName = \"w\nEnable\n", "line 2: unclosed quote"},
    {"[Service]\nName = \"a\\\nb\nEnable\n", "line 3: unclosed quote"},
    {"[Service]\nName = a\\x\n", R"(line 2: unknown escape "\\x")"},
    {"[Service]\nName = \"a\\q\"\n", R"(line 2: unknown escape "\\q")"},
    {"[Service]\nEnable = maybe\n", R"(line 2: bad boolean value "maybe" for key "Enable")"},
    {"[Service]\nEnable = 2\n", R"(line 2: bad boolean value "2" for key "Enable")"},
    {"[Service]\nEnable = yes please\n",
     R"(line 2: bad boolean value "yes please" for key "Enable")"},
    {"[Tavo]\nDuration = abc\n", R"(line 2: bad whole number value "abc" for key "Duration")"},
    {"[Tavo]\nDuration = 5s\n", R"(line 2: bad whole number value "5s" for key "Duration")"},
    {"[Tavo]\nDuration = 1k\n", R"(line 2: bad whole number value "1k" for key "Duration")"},
    {"[Tavo]\nDuration = 1.5\n", R"(line 2: bad whole number value "1.5" for key "Duration")"},
    {"[Tavo]\nDuration = -\n", R"(line 2: bad whole number value "-" for key "Duration")"},
    {"[Tavo]\nDuration = +-1\n", R"(line 2: bad whole number value "+-1" for key "Duration")"},
    {"[Tavo]\nDuration =\n", R"(line 2: bad whole number value "" for key "Duration")"},
    {"[Tavo]\nDuration\n", R"(line 2: missing value for key "Duration")"},
    {"[Tavo]\nDuration = 9223372036854775808\n",
     R"(line 2: bad whole number value "9223372036854775808" for key "Duration")"},
    // the first fault is the one reported, with its own line number
    {"[Service]\r\nName = w\r\n\r\nFoo = 1\r\n[Bar]\r\n",
     R"(line 4: unknown key "Foo" in section "Service")"},
};

// Messages are compared whole, so any change of wording in the parser needs the same change here.
TEST(ParseServiceConfig, InvalidFiles) {
    for (const InvalidCase& c : kInvalid) {
        auto got = ParseServiceConfig(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().message, c.error) << c.text;
    }
}

// A file cut anywhere either reads as some valid file or fails with a line
// number; never anything else.
TEST(ParseServiceConfig, EveryTruncationParsesOrFailsCleanly) {
    // The text holds a comment after a header, an escaped quote, a trailing comment, a joined
    // line, a bare boolean and a signed number, so the cuts fall inside each of them.
    const std::string full =
        "# weather service\n"
        "[Service] ; main\n"
        "Name = \"wea\\\"ther\" # the name\n"
        "ExecStart = /usr/bin/w \\\n"
        "  --verbose\n"
        "Enable\n"
        "[Tavo]\n"
        "Duration = -300\n";
    ASSERT_TRUE(ParseServiceConfig(full).has_value());
    int valid = 0;
    // k runs to full.size() inclusive, so both the empty prefix and the whole text are tried. A
    // cut inside a quote gives "unclosed quote", and a cut right after a backslash joins an empty
    // line.
    for (size_t k = 0; k <= full.size(); ++k) {
        auto got = ParseServiceConfig(std::string_view(full).substr(0, k));
        if (got) {
            ++valid;
        } else {
            // rfind from position 0 checks only that the message starts with "line ".
            EXPECT_EQ(got.error().message.rfind("line ", 0), 0u)
                << k << ": " << got.error().message;
        }
    }
    // The empty prefix always parses, so this mainly confirms that valid prefixes were counted.
    EXPECT_GT(valid, 0);
}

class ReadServiceConfigTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in tmpl in place, so each test gets a new directory.
    void SetUp() override {
        char tmpl[] = "/tmp/service_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Only a.service is removed; rmdir's result is ignored, so a test that leaves any other file
    // leaves the directory behind.
    void TearDown() override {
        std::remove((dir_ + "/a.service").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(ReadServiceConfigTest, ReadsAFile) {
    const std::string path = dir_ + "/a.service";
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(path) << kExample;
    auto got = ReadServiceConfig(path);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Name, "weather");
    EXPECT_EQ(got->Duration, 300);
}

TEST_F(ReadServiceConfigTest, ErrorsNameTheFile) {
    const std::string path = dir_ + "/a.service";
    std::ofstream(path) << "[Service]\nFoo = 1\n";
    auto bad = ReadServiceConfig(path);
    ASSERT_FALSE(bad.has_value());
    // The path prefix comes from ReadServiceConfig wrapping the parser's line-numbered error.
    EXPECT_EQ(bad.error().message, path + ": line 2: unknown key \"Foo\" in section \"Service\"");

    auto missing = ReadServiceConfig(dir_ + "/none.service");
    ASSERT_FALSE(missing.has_value());
    // open fails for the missing file, and the expected text is the call, the path and then the
    // error's description.
    EXPECT_EQ(missing.error().message, "open " + dir_ + "/none.service: no such file or directory");
}

}  // namespace
}  // namespace tavod
