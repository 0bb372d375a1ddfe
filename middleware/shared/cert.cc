/*
 * Turns PEM text or a PEM file into the DER bytes of its first block, after checking those bytes
 * decode as exactly one X.509 certificate. Also hashes DER bytes into a spaced hex SHA-256
 * fingerprint. ReadCert reads the file and delegates the parsing, and only for the shared no-block
 * failure does it rewrite the message to name the file.
 */
#include "middleware/shared/cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include "middleware/shared/strfmt.h"

namespace tavo {

namespace {

// There is a single static instance, so ReadCert can test a failure against it with Is.
const Error& NoPemBlock() {
    static const int tag = 0;
    static const Error e("no PEM block found", &tag);
    return e;
}

// Reports the most recent queued OpenSSL error, or "unknown error" when the queue is empty, then
// clears the queue so a later message does not pick up stale errors.
std::string OpensslError() {
    unsigned long code = ERR_peek_last_error();
    std::string out = "unknown error";
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        out = buf;
    }
    ERR_clear_error();
    return out;
}

}  // namespace

Result<std::string> ParseCertificatePEMFirstBlock(std::string_view pem_text) {
    BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
    if (!bio) return Fail(OpensslError());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio, &name, &header, &data, &len);
    BIO_free(bio);
    // Any read failure, including empty input or a block cut off before its END line, is reported
    // as no block, and the queued OpenSSL errors are dropped.
    if (ok != 1) {
        ERR_clear_error();
        return Fail(NoPemBlock());
    }
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return Fail("x509: malformed certificate: " + OpensslError());
    X509_free(cert);
    // d2i_X509 advances p past what it consumed, so stopping short of the end means extra bytes
    // follow the certificate inside the block.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return Fail("x509: trailing data");
    return der;
}

Result<std::string> ReadCert(const std::string& path) {
    auto text = ReadWholeFile(path);
    if (!text) return Fail(text.error());
    auto der = ParseCertificatePEMFirstBlock(*text);
    if (!der && der.error().Is(NoPemBlock()))
        return Fail(Sprintf("no PEM block found in %s", path));
    return der;
}

std::string GenerateFingerprint(std::string_view der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(der.data(), der.size(), md, &md_len, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(95);
    for (unsigned int i = 0; i < md_len; ++i) {
        if (i > 0) out += ' ';
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xf];
    }
    return out;
}

}  // namespace tavo
