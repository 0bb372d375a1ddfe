/*
 * Tests TrustStore against real certificate files in a private key directory. Each test writes
 * pairs with GenFastPair, calls Reload with the daemon's own certificate path, then checks what
 * Fingerprints, CheckTrustState, FindByFingerprint and Remove report. The fixture creates the
 * directory and the server pair before every test. It also captures the daemon's warnings in a
 * file, so a test can match the exact text of a load failure.
 */
#include "tavod/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "middleware/config.h"
#include "middleware/shared/cert.h"
#include "middleware/shared/keypair.h"
#include "tavod/test_support.h"

namespace tavod {
namespace {

namespace fs = std::filesystem;

using test::GenFastPair;
using test::Slurp;
using test::Spit;

// A private TAVO_DIR with the daemon's own pair (1024 bits: fast) and the
// daemon's warnings captured in a file.
class TrustStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::MakeTavoDir("tavo-trust");
        // An empty path means the directory could not be made; the assertion stops the test before
        // any pair is generated into an unknown place.
        ASSERT_FALSE(dir_.empty());
        server_cert_ = tavo::CertPath("server");
        ASSERT_TRUE(GenFastPair(server_cert_, tavo::KeyPath("server")));
        log_.emplace(dir_ + "/log");
    }
    void TearDown() override {
        // The capture is released before the directory goes, because its file lives inside dir_.
        log_.reset();
        fs::remove_all(dir_);
    }

    std::string AddUser(const std::string& name) {
        // The user-<name> pattern is what Reload scans for; EXPECT rather than ASSERT lets the
        // returned path be used even when generation failed.
        std::string cert = tavo::CertPath("user-" + name);
        EXPECT_TRUE(GenFastPair(cert, tavo::KeyPath("user-" + name)));
        return cert;
    }
    static std::string Der(const std::string& cert_path) {
        // On a read failure this records the failure and returns an empty string, so later
        // comparisons fail instead of dereferencing nothing.
        auto der = tavo::ReadCert(cert_path);
        EXPECT_TRUE(der) << cert_path;
        return der ? *der : std::string();
    }
    std::string Log() const { return log_->Text(); }

    std::string dir_, server_cert_;
    std::optional<test::LogCapture> log_;
};

TEST_F(TrustStoreTest, FreshTableHoldsOnlyAdmin) {
    TrustStore t;
    t.Reload(server_cert_);
    auto fps = t.Fingerprints();
    ASSERT_EQ(fps.size(), 1u);
    ASSERT_TRUE(fps.contains("admin"));
    EXPECT_EQ(fps["admin"].size(), 95u);
    // The stored spaced fingerprint must equal what the shared library computes from the same DER
    // bytes.
    EXPECT_EQ(fps["admin"], tavo::GenerateFingerprint(Der(server_cert_)));
    EXPECT_EQ(t.CheckTrustState(Der(server_cert_)), "admin");
}

TEST_F(TrustStoreTest, TrustIsByteEqualityWithAnEntry) {
    // Users are made out of name order (bob, then alice), yet each is found under its own name;
    // with admin the table holds 3 entries.
    std::string bob = AddUser("bob"), alice = AddUser("alice");
    TrustStore t;
    t.Reload(server_cert_);
    EXPECT_EQ(t.Fingerprints().size(), 3u);
    EXPECT_EQ(t.CheckTrustState(Der(alice)), "alice");
    EXPECT_EQ(t.CheckTrustState(Der(bob)), "bob");

    std::string altered = Der(bob);
    // Flipping the low bit of one middle byte, appending one byte, and an empty input all miss,
    // since only exact equality with a stored DER counts.
    altered[altered.size() / 2] ^= 1;
    EXPECT_EQ(t.CheckTrustState(altered), std::nullopt);
    EXPECT_EQ(t.CheckTrustState(Der(bob) + "x"), std::nullopt);
    EXPECT_EQ(t.CheckTrustState(""), std::nullopt);
}

// The user file that sorts first is broken in one of the three ways; loading
// stops there, so the valid one after it is not trusted, but admin is.
TEST_F(TrustStoreTest, FirstBrokenUserCertificateStopsTheOthers) {
    // Each case breaks user-aaa.crt in one way and names the warning prefix expected; "aaa" sorts
    // before "bbb", so the broken file is read first.
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& key_pem)> breakIt;
        std::string warning;
    };
    std::vector<Case> cases = {
        {"unreadable", [](const std::string& p, const std::string&) { fs::create_directory(p); },
         "Error reading aaa cert: "},
        {"no PEM block", [](const std::string& p, const std::string&) { Spit(p, "just text\n"); },
         "Error parsing aaa pem "},
        {"private key instead of a certificate",
         [](const std::string& p, const std::string& key) { Spit(p, key); },
         "Error reading certificate for aaa: "},
    };
    std::string bbb = AddUser("bbb");
    std::string key_pem = Slurp(tavo::KeyPath("user-bbb"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string broken = tavo::CertPath("user-aaa");
        // The first case leaves a directory at this path, which remove_all clears and a plain file
        // write would not replace.
        fs::remove_all(broken);
        c.breakIt(broken, key_pem);
        // Cleared after breaking the file, so the matched warning belongs to this round's Reload
        // only.
        log_->Clear();

        TrustStore t;
        t.Reload(server_cert_);
        auto fps = t.Fingerprints();
        EXPECT_EQ(fps.size(), 1u);
        EXPECT_TRUE(fps.contains("admin"));
        EXPECT_EQ(t.CheckTrustState(Der(bbb)), std::nullopt);
        EXPECT_NE(Log().find(c.warning), std::string::npos) << Log();
        EXPECT_NE(Log().find("level=warning"), std::string::npos) << Log();
    }
}

TEST_F(TrustStoreTest, BrokenFileAfterValidOnesKeepsThem) {
    // Here the broken file sits between two good ones: aaa, read before it, stays trusted and ccc
    // does not, so the count is aaa plus admin, 2.
    std::string aaa = AddUser("aaa");
    Spit(tavo::CertPath("user-bbb"), "junk");
    std::string ccc = AddUser("ccc");
    TrustStore t;
    t.Reload(server_cert_);
    EXPECT_EQ(t.CheckTrustState(Der(aaa)), "aaa");
    EXPECT_EQ(t.CheckTrustState(Der(ccc)), std::nullopt);
    EXPECT_EQ(t.Fingerprints().size(), 2u);
}

TEST_F(TrustStoreTest, AdminComesFromTheServerCertificate) {
    // A user pair named admin is replaced by the daemon's own certificate.
    std::string user_admin = AddUser("admin");
    TrustStore t;
    t.Reload(server_cert_);
    EXPECT_EQ(t.CheckTrustState(Der(server_cert_)), "admin");
    EXPECT_EQ(t.CheckTrustState(Der(user_admin)), std::nullopt);
    fs::remove(user_admin);

    struct Case {
        const char* what;
        std::string content;  // empty: no file
        std::string warning;
    };
    std::vector<Case> cases = {
        {"missing", "", "Error reading admin cert: " + server_cert_ + ": "},
        {"no PEM block", "nothing here", "Error parsing pem " + server_cert_ + ": "},
        {"not a certificate", Slurp(tavo::KeyPath("server")),
         "Error reading certificate for admin: "},
    };
    std::string good = Slurp(server_cert_);
    // The same store is reloaded each round; admin disappearing shows Reload replaces the whole
    // table rather than merging into it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(server_cert_);
        if (!c.content.empty()) Spit(server_cert_, c.content);
        log_->Clear();
        t.Reload(server_cert_);
        EXPECT_FALSE(t.Fingerprints().contains("admin"));
        EXPECT_NE(Log().find(c.warning), std::string::npos) << Log();
    }
    Spit(server_cert_, good);
    // Restoring the saved text and reloading brings admin back.
    t.Reload(server_cert_);
    EXPECT_TRUE(t.Fingerprints().contains("admin"));
}

TEST_F(TrustStoreTest, FindByFingerprintWantsTheDigestWithoutSpaces) {
    std::string bob = AddUser("bob");
    TrustStore t;
    t.Reload(server_cert_);
    std::string spaced = t.Fingerprints().at("bob");
    // Dropping the spaces gives the only form that finds bob; the spaced and upper-case forms
    // miss.
    std::string plain;
    for (char c : spaced)
        if (c != ' ') plain += c;
    std::string upper = plain;
    // The cast to unsigned char keeps negative char values out of toupper, whose argument must be
    // representable as unsigned char or EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto found = t.FindByFingerprint(plain);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, "bob");
    EXPECT_EQ(found->second, Der(bob));
    EXPECT_EQ(t.FindByFingerprint(spaced), std::nullopt);
    EXPECT_EQ(t.FindByFingerprint(upper), std::nullopt);
    EXPECT_EQ(t.FindByFingerprint(""), std::nullopt);
}

TEST_F(TrustStoreTest, RemoveEndsTrustAtOnce) {
    std::string bob = AddUser("bob");
    TrustStore t;
    t.Reload(server_cert_);
    // Removal acts on the live table with no reload; a repeat reports false, and removing admin as
    // well leaves the table empty.
    EXPECT_TRUE(t.Remove("bob"));
    EXPECT_EQ(t.CheckTrustState(Der(bob)), std::nullopt);
    EXPECT_FALSE(t.Remove("bob"));
    EXPECT_TRUE(t.Remove("admin"));
    EXPECT_TRUE(t.Fingerprints().empty());
}

}  // namespace
}  // namespace tavod
