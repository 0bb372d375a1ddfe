// Certificates, profiles and the debug dump through the real daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using nlohmann::json;

// Turns the spaced fingerprint the API returns into the form the /certificates/<fp> routes accept.
std::string NoSpaces(std::string s) {
    std::erase(s, ' ');
    return s;
}

TEST(Certificates, UserPairLifecycle) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    // A fresh daemon lists only admin, keyed by name, with the 95-character spaced fingerprint as
    // the value.
    auto list = json::parse(d.Unix("GET", "/certificates").body)["result"];
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list["admin"].get<std::string>().size(), 95u);

    // Making a 4096-bit pair takes seconds; other requests are served meanwhile.
    HttpAnswer made;
    // The POST runs on its own thread. The 200 ms sleep lets it reach the daemon before the GET is
    // timed, and the GET must come back within 2 s while the pair is still being made.
    std::thread gen([&] { made = d.Unix("POST", "/certificates", R"({"user":"nobody"})", true); });
    usleep(200 * 1000);
    auto during = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Unix("GET", "/certificates").code, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - during, std::chrono::seconds(2));
    gen.join();
    ASSERT_EQ(made.code, 200) << made.body;
    auto res = json::parse(made.body)["result"];
    EXPECT_EQ(res["user"], "nobody");
    std::string fp = res["fingerprint"];
    std::string crt = d.dir + "/keys/user-nobody.crt", key = d.dir + "/keys/user-nobody.key";
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The key file belongs to the account named in the request and is readable by that account
    // alone (0600).
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The new pair is trusted at once, as its user, and reaches its own profile.
    EXPECT_EQ(d.Tls("POST", "/profile/theme", crt, key, "dark", true).code, 200);
    auto mine = json::parse(d.Tls("GET", "/profile/theme", crt, key).body);
    EXPECT_EQ(mine["result"], json({{"theme", "dark"}}));
    // The Unix socket acts as admin, whose profile is separate, so the theme set over TLS is not
    // seen there.
    EXPECT_EQ(json::parse(d.Unix("GET", "/profile/theme").body)["result"],
              json::object());  // admin's is apart
    // A user certificate cannot administer certificates.
    for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/certificates"},
             {"POST", "/certificates"},
             {"GET", "/certificates/" + NoSpaces(fp)},
             {"DELETE", "/certificates/" + NoSpaces(fp)}})
        EXPECT_EQ(d.Tls(m, p, crt, key, "{}", m == "POST").code, 403) << m << " " << p;

    // Look-ups by fingerprint: only the form without spaces.
    EXPECT_EQ(d.Unix("GET", "/certificates/" + NoSpaces(fp)).code, 200);
    auto shown = json::parse(d.Unix("GET", "/certificates/" + NoSpaces(fp)).body)["result"];
    EXPECT_EQ(shown["user"], "nobody");
    EXPECT_FALSE(shown["certificates"].get<std::string>().empty());
    // A string of 'a's as long as the spaced fingerprint matches no entry and gives 404.
    EXPECT_EQ(d.Unix("GET", "/certificates/" + std::string(fp.size(), 'a')).code, 404);

    // Again without force: conflict, files unchanged; with force: a new pair.
    std::string before = ReadFile(crt);
    // Without force the POST is a conflict, and the certificate bytes are compared to show nothing
    // was rewritten.
    EXPECT_EQ(d.Unix("POST", "/certificates", R"({"user":"nobody"})", true).code, 409);
    EXPECT_EQ(ReadFile(crt), before);
    auto forced = d.Unix("POST", "/certificates", R"({"user":"nobody","force":true})", true);
    ASSERT_EQ(forced.code, 200);
    EXPECT_NE(ReadFile(crt), before);
    std::string fp2 = json::parse(forced.body)["result"]["fingerprint"];
    // The forced pair is a new certificate, so its fingerprint differs; fp2 is what the DELETE
    // below must use.
    EXPECT_NE(fp2, fp);

    // Withdrawal: the next TLS request with that pair is refused and the files are gone.
    WriteFile(d.dir + "/saved.crt", ReadFile(crt));
    // Copies are kept outside keys/ because the DELETE removes the originals, so the 403
    // afterwards comes from the trust table and not from absent files.
    WriteFile(d.dir + "/saved.key", ReadFile(key));
    EXPECT_EQ(d.Tls("GET", "/profile/theme", d.dir + "/saved.crt", d.dir + "/saved.key").code, 200);
    EXPECT_EQ(d.Unix("DELETE", "/certificates/" + NoSpaces(fp2)).code, 200);
    EXPECT_EQ(d.Tls("GET", "/profile/theme", d.dir + "/saved.crt", d.dir + "/saved.key").code, 403);
    EXPECT_NE(stat(crt.c_str(), &st), 0);
    EXPECT_NE(stat(key.c_str(), &st), 0);
}

TEST(Certificates, RefusedNames) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    // Each body is refused with 400: a slash, an empty name, "..", a non-string user, and text
    // that is not JSON.
    for (std::string body :
         {R"({"user":"a/b"})", R"({"user":""})", R"({"user":".."})", R"({"user":7})", "nope"})
        EXPECT_EQ(d.Unix("POST", "/certificates", body, true).code, 400) << body;
}

TEST(Profile, Cases) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    struct Step {
        std::string method, path, body;
        int code;
        // For 200 this is compared as JSON with the response's result; otherwise it is compared
        // with errorMsg.
        std::string result;  // JSON of "result", or the error message
    } steps[] = {
        {"GET", "/profile/theme", "", 200, "{}"},
        {"PUT", "/profile/theme", "x", 404, "not found:theme"},
        {"DELETE", "/profile/theme", "", 404, "not found:theme"},
        {"POST", "/profile/theme", "  x\n", 200, R"(["theme"])"},
        {"POST", "/profile/theme", "y", 409, "already exists:theme"},
        {"GET", "/profile/theme", "", 200, R"({"theme":"  x\n"})"},
        {"PUT", "/profile/theme", "<b>", 200, R"(["theme"])"},
        {"POST", "/profile/a", "1", 200, R"(["a"])"},
        {"POST", "/profile/a/b", "2", 200, R"(["a/b"])"},
        {"POST", "/profile/ab", "", 200, R"(["ab"])"},
        {"GET", "/profile/a?recursive=1", "", 200, R"({"a":"1","a/b":"2","ab":""})"},
        {"GET", "/profile/a?recursive=true", "", 200, R"({"a":"1"})"},
        {"GET", "/profile/?recursive=1", "", 200, R"({"a":"1","a/b":"2","ab":"","theme":"<b>"})"},
        {"DELETE", "/profile/ab", "", 200, R"(["ab"])"},
    };
    // Steps share one profile in order. PUT and DELETE need an existing key, and POST needs a new
    // one. recursive=1 matches keys by string prefix, so "ab" is listed under "a". recursive=true
    // is answered as a single-key read.
    for (const auto& s : steps) {
        auto a = d.Unix(s.method, s.path, s.body, s.method == "PUT" || s.method == "POST");
        EXPECT_EQ(a.code, s.code) << s.method << " " << s.path;
        auto j = json::parse(a.body);
        if (s.code == 200)
            EXPECT_EQ(j["result"], json::parse(s.result)) << s.method << " " << s.path;
        else
            EXPECT_EQ(j["errorMsg"], s.result) << s.method << " " << s.path;
    }
    std::string file = ReadFile(d.dir + "/profile-admin.json");
    EXPECT_EQ(file, R"({"a":"1","a/b":"2","theme":"\u003cb\u003e"})");
    struct stat st {};
    stat((d.dir + "/profile-admin.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A damaged file answers 500 until it is repaired.
    WriteFile(d.dir + "/profile-admin.json", "[1,2]");
    EXPECT_EQ(d.Unix("GET", "/profile/a").code, 500);
    EXPECT_EQ(d.Unix("POST", "/profile/z", "1", true).code, 500);
    // The failed POST leaves the damaged text as it was rather than overwriting it.
    EXPECT_EQ(ReadFile(d.dir + "/profile-admin.json"), "[1,2]");
}

TEST(Profile, ConcurrentWritersLoseNothing) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    std::vector<std::thread> ts;
    // 8 threads each make 10 POSTs with distinct keys k<t>-<i>; the prefix read must count all 80,
    // so no write lost another's.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                d.Unix("POST", "/profile/k" + std::to_string(t) + "-" + std::to_string(i), "v",
                       true);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(json::parse(d.Unix("GET", "/profile/k?recursive=1").body)["result"].size(), 80u);
}

TEST(Debug, CountMatchesTheDump) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    auto a = d.Unix("GET", "/debug");
    ASSERT_EQ(a.code, 200);
    auto r = json::parse(a.body)["result"];
    // This response carries count as a JSON string, not a number.
    ASSERT_TRUE(r["count"].is_string());
    std::string dump = r["stacks"];
    size_t threads = 0;
    // Counts "thread " only at the start of the dump or of a line, so the word inside a frame is
    // not counted.
    for (size_t at = 0; (at = dump.find("thread ", at)) != std::string::npos; ++at)
        if (at == 0 || dump[at - 1] == '\n') ++threads;
    EXPECT_EQ(std::to_string(threads), r["count"].get<std::string>());
    // The event loop's thread, and no thread per connection: the loop and a
    // small worker pool (one of which makes this dump).
    EXPECT_NE(dump.find("io_context::run"), std::string::npos) << dump;
    EXPECT_NE(dump.find("thread_pool"), std::string::npos) << dump;
    EXPECT_LE(threads, 4u) << dump;
    // /debug serves GET only; PUT answers 501.
    EXPECT_EQ(d.Unix("PUT", "/debug").code, 501);
}

}  // namespace
}  // namespace e2e
