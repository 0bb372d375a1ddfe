/*
 * Exercises the four profile handlers directly, without a server. Each test gets a fresh directory
 * from MakeTavoDir, builds a Request carrying only the "key" path variable, the body and the
 * query, and compares the rendered status and JSON with exact expected answers. The tests cover
 * the handler rules (POST only creates, PUT only replaces, recursive GET by prefix), the stored
 * file's bytes and mode, the refusal of damaged files and bad user names, that concurrent writers
 * lose no change, and that a write failing part-way leaves the old file as it was. Files are
 * inspected under dir_; UserNameThatIsNotOneFileNameIsRefused confirms that profilePath points
 * there.
 */
#include "tavod/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "middleware/config.h"
#include "tavod/test_support.h"

namespace tavod {
namespace {

namespace fs = std::filesystem;

using test::Answer;
using test::Render;
using test::Slurp;
using test::Spit;

using Handler = ResponsePtr (*)(const Request&, const std::string&);

class ProfileTest : public ::testing::Test {
  protected:
    // An empty dir_ means the directory could not be made, and the ASSERT stops the test before
    // any handler writes elsewhere.
    void SetUp() override {
        dir_ = test::MakeTavoDir("tavo-profile");
        ASSERT_FALSE(dir_.empty());
    }
    // Removes every profile and any leftover temporary file, so no state carries over between
    // tests.
    void TearDown() override { fs::remove_all(dir_); }

    // The user is passed beside the Request, as the handlers take it, and only vars["key"] is set
    // because that is the one path variable the profile route has.
    static Answer Call(Handler h, const std::string& user, const std::string& key,
                       const std::string& body = "", const std::string& query = "") {
        Request r;
        r.vars["key"] = key;
        r.body = body;
        r.query = query;
        return Render(h(r, user));
    }
    // Builds the same path that profilePath returns, as checked at the end of
    // UserNameThatIsNotOneFileNameIsRefused.
    std::string File(const std::string& user) const { return dir_ + "/profile-" + user + ".json"; }
    // Counts every entry in the directory, so a temporary neighbour left by a failed or finished
    // write shows up as an extra entry.
    size_t DirEntries() const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }

    std::string dir_;
};

// The expected sync form; err uses errorCode 0 because that is ErrorResponse's default.
Json ok(Json result) {
    return Json{{"code", 200}, {"result", std::move(result)}};
}
Json err(int code, const std::string& msg) {
    return Json{{"code", code}, {"errorCode", 0}, {"errorMsg", msg}};
}
// A successful POST, PUT or DELETE answers with a one-element array holding the key it touched.
Json keys(const std::string& k) {
    return ok(Json::array({k}));
}

// One user's requests in order, each with its exact answer.
TEST_F(ProfileTest, RequestsInSequence) {
    struct Step {
        Handler h;
        std::string key, body, query;
        int status;
        Json answer;
    };
    // PUT and DELETE on an absent key give 404, and POST on an existing key gives 409. Recursive
    // GET matches by plain string prefix, so "a" also returns "ab" but not "b". Only the exact
    // value "1" turns recursion on; "0", "true" and "01" do not, and with a repeated parameter the
    // first value counts. Values and the empty key are stored verbatim, with no JSON decoding.
    const Step steps[] = {
        {profileKeyGet, "theme", "", "", 200, ok(Json::object())},
        {profileKeyGet, "", "", "recursive=1", 200, ok(Json::object())},
        {profileKeyPut, "theme", "dark", "", 404, err(404, "not found:theme")},
        {profileKeyDelete, "theme", "", "", 404, err(404, "not found:theme")},
        {profileKeyPost, "theme", "dark", "", 200, keys("theme")},
        {profileKeyPost, "theme", "light", "", 409, err(409, "already exists:theme")},
        {profileKeyGet, "theme", "", "", 200, ok({{"theme", "dark"}})},
        {profileKeyPut, "theme", "light", "", 200, keys("theme")},
        {profileKeyGet, "theme", "", "", 200, ok({{"theme", "light"}})},
        {profileKeyPost, "a", "1", "", 200, keys("a")},
        {profileKeyPost, "a/b", "2", "", 200, keys("a/b")},
        {profileKeyPost, "ab", "3", "", 200, keys("ab")},
        {profileKeyPost, "b", "4", "", 200, keys("b")},
        {profileKeyGet, "a", "", "recursive=1", 200, ok({{"a", "1"}, {"a/b", "2"}, {"ab", "3"}})},
        {profileKeyGet, "a", "", "recursive=0", 200, ok({{"a", "1"}})},
        {profileKeyGet, "a", "", "recursive=true", 200, ok({{"a", "1"}})},
        {profileKeyGet, "a", "", "recursive=01", 200, ok({{"a", "1"}})},
        {profileKeyGet, "a", "", "recursive=1&recursive=0", 200,
         ok({{"a", "1"}, {"a/b", "2"}, {"ab", "3"}})},
        {profileKeyGet, "a", "", "", 200, ok({{"a", "1"}})},
        {profileKeyGet, "a/", "", "recursive=1", 200, ok({{"a/b", "2"}})},
        {profileKeyGet, "", "", "", 200, ok(Json::object())},
        {profileKeyGet, "", "", "recursive=1", 200,
         ok({{"a", "1"}, {"a/b", "2"}, {"ab", "3"}, {"b", "4"}, {"theme", "light"}})},
        {profileKeyPost, "spaces", "  x\n", "", 200, keys("spaces")},
        {profileKeyGet, "spaces", "", "", 200, ok({{"spaces", "  x\n"}})},
        {profileKeyPost, "", "", "", 200, keys("")},
        {profileKeyGet, "", "", "", 200, ok({{"", ""}})},
        {profileKeyPost, "json", "{\"not\": \"decoded\"}", "", 200, keys("json")},
        {profileKeyGet, "json", "", "", 200, ok({{"json", "{\"not\": \"decoded\"}"}})},
        {profileKeyDelete, "b", "", "", 200, keys("b")},
        {profileKeyGet, "b", "", "", 200, ok(Json::object())},
        {profileKeyPut, "b", "5", "", 404, err(404, "not found:b")},
    };
    // Counts the steps so that a failing expectation names the step it came from.
    int i = 0;
    for (const auto& s : steps) {
        Answer a = Call(s.h, "alice", s.key, s.body, s.query);
        EXPECT_EQ(a.status, s.status) << "step " << i;
        EXPECT_EQ(a.json, s.answer) << "step " << i << ": " << a.json.dump();
        ++i;
    }
}

TEST_F(ProfileTest, FileFormIsCompactSortedEscapedAndPrivate) {
    EXPECT_FALSE(fs::exists(File("alice")));
    ASSERT_EQ(Call(profileKeyPost, "alice", "z", "<b>&</b>").status, 200);
    ASSERT_EQ(Call(profileKeyPost, "alice", "a", "\"q\"\n").status, 200);
    EXPECT_EQ(Slurp(File("alice")), R"({"a":"\"q\"\n","z":"\u003cb\u003e\u0026\u003c/b\u003e"})");
    EXPECT_EQ(fs::status(File("alice")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Call(profileKeyGet, "alice", "z").json, ok({{"z", "<b>&</b>"}}));

    // An existing file keeps the mode it was given.
    fs::permissions(File("alice"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The delete rewrites the whole file, yet the group_read bit set just above survives, so a
    // replacement keeps the mode of the file it replaces.
    ASSERT_EQ(Call(profileKeyDelete, "alice", "z").status, 200);
    EXPECT_EQ(fs::status(File("alice")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ASSERT_EQ(Call(profileKeyDelete, "alice", "a").status, 200);
    // Removing the last key leaves an empty object in the file instead of deleting the file.
    EXPECT_EQ(Slurp(File("alice")), "{}");
    EXPECT_EQ(Call(profileKeyGet, "alice", "", "", "recursive=1").json, ok(Json::object()));
    EXPECT_EQ(DirEntries(), 1u);  // no temporary file left behind
}

TEST_F(ProfileTest, ReadingAcceptsAnyObjectOfTexts) {
    struct Case {
        std::string file;
        Json whole;  // GET "" recursive
    };
    // A top-level null reads as an empty profile, whitespace around the object is accepted, a null
    // member reads as an empty text, and escapes are decoded.
    const Case cases[] = {
        {"null", Json::object()},
        {" \n{ \"k\" : \"v\" }\n", {{"k", "v"}}},
        {R"({"k":null})", {{"k", ""}}},
        {R"({"k":"\u003c"})", {{"k", "<"}}},
    };
    for (const auto& c : cases) {
        Spit(File("alice"), c.file);
        EXPECT_EQ(Call(profileKeyGet, "alice", "", "", "recursive=1").json, ok(c.whole)) << c.file;
    }
    // A file holding null is an empty profile that the first change replaces.
    Spit(File("alice"), "null");
    EXPECT_EQ(Call(profileKeyPost, "alice", "k", "v").status, 200);
    EXPECT_EQ(Slurp(File("alice")), R"({"k":"v"})");
}

TEST_F(ProfileTest, DamagedFileFailsEveryRequestAndStaysAsItIs) {
    // A non-object top level, non-text values, truncated text, an empty file, a top-level string
    // and nesting deeper than the parser allows are all refused.
    const std::string damaged[] = {
        "[]", R"({"a":1})", R"({"a":{"b":"c"}})", "{\"a\":\"b\"", "", "\"text\"",
        // nesting past the parser's bound
        "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"};
    for (const auto& content : damaged) {
        Spit(File("alice"), content);
        // Even the changing handlers must fail before writing; the check at the end of the loop
        // proves the damaged bytes were not replaced.
        for (Handler h : {profileKeyGet, profileKeyPut, profileKeyPost, profileKeyDelete}) {
            Answer a = Call(h, "alice", "a", "new");
            EXPECT_EQ(a.status, 500) << content;
            EXPECT_EQ(a.json["code"], 500);
            EXPECT_FALSE(a.json["errorMsg"].get<std::string>().empty());
        }
        EXPECT_EQ(Slurp(File("alice")), content);
    }
    Spit(File("alice"), R"({"a":1})");
    // The error text names the offending value's type, here a number.
    EXPECT_NE(Call(profileKeyGet, "alice", "a").json["errorMsg"].get<std::string>().find("number"),
              std::string::npos);
}

TEST_F(ProfileTest, UsersProfilesStayApart) {
    // Users share nothing: admin's first PUT is 404, and each user's POST goes to a separate file.
    ASSERT_EQ(Call(profileKeyPost, "alice", "k", "from alice").status, 200);
    EXPECT_EQ(Call(profileKeyGet, "admin", "k").json, ok(Json::object()));
    EXPECT_EQ(Call(profileKeyPut, "admin", "k", "x").status, 404);
    ASSERT_EQ(Call(profileKeyPost, "admin", "k", "from admin").status, 200);
    EXPECT_EQ(Call(profileKeyGet, "alice", "k").json, ok({{"k", "from alice"}}));
    EXPECT_EQ(Call(profileKeyGet, "admin", "k").json, ok({{"k", "from admin"}}));
    EXPECT_TRUE(fs::exists(File("admin")));
    EXPECT_TRUE(fs::exists(File("alice")));
}

TEST_F(ProfileTest, UserNameThatIsNotOneFileNameIsRefused) {
    // A slash, a parent reference, the empty name and an embedded NUL are all refused before any
    // file is touched, so the directory stays empty.
    for (const std::string& user :
         std::vector<std::string>{"a/b", "../x", "", std::string("a\0b", 3)}) {
        EXPECT_FALSE(profilePath(user)) << user;
        Answer a = Call(profileKeyPost, user, "k", "v");
        EXPECT_EQ(a.status, 500) << user;
        EXPECT_NE(a.json["errorMsg"].get<std::string>().find("invalid user name"),
                  std::string::npos);
    }
    EXPECT_EQ(DirEntries(), 0u);
    EXPECT_EQ(*profilePath("admin"), dir_ + "/profile-admin.json");
}

// 8 threads each POST 25 distinct keys "t/i" to alice, so a lost read-modify-write would show as
// fewer than 200 keys. Bob gets reads mixed with writes at i = 0, 5, 10, 15 and 20, which is 5
// keys per thread and 40 in all.
TEST_F(ProfileTest, ConcurrentWritersLoseNoChange) {
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string key = std::to_string(t) + "/" + std::to_string(i);
                if (Call(profileKeyPost, "alice", key, key).status != 200) ++failures;
                if (Call(profileKeyGet, "bob", "", "", "recursive=1").status != 200) ++failures;
                if (i % 5 == 0 && Call(profileKeyPost, "bob", key, "b").status != 200) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto alice = readUserProfile("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->size(), static_cast<size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::string key = std::to_string(t) + "/" + std::to_string(i);
            EXPECT_EQ(alice->count(key), 1u) << key;
        }
    EXPECT_EQ(readUserProfile("bob")->size(), static_cast<size_t>(kThreads * kEach / 5));
}

// A file-size limit makes the write fail part-way, as a full disk would.
TEST_F(ProfileTest, FailedWriteLeavesThePreviousProfileIntact) {
    ASSERT_EQ(Call(profileKeyPost, "alice", "k", "old").status, 200);
    const std::string before = Slurp(File("alice"));

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write over the limit return an error instead of killing the test
    // process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 16 bytes is far below the 4096-byte value, so the write of the new profile fails part-way.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Answer put = Call(profileKeyPut, "alice", "k", std::string(4096, 'n'));
    Answer post = Call(profileKeyPost, "alice", "k2", std::string(4096, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(post.status, 500);
    EXPECT_NE(put.json["errorMsg"].get<std::string>().find("write"), std::string::npos)
        << put.json.dump();
    // The previous file is unchanged byte for byte, and the single directory entry shows that the
    // partly written temporary file was removed.
    EXPECT_EQ(Slurp(File("alice")), before);
    EXPECT_EQ(DirEntries(), 1u);
    EXPECT_EQ(Call(profileKeyGet, "alice", "k").json, ok({{"k", "old"}}));
    // The next change succeeds, so the failed writes left nothing that blocks later requests.
    EXPECT_EQ(Call(profileKeyPut, "alice", "k", "new").status, 200);
    EXPECT_EQ(Call(profileKeyGet, "alice", "k").json, ok({{"k", "new"}}));
}

}  // namespace
}  // namespace tavod
