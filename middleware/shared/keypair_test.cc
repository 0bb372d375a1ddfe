#include "middleware/shared/keypair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavo {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class KeypairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavo-keypair-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr LoadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return X509Ptr(x);
}

struct San {
    bool ip;
    std::string text;
    bool operator==(const San&) const = default;
};

std::vector<San> Sans(X509* x) {
    std::vector<San> out;
    auto* gens =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (!gens) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, i);
        if (gn->type == GEN_DNS) {
            out.push_back(
                {false,
                 std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)))});
        } else if (gn->type == GEN_IPADD) {
            char buf[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(gn->d.iPAddress);
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), buf,
                      sizeof buf);
            out.push_back({true, buf});
        }
    }
    GENERAL_NAMES_free(gens);
    return out;
}

TEST(KeyBitsTest, ByArchitecture) {
    struct Case {
        const char* arch;
        int bits;
    } cases[] = {{"x86_64", 4096},  {"x86", 4096},    {"i686", 1024},
                 {"aarch64", 1024}, {"armv7l", 1024}, {"", 1024}};
    for (const Case& c : cases) EXPECT_EQ(KeyBitsForArch(c.arch), c.bits) << c.arch;
}

TEST(MynamesTest, IsTheHostName) {
    auto names = mynames();
    ASSERT_TRUE(names.has_value());
    char buf[256] = {};
    ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(*names, std::vector<std::string>{buf});
}

TEST_F(KeypairTest, GeneratedCertificateFields) {
    const std::string crt = dir_ + "/a/b/keys/server.crt";
    const std::string key = dir_ + "/a/b/keys/server.key";
    mode_t old = umask(022);
    auto st = GenCertWithBits(crt, key, 1024, "myhost.example");
    umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().message;

    X509Ptr x = LoadCert(crt);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);

    const X509_NAME* subject = X509_get_subject_name(x.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_organizationName);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

    int days = 0, secs = 0;
    ASSERT_EQ(
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(secs, 0);
    int from_now_days = 0, from_now_secs = 0;
    ASN1_TIME_diff(&from_now_days, &from_now_secs, nullptr, X509_get0_notBefore(x.get()));
    EXPECT_EQ(from_now_days, 0);
    EXPECT_LE(std::abs(from_now_secs), 120);

    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 1024);
    BIGNUM* exp = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &exp), 1);
    EXPECT_EQ(BN_get_word(exp), 65537u);
    BN_free(exp);
    EXPECT_EQ(X509_verify(x.get(), pub), 1);  // signed by its own key
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

    EXPECT_EQ(X509_get_key_usage(x.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(eku, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);

    int crit = -2;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(crit, 1);
    EXPECT_FALSE(bc->ca);
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);

    EXPECT_EQ(Sans(x.get()), (std::vector<San>{{false, "myhost.example"}}));

    struct stat cs, ks, ds;
    ASSERT_EQ(stat(crt.c_str(), &cs), 0);
    ASSERT_EQ(stat(key.c_str(), &ks), 0);
    ASSERT_EQ(stat((dir_ + "/a").c_str(), &ds), 0);
    EXPECT_EQ(cs.st_mode & 0777, 0644u);
    EXPECT_EQ(ks.st_mode & 0777, 0600u);
    EXPECT_EQ(ds.st_mode & 0777, 0755u);

    const std::string key_text = ReadAll(key);
    EXPECT_EQ(key_text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << key_text.substr(0, 40);
    EXPECT_NE(key_text.find("-----END RSA PRIVATE KEY-----\n"), std::string::npos);
    EXPECT_EQ(ReadAll(crt).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

    // The key file holds the private half of the certificate's key.
    FILE* kf = std::fopen(key.c_str(), "r");
    ASSERT_NE(kf, nullptr);
    EVP_PKEY* priv = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
    EVP_PKEY_free(priv);
}

TEST_F(KeypairTest, SubjectAltNamesFromHostNames) {
    struct Case {
        const char* names;
        std::vector<San> want;
    } cases[] = {
        {"host", {{false, "host"}}},
        {"10.1.2.3", {{true, "10.1.2.3"}}},
        {"fe80::1", {{true, "fe80::1"}}},
        {"::ffff:192.168.0.9", {{true, "192.168.0.9"}}},
        {"010.1.2.3", {{false, "010.1.2.3"}}},  // leading zeros are no IP address
        {"a.example,127.0.0.1,b", {{false, "a.example"}, {true, "127.0.0.1"}, {false, "b"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        const std::string base = dir_ + "/p" + std::to_string(n++);
        auto st = GenCertWithBits(base + ".crt", base + ".key", 1024, c.names);
        ASSERT_TRUE(st.has_value()) << st.error().message;
        X509Ptr x = LoadCert(base + ".crt");
        ASSERT_TRUE(x);
        EXPECT_EQ(Sans(x.get()), c.want);
    }
}

TEST_F(KeypairTest, SerialNumbersDiffer) {
    ASSERT_TRUE(GenCertWithBits(dir_ + "/1.crt", dir_ + "/1.key", 1024, "h"));
    ASSERT_TRUE(GenCertWithBits(dir_ + "/2.crt", dir_ + "/2.key", 1024, "h"));
    X509Ptr a = LoadCert(dir_ + "/1.crt"), b = LoadCert(dir_ + "/2.crt");
    ASSERT_TRUE(a && b);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())),
              0);
}

TEST_F(KeypairTest, WriteFailuresAreReportedAndLeaveNoHalfPair) {
    // /dev/full accepts the open and fails every write.
    struct Case {
        std::string crt, key, want;
        bool crt_left;
    } cases[] = {
        {"/dev/full", dir_ + "/k1.key",
         "failed to write /dev/full: write /dev/full: no space left on device", false},
        {dir_ + "/c2.crt", "/dev/full",
         "failed to write /dev/full: write /dev/full: no space left on device", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crt + " " + c.key);
        auto st = GenCertWithBits(c.crt, c.key, 1024, "h");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, c.want);
        if (c.crt != "/dev/full") {
            EXPECT_FALSE(Exists(c.crt));
        }
        if (c.key != "/dev/full") {
            EXPECT_FALSE(Exists(c.key));
        }
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(KeypairTest, DirectoryAndOpenFailures) {
    const std::string file = dir_ + "/plain";
    std::ofstream(file) << "x";
    ASSERT_EQ(::mkdir((dir_ + "/keydir").c_str(), 0755), 0);
    struct Case {
        std::string crt, key, want;
    } cases[] = {
        {file + "/keys/c.crt", dir_ + "/k.key", "mkdir " + file + ": not a directory"},
        {dir_ + "/c.crt", file + "/k.key", "mkdir " + file + ": not a directory"},
        {dir_ + "/keydir", dir_ + "/k.key",
         "failed to open " + dir_ + "/keydir for writing: open " + dir_ +
             "/keydir: is a directory"},
        // The key cannot be opened: the error is the open error, and the
        // certificate just written goes too.
        {dir_ + "/c.crt", dir_ + "/keydir", "open " + dir_ + "/keydir: is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crt + " " + c.key);
        auto st = GenCertWithBits(c.crt, c.key, 1024, "h");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, c.want);
        EXPECT_FALSE(Exists(dir_ + "/c.crt"));
        EXPECT_FALSE(Exists(dir_ + "/k.key"));
    }
}

TEST_F(KeypairTest, FindOrGenCertNeverRepairsAHalfPair) {
    const std::string crt = dir_ + "/server.crt", key = dir_ + "/server.key";
    struct Case {
        bool crt, key;
        std::string want;  // empty: success
    } cases[] = {
        {true, true, ""},
        {true, false, "stat " + key + ": no such file or directory"},
        {false, true, "stat " + crt + ": no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.crt) + std::to_string(c.key));
        ::unlink(crt.c_str());
        ::unlink(key.c_str());
        if (c.crt) std::ofstream(crt) << "cert";
        if (c.key) std::ofstream(key) << "key";
        auto st = FindOrGenCert(crt, key);
        if (c.want.empty()) {
            EXPECT_TRUE(st.has_value()) << st.error().message;
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message, c.want);
        }
        // Nothing written or replaced.
        EXPECT_EQ(Exists(crt), c.crt);
        EXPECT_EQ(Exists(key), c.key);
        if (c.crt) {
            EXPECT_EQ(ReadAll(crt), "cert");
        }
        if (c.key) {
            EXPECT_EQ(ReadAll(key), "key");
        }
    }
}

// The one test that pays for a full-size key: the length follows the machine.
TEST_F(KeypairTest, FindOrGenCertGeneratesWhenBothAreMissing) {
    const std::string crt = dir_ + "/keys/server.crt", key = dir_ + "/keys/server.key";
    auto st = FindOrGenCert(crt, key);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    X509Ptr x = LoadCert(crt);
    ASSERT_TRUE(x);
    char arch[64] = {};
    FILE* p = popen("uname -m", "r");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fgets(arch, sizeof arch, p), nullptr);
    pclose(p);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), KeyBitsForArch(arch));
    auto names = mynames();
    ASSERT_TRUE(names.has_value());
    ASSERT_EQ(Sans(x.get()).size(), 1u);
    EXPECT_EQ(Sans(x.get())[0].text, names->front());
}

}  // namespace
}  // namespace tavo
