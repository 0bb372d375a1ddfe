/*
 * Exercises certificate reading and fingerprinting against a certificate and key generated once
 * per suite in a temporary directory. Successful reads are compared with the DER that OpenSSL
 * re-encodes from the same file. Failures are checked by message prefix, and the path appears only
 * when no PEM block is found. Fingerprints are checked against known SHA-256 values and for their
 * spaced-hex shape.
 */
#include "middleware/shared/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "middleware/shared/keypair.h"

namespace tavo {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CertTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tavo-cert-test-XXXXXX";
        // mkdtemp rewrites the X's in tmpl in place, so tmpl names the new directory afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto st = GenCertWithBits(dir_ + "/p.crt", dir_ + "/p.key", 1024, "h");
        ASSERT_TRUE(st.has_value()) << st.error().message;
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    static std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static inline std::string dir_;
};

TEST_F(CertTest, ReadCertGivesTheDerOfTheFirstBlock) {
    auto der = ReadCert(dir_ + "/p.crt");
    ASSERT_TRUE(der.has_value()) << der.error().message;
    // The same bytes OpenSSL finds in the file.
    FILE* f = std::fopen((dir_ + "/p.crt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Reads the file with OpenSSL's own certificate reader and re-encodes it with i2d_X509. Equal
    // bytes show that ReadCert returns the first block's DER unchanged.
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(*der, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
    OPENSSL_free(buf);
    X509_free(x);

    // Text around and a second block do not matter.
    const std::string pem = ReadAll(dir_ + "/p.crt");
    // The PEM reader skips the leading line and never reaches the appended key block, so the
    // result matches the single-certificate read.
    auto again = ReadCert(Write("two.crt", "leading text\n" + pem + ReadAll(dir_ + "/p.key")));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *der);
}

TEST_F(CertTest, ReadCertErrors) {
    const std::string pem = ReadAll(dir_ + "/p.crt");
    // Each case writes its text to the same path. A private key alone still holds a PEM block, so
    // it fails at the certificate decode. Half a certificate loses its END line and counts as no
    // block. A CERTIFICATE block whose payload is not a certificate fails at the decode.
    struct Case {
        const char* name;
        std::string text;
        std::string prefix;
    } cases[] = {
        {"only a private key", ReadAll(dir_ + "/p.key"), "x509: malformed certificate: "},
        {"no PEM block", "hello, not a certificate\n",
         "no PEM block found in " + dir_ + "/bad.crt"},
        {"empty file", "", "no PEM block found in " + dir_ + "/bad.crt"},
        {"truncated block", pem.substr(0, pem.size() / 2),
         "no PEM block found in " + dir_ + "/bad.crt"},
        {"not DER inside", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
         "x509: malformed certificate: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("bad.crt", c.text);
        auto der = ReadCert(path);
        ASSERT_FALSE(der.has_value());
        EXPECT_EQ(der.error().message.rfind(c.prefix, 0), 0u) << der.error().message;
        EXPECT_EQ(ReadAll(path), c.text);  // the file is left as it was
    }
    auto missing = ReadCert(dir_ + "/none.crt");
    ASSERT_FALSE(missing.has_value());
    // A missing file fails before any parsing, with an open error that names the path.
    EXPECT_EQ(missing.error().message, "open " + dir_ + "/none.crt: no such file or directory");
}

TEST_F(CertTest, ParseFirstBlockFromText) {
    auto der = ParseCertificatePEMFirstBlock(ReadAll(dir_ + "/p.crt"));
    ASSERT_TRUE(der.has_value());
    auto none = ParseCertificatePEMFirstBlock("nothing");
    ASSERT_FALSE(none.has_value());
    // Text parsed in memory has no path to add, so the bare no-block message comes back.
    EXPECT_EQ(none.error().message, "no PEM block found");
}

TEST(FingerprintTest, Format) {
    // SHA-256 of the empty input and of "abc", known values.
    EXPECT_EQ(GenerateFingerprint(""),
              "e3 b0 c4 42 98 fc 1c 14 9a fb f4 c8 99 6f b9 24 27 ae 41 e4 64 9b 93 4c a4 95 99 1b "
              "78 52 b8 55");
    EXPECT_EQ(GenerateFingerprint("abc"),
              "ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 "
              "f2 00 15 ad");
    // Whatever the input length, SHA-256 gives 32 bytes, and 32 pairs plus 31 spaces make 95
    // characters.
    for (std::string der : {std::string(), std::string(1000, '\xff'), std::string("\0\1\2", 3)}) {
        std::string fp = GenerateFingerprint(der);
        ASSERT_EQ(fp.size(), 95u);
        for (size_t i = 0; i < fp.size(); ++i) {
            // Every third character from index 2 is a separator: indexes 2, 5 and 8 are spaces,
            // while 0, 1, 3 and 4 are hex digits.
            if (i % 3 == 2) {
                EXPECT_EQ(fp[i], ' ');
            } else {
                EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'a' && fp[i] <= 'f')) << fp;
            }
        }
    }
}

}  // namespace
}  // namespace tavo
