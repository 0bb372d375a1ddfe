/*
 * Exercises the four certificate handlers by calling them directly, with no HTTP server, and
 * reading their answers through test::Render as a status plus a JSON body. Each test gets a fresh
 * tavo directory that holds a server pair and a TrustStore loaded from it. The fast generator
 * replaces the real one for the whole test and is reset in TearDown, so no test leaves a changed
 * generator behind. The tests cover who may call the handlers, body validation, file ownership and
 * modes, the force flag, lookup and deletion by fingerprint, and the rules for generation running
 * at the same time as other requests.
 */
#include "tavod/certificates.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "middleware/config.h"
#include "middleware/shared/cert.h"
#include "middleware/shared/keypair.h"
#include "middleware/shared/log.h"
#include "tavod/test_support.h"

namespace tavod {
namespace {

namespace fs = std::filesystem;

using test::Answer;
using test::GenFastPair;
using test::Render;
using test::Slurp;

// stat follows symbolic links, so a link whose target is missing counts as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The PEM body of a certificate file is the standard base64 of its DER.
std::string pemBase64(const std::string& pem) {
    // Drops the BEGIN/END armour lines and joins the rest without newlines, which gives the form
    // the fingerprint GET returns in "certificates".
    std::istringstream in(pem);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("-----")) out += line;
    return out;
}

using Handler = ResponsePtr (*)(TrustStore&, const std::string&, const Request&,
                                const std::string&);

// Every test starts with a trust table built from the server certificate alone, so the table's
// only entry is "admin".
class CertificatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty path means the directory could not be made; the ASSERT stops the test before
        // anything is written outside it.
        dir_ = test::MakeTavoDir("tavo-certs");
        ASSERT_FALSE(dir_.empty());
        server_cert_ = tavo::CertPath("server");
        // The server pair is written directly with the fast generator, because the trust store and
        // every handler read the server certificate path.
        ASSERT_TRUE(GenFastPair(server_cert_, tavo::KeyPath("server")));
        // Real pairs have 4096 bits on x86 and take seconds; the handlers do
        // not depend on the length.
        SetPairGeneratorForTest(GenFastPair);
        // The generator is installed before Reload, so any pair made from here on is a fast one.
        trust_.Reload(server_cert_);
        // Only errors are logged during tests; TearDown restores Info.
        tavo::log::SetLevel(tavo::log::Level::Error);
    }
    void TearDown() override {
        // A null function puts back the real generator, so a later test that does not install its
        // own gets FindOrGenCert.
        SetPairGeneratorForTest(nullptr);
        tavo::log::SetLevel(tavo::log::Level::Info);
        fs::remove_all(dir_);
    }

    // The caller defaults to "admin", the only name the handlers accept; passing another user
    // tests the 403 path.
    Answer Post(const std::string& body, const std::string& user = "admin") {
        Request r;
        r.method = "POST";
        r.body = body;
        return Render(certificatesPost(trust_, server_cert_, r, user));
    }
    // The method is left unset because the handler is called directly and routing by method
    // happens only in the daemon.
    Answer ByFingerprint(Handler h, const std::string& fp) {
        Request r;
        r.vars["fingerprint"] = fp;
        return Render(h(trust_, server_cert_, r, "admin"));
    }
    // Table fingerprints contain spaces; the URL form the handlers look up has none.
    static std::string NoSpaces(std::string s) {
        std::erase(s, ' ');
        return s;
    }
    // Counts the entries in the server certificate's directory, where the user pairs are also
    // written; comparing the count before and after shows that a request created no file.
    size_t KeyDirFiles() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(fs::path(server_cert_).parent_path()))
            n += e.exists();
        return n;
    }

    std::string dir_, server_cert_;
    TrustStore trust_;
};

TEST_F(CertificatesTest, OnlyAdminMayUseAnyOfThem) {
    Handler handlers[] = {certificatesGet, certificatesPost, certificateFingerprintGet,
                          certificateFingerprintDelete};
    // at() throws if "admin" is missing, which would fail the test instead of passing an empty
    // fingerprint.
    std::string fp = NoSpaces(trust_.Fingerprints().at("admin"));
    for (Handler h : handlers) {
        // Near misses (case, trailing space, empty) must be refused like any stranger; the body
        // and fingerprint are valid, so only the caller check can produce the 403.
        for (std::string user : {"bob", "", "Admin", "admin "}) {
            Request r;
            r.body = R"({"user":"nobody"})";
            r.vars["fingerprint"] = fp;
            Answer a = Render(h(trust_, server_cert_, r, user));
            EXPECT_EQ(a.status, 403) << user;
            EXPECT_EQ(a.json,
                      (Json{{"code", 403}, {"errorCode", 0}, {"errorMsg", "not authorized"}}));
        }
    }
    // The table still has one entry and no user pair exists, so neither POST nor DELETE acted
    // before refusing.
    EXPECT_EQ(trust_.Fingerprints().size(), 1u);
    EXPECT_FALSE(exists(tavo::CertPath("user-nobody")));
}

TEST_F(CertificatesTest, FreshListingHoldsOnlyAdmin) {
    Request r;
    Answer a = Render(certificatesGet(trust_, server_cert_, r, "admin"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json["code"], 200);
    // A fresh listing has exactly one entry, keyed by "admin".
    ASSERT_EQ(a.json["result"].size(), 1u);
    EXPECT_EQ(a.json["result"]["admin"].get<std::string>().size(), 95u);
}

TEST_F(CertificatesTest, PostCreatesTrustedPairOwnedByTheAccount) {
    struct passwd* pw = ::getpwnam("nobody");
    // getpwnam returns null when the account is missing; the test then stops rather than checking
    // ownership against a bad uid.
    ASSERT_NE(pw, nullptr) << "the test needs the account nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    // Keys match without regard to case; other keys are ignored.
    Answer a = Post(R"({"USER":"nobody","extra":[1,2]})");
    ASSERT_EQ(a.status, 200) << a.json.dump();
    EXPECT_EQ(a.json["result"]["user"], "nobody");
    std::string fp = a.json["result"]["fingerprint"];
    EXPECT_EQ(fp.size(), 95u);

    const std::string cert = tavo::CertPath("user-nobody"), key = tavo::KeyPath("user-nobody");
    struct stat st;
    // The key must belong to the account's uid and gid with mode 0600, while the certificate stays
    // owned by the process that ran the handler.
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(cert.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());

    auto der = tavo::ReadCert(cert);
    ASSERT_TRUE(der);
    // CheckTrustState maps a DER certificate to the user it is trusted for, or to nullopt.
    EXPECT_EQ(trust_.CheckTrustState(*der), "nobody");
    EXPECT_EQ(trust_.Fingerprints().at("nobody"), fp);

    // Again without force: 409, nothing touched.
    std::string cert_before = Slurp(cert), key_before = Slurp(key);
    // A missing force and force:false are treated the same, and the files are compared byte for
    // byte afterwards.
    for (std::string body : {R"({"user":"nobody"})", R"({"user":"nobody","force":false})"}) {
        Answer again = Post(body);
        EXPECT_EQ(again.status, 409);
        EXPECT_EQ(again.json["errorMsg"], "already exists");
    }
    EXPECT_EQ(Slurp(cert), cert_before);
    EXPECT_EQ(Slurp(key), key_before);

    // With force both files are replaced and the new certificate is the trusted one.
    Answer forced = Post(R"({"user":"nobody","Force":true})");
    ASSERT_EQ(forced.status, 200);
    EXPECT_NE(forced.json["result"]["fingerprint"], fp);
    EXPECT_NE(Slurp(cert), cert_before);
    EXPECT_NE(Slurp(key), key_before);
    // After a forced replacement the old DER is no longer trusted; only the new certificate maps
    // to "nobody".
    EXPECT_EQ(trust_.CheckTrustState(*der), std::nullopt);
    EXPECT_EQ(trust_.CheckTrustState(*tavo::ReadCert(cert)), "nobody");
}

TEST_F(CertificatesTest, PostForNameWithoutAccountKeepsThePairAndAnswers400) {
    const std::string name = "tavo-no-such-account";
    // The pair is written before the account lookup fails, so the files stay and a repeat POST
    // finds them and answers 409 instead of 400.
    Answer a = Post(R"({"user":")" + name + R"("})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json["errorMsg"], "user: unknown user " + name);
    EXPECT_TRUE(exists(tavo::CertPath("user-" + name)));
    EXPECT_TRUE(exists(tavo::KeyPath("user-" + name)));
    EXPECT_EQ(Post(R"({"user":")" + name + R"("})").status, 409);
}

TEST_F(CertificatesTest, BadBodiesAnswer400AndCreateNothing) {
    struct Case {
        std::string body;
        // An empty message is found in any text, so the first two cases check only the status.
        std::string message;  // a part of the answer's text
    };
    std::vector<Case> cases = {
        {"", ""},
        {"not json", ""},
        {"[1]", "cannot unmarshal array"},
        {R"({"user":5})", "certificatesPostBody.user"},
        {R"({"user":"nobody","force":"yes"})", "certificatesPostBody.force"},
        {R"({"user":"a/b"})", "\"/\""},
        {R"({"user":"../keys"})", "\"/\""},
        {R"({"user":""})", "empty"},
        {"null", "empty"},
        {R"({"user":"."})", "invalid user name"},
        {R"({"user":".."})", "invalid user name"},
        {R"({"user":"no\u0000body"})", "NUL"},
    };
    // Taken once before all cases, so any file left by any case shows in the final count.
    const size_t before = KeyDirFiles();
    for (const auto& c : cases) {
        Answer a = Post(c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_NE(a.json["errorMsg"].get<std::string>().find(c.message), std::string::npos)
            << c.body << " -> " << a.json["errorMsg"];
    }
    EXPECT_EQ(KeyDirFiles(), before);
    EXPECT_EQ(trust_.Fingerprints().size(), 1u);
}

TEST_F(CertificatesTest, GenerationFailureAnswers500AndServingGoesOn) {
    // Every generation fails, so the POST has to report the generator's message as a 500.
    SetPairGeneratorForTest([](const std::string&, const std::string&) -> tavo::Status {
        return tavo::Fail("failed to generate key");
    });
    Answer a = Post(R"({"user":"nobody"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.json["errorMsg"], "failed to generate key");
    Request r;
    // A failed generation leaves nothing that blocks a later listing.
    EXPECT_EQ(Render(certificatesGet(trust_, server_cert_, r, "admin")).status, 200);
}

TEST_F(CertificatesTest, NewCertificateMissingFromRebuiltTableAnswers500) {
    // An earlier user file that cannot be parsed stops the loading before "nobody".
    std::ofstream(tavo::CertPath("user-aaa")) << "junk";
    // The new pair is written, but the rebuilt table lacks "nobody", so the handler reports a 500
    // that names the user rather than a success.
    Answer a = Post(R"({"user":"nobody"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.json["errorMsg"].get<std::string>().find("nobody"), std::string::npos);
}

TEST_F(CertificatesTest, FingerprintLookupAndDelete) {
    ASSERT_EQ(Post(R"({"user":"nobody"})").status, 200);
    const std::string cert = tavo::CertPath("user-nobody"), key = tavo::KeyPath("user-nobody");
    // The spaced form comes from the table; only the form without spaces is accepted in the path.
    const std::string spaced = trust_.Fingerprints().at("nobody");
    const std::string plain = NoSpaces(spaced);

    EXPECT_EQ(ByFingerprint(certificateFingerprintGet, spaced).status, 404);
    Answer a = ByFingerprint(certificateFingerprintGet, plain);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["result"]["user"], "nobody");
    EXPECT_EQ(a.json["result"]["certificates"], pemBase64(Slurp(cert)));

    std::string upper = plain;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case hex is refused, so the lookup is an exact, case-sensitive match.
    EXPECT_EQ(ByFingerprint(certificateFingerprintGet, upper).status, 404);
    // A DELETE that does not match must leave the files alone.
    EXPECT_EQ(ByFingerprint(certificateFingerprintDelete, spaced).status, 404);
    EXPECT_TRUE(exists(cert));

    // The DER is read before the delete, because the delete removes the certificate file.
    auto der = tavo::ReadCert(cert);
    ASSERT_TRUE(der);
    Answer d = ByFingerprint(certificateFingerprintDelete, plain);
    EXPECT_EQ(d.status, 200);
    // A successful delete answers with an empty result object.
    EXPECT_EQ(d.json, (Json{{"code", 200}, {"result", Json::object()}}));
    EXPECT_EQ(trust_.CheckTrustState(*der), std::nullopt);
    EXPECT_FALSE(trust_.Fingerprints().contains("nobody"));
    EXPECT_FALSE(exists(cert));
    EXPECT_FALSE(exists(key));
    // A second delete finds nothing and answers 404; the admin entry is untouched.
    EXPECT_EQ(ByFingerprint(certificateFingerprintDelete, plain).status, 404);
    EXPECT_TRUE(trust_.Fingerprints().contains("admin"));
}

// A slow generation for one user holds no lock that another user's POST, a
// listing or a trust check needs.
TEST_F(CertificatesTest, GenerationBlocksNeitherOtherUsersNorReaders) {
    // The generator for "nobody" signals entered and then waits on released, so the slow POST is
    // held inside generation while the other calls run; a shared_future lets the lambda wait on a
    // copy.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    SetPairGeneratorForTest([&](const std::string& cert, const std::string& key) {
        if (cert.find("user-nobody") != std::string::npos) {
            entered.set_value();
            released.wait();
        }
        return GenFastPair(cert, key);
    });
    // The slow POST runs on its own thread; waiting for entered guarantees it is inside the
    // generator before the checks below.
    auto slow = std::async(std::launch::async, [&] { return Post(R"({"user":"nobody"})").status; });
    entered.get_future().wait();

    Request r;
    EXPECT_EQ(Render(certificatesGet(trust_, server_cert_, r, "admin")).status, 200);
    EXPECT_EQ(trust_.CheckTrustState("x"), std::nullopt);
    // A pair for another user is generated while the first generation is still held, which shows
    // the two users do not share a lock.
    EXPECT_EQ(Post(R"({"user":"tavo-other"})").status, 400);  // no account, but generated meanwhile
    EXPECT_TRUE(exists(tavo::CertPath("user-tavo-other")));

    // Releasing lets the held generation finish; get() joins the async thread.
    release.set_value();
    EXPECT_EQ(slow.get(), 200);
}

// POSTs for one user never generate at the same time.
TEST_F(CertificatesTest, PostsForOneUserAreSerialised) {
    // inside counts generator calls under way and most records the highest value inside ever
    // reached.
    std::atomic<int> inside{0}, most{0};
    SetPairGeneratorForTest([&](const std::string& cert, const std::string& key) {
        int now = ++inside;
        int seen = most.load();
        // On failure compare_exchange_weak reloads seen, so the loop ends once most is at least
        // now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        auto st = GenFastPair(cert, key);
        --inside;
        return st;
    });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // With force every POST generates a pair, so four generations must happen; all four must
    // succeed and never overlap.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&] { ok += Post(R"({"user":"nobody","force":true})").status == 200; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(most.load(), 1);
    auto der = tavo::ReadCert(tavo::CertPath("user-nobody"));
    ASSERT_TRUE(der);
    // Whichever POST ran last, the certificate on disk is the one the table trusts.
    EXPECT_EQ(trust_.CheckTrustState(*der), "nobody");
}

}  // namespace
}  // namespace tavod
