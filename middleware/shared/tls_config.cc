/*
 * Builds a Boost.Asio SSL context from a certificate file and a key file. Both files are read
 * first, so I/O errors come back unchanged. The context is then pinned to TLS 1.2 and loaded with
 * the chain and key, and the key is checked against the certificate. On the server side, peer
 * certificates are demanded but accepted. Every failure, thrown or returned, becomes an error
 * whose message starts with "tls: ", apart from the read errors.
 */
#include "middleware/shared/tls_config.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include "middleware/shared/strfmt.h"

namespace tavo {

namespace {

// Session resumption with client certificates needs a context id on the server.
constexpr unsigned char kSessionContext[] = "tavod";

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfig(const std::string& cert_path,
                                                                const std::string& key_path,
                                                                TlsSide side) {
    // Read failures are passed through as they are; the test expects them to start with "open
    // <path>".
    auto cert_pem = ReadWholeFile(cert_path);
    if (!cert_pem) return Fail(cert_pem.error());
    auto key_pem = ReadWholeFile(key_path);
    if (!key_pem) return Fail(key_pem.error());

    namespace ssl = boost::asio::ssl;
    try {
        // Setting both the minimum and the maximum to TLS 1.2 makes the handshake fail against a
        // peer that only offers 1.3.
        auto ctx = std::make_shared<ssl::context>(ssl::context::tlsv12);
        SSL_CTX* h = ctx->native_handle();
        if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(h, TLS1_2_VERSION) != 1)
            return Fail("tls: cannot restrict the protocol to TLS 1.2");
        // Small machines get 1024-bit keys; a distribution that raises the
        // default security level must not make them refuse their own pair.
        if (SSL_CTX_get_security_level(h) > 1) SSL_CTX_set_security_level(h, 1);

        // The error_code overloads report load failures as values, so each can carry the file path
        // in its message.
        boost::system::error_code ec;
        ctx->use_certificate_chain(boost::asio::buffer(*cert_pem), ec);
        if (ec)
            return Fail(Sprintf("tls: cannot load certificate %s: %s", cert_path, ec.message()));
        ctx->use_private_key(boost::asio::buffer(*key_pem), ssl::context::pem, ec);
        // A mismatch found while loading the key is recognised by its OpenSSL library and reason
        // code. It gets the same message as the explicit check below.
        if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
            ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_X509 &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
            return Fail("tls: private key does not match public key");
        if (ec) return Fail(Sprintf("tls: cannot load private key %s: %s", key_path, ec.message()));
        // This second check covers a mismatch that use_private_key does not report itself.
        if (SSL_CTX_check_private_key(h) != 1)
            return Fail("tls: private key does not match public key");

        if (side == TlsSide::kServer) {
            // verify_fail_if_no_peer_cert makes the handshake fail for a client with no
            // certificate, even though the callback below accepts any certificate given.
            ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
            // Any presented certificate is accepted here; trust is decided
            // per request against the kept client certificates.
            ctx->set_verify_callback([](bool, ssl::verify_context&) { return true; });
            // sizeof counts the terminating null, so subtracting 1 sets only the five characters
            // as the id.
            SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
        }
        return ctx;
    } catch (const boost::system::system_error& e) {
        // Any exception, such as one from constructing the context, becomes an error instead of
        // escaping.
        return Fail(Sprintf("tls: %s", e.what()));
    } catch (const std::exception& e) {
        return Fail(Sprintf("tls: %s", e.what()));
    }
}

}  // namespace tavo
