/*
 * Tests GetTLSConfig on real key pairs. A test-suite fixture generates a server pair and a client
 * pair of 1024-bit keys in a fresh temporary directory. Handshake drives a server SSL and a client
 * SSL against each other in memory, with no sockets, to check the protocol version and
 * client-certificate rules. LoadErrors checks on both sides that each kind of bad input fails with
 * the expected message prefix.
 */
#include "middleware/shared/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "middleware/shared/keypair.h"

namespace tavo {
namespace {

class TlsConfigTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so both key pairs are generated only once.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tavo-tls-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl then holds the real directory path.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* pair : {"server", "client"}) {
            auto st =
                GenCertWithBits(dir_ + "/" + pair + ".crt", dir_ + "/" + pair + ".key", 1024, "h");
            ASSERT_TRUE(st.has_value()) << st.error().message;
        }
    }
    // Removes the directory recursively through the shell, with the path in single quotes.
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    static std::string Crt(const char* p) { return dir_ + "/" + p + ".crt"; }
    static std::string Key(const char* p) { return dir_ + "/" + p + ".key"; }
    // Static inline, so the suite setup and the static path helpers share one directory.
    static inline std::string dir_;
};

// Runs a handshake between two contexts over an in-memory BIO pair.
// Returns true when both sides completed; `server_peer` reports whether the
// server saw a client certificate.
bool Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, std::string* version, bool* server_peer) {
    SSL* s = SSL_new(server_ctx);
    SSL* c = SSL_new(client_ctx);
    BIO *sb = nullptr, *cb = nullptr;
    // Sizes of 0 take the default buffer sizes; whatever one side writes, the other reads.
    BIO_new_bio_pair(&sb, 0, &cb, 0);
    // SSL_set_bio takes ownership of each BIO, so SSL_free below releases them too.
    SSL_set_bio(s, sb, sb);
    SSL_set_bio(c, cb, cb);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    bool s_done = false, c_done = false, failed = false;
    // Alternates client then server for up to 100 rounds. WANT_READ and WANT_WRITE only mean the
    // other side has not answered yet; any other error ends the loop as a failure.
    for (int i = 0; i < 100 && !(s_done && c_done) && !failed; ++i) {
        for (auto [ssl, done] : {std::pair{c, &c_done}, std::pair{s, &s_done}}) {
            if (*done) continue;
            int rc = SSL_do_handshake(ssl);
            if (rc == 1) {
                *done = true;
            } else {
                int err = SSL_get_error(ssl, rc);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
            }
        }
    }
    // version and server_peer are written only after a completed handshake.
    bool ok = s_done && c_done && !failed;
    if (ok) {
        *version = SSL_get_version(s);
        *server_peer = SSL_get0_peer_certificate(s) != nullptr;
    }
    SSL_free(s);
    SSL_free(c);
    return ok;
}

TEST_F(TlsConfigTest, ServerDemandsButDoesNotJudgeClientCertificates) {
    auto server = GetTLSConfig(Crt("server"), Key("server"), TlsSide::kServer);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    SSL_CTX* h = (*server)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(h), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(h), TLS1_2_VERSION);
    // verify_peer together with verify_fail_if_no_peer_cert is what makes a client certificate
    // mandatory.
    EXPECT_EQ(SSL_CTX_get_verify_mode(h), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);

    // A self-signed client certificate that carries only serverAuth is accepted.
    auto client = GetTLSConfig(Crt("client"), Key("client"), TlsSide::kClient);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    std::string version;
    bool peer = false;
    ASSERT_TRUE(Handshake(h, (*client)->native_handle(), &version, &peer));
    EXPECT_EQ(version, "TLSv1.2");
    EXPECT_TRUE(peer);

    // A client without any certificate is refused.
    SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(Handshake(h, bare, &version, &peer));
    // And one that insists on TLS 1.3 finds no common version.
    SSL_CTX* only13 = (*client)->native_handle();
    SSL_CTX_set_min_proto_version(only13, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(only13, TLS1_3_VERSION);
    EXPECT_FALSE(Handshake(h, only13, &version, &peer));
    // The contexts from GetTLSConfig are freed by their shared_ptr; only the bare one needs
    // freeing here.
    SSL_CTX_free(bare);
}

TEST_F(TlsConfigTest, LoadErrors) {
    // Only a message prefix is compared, since the rest of the text comes from OpenSSL or the
    // system.
    struct Case {
        const char* name;
        std::string crt, key, want_prefix;
    } cases[] = {
        {"missing certificate", dir_ + "/none.crt", Key("server"),
         "open " + dir_ + "/none.crt: no such file or directory"},
        {"missing key", Crt("server"), dir_ + "/none.key",
         "open " + dir_ + "/none.key: no such file or directory"},
        {"key of another pair", Crt("server"), Key("client"),
         "tls: private key does not match public key"},
        {"key in place of the certificate", Key("server"), Key("server"),
         "tls: cannot load certificate "},
        {"certificate in place of the key", Crt("server"), Crt("server"),
         "tls: cannot load private key "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading fails the same way on either side, because the side only matters after the key
        // pair is loaded.
        for (TlsSide side : {TlsSide::kServer, TlsSide::kClient}) {
            auto ctx = GetTLSConfig(c.crt, c.key, side);
            ASSERT_FALSE(ctx.has_value());
            // rfind with position 0 can only match at the start, so a result of 0 means the
            // message starts with the prefix.
            EXPECT_EQ(ctx.error().message.rfind(c.want_prefix, 0), 0u) << ctx.error().message;
        }
    }
}

}  // namespace
}  // namespace tavo
