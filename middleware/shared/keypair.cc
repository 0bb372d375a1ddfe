#include "middleware/shared/keypair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "middleware/shared/write_all.h"

extern char** environ;

namespace tavo {

namespace {

// Written into every certificate this system creates.
constexpr const char* kOrganisation = "Tavo Bus";
constexpr long kValiditySeconds = 365L * 24 * 60 * 60;

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The text of the most recent OpenSSL error of this thread, and a clean queue.
std::string OpensslError() {
    unsigned long code = ERR_peek_last_error();
    std::string out;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        out = buf;
    } else {
        out = "unknown error";
    }
    ERR_clear_error();
    return out;
}

std::string Trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// "uname -m", or "x86" when it cannot run or fails.
std::string MachineArch() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "x86";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char arg0[] = "uname";
    char arg1[] = "-m";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "uname", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (rc != 0) return "x86";
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "x86";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "x86";
    return Trim(out);
}

std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0755; an existing directory
// is fine.
Status MkdirAll(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(SysError("mkdir", dir, ENOTDIR));
    }
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    size_t slash = dir.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (auto r = MkdirAll(dir.substr(0, slash)); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(SysError("mkdir", dir, err));
    }
    return {};
}

Result<PkeyPtr> GenerateKey(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!ctx) return Fail(OpensslError());
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
              EVP_PKEY_keygen(ctx, &key) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Fail(OpensslError());
    return PkeyPtr(key);
}

// Uniform in [0, 2^128): 16 bytes from the secure random source.
Result<BnPtr> RandomSerial() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(OpensslError());
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn) return Fail(OpensslError());
    return BnPtr(bn);
}

Result<NamesPtr> SubjectAltNames(std::string_view names) {
    NamesPtr gens(GENERAL_NAMES_new());
    if (!gens) return Fail(OpensslError());
    size_t start = 0;
    for (;;) {
        size_t comma = names.find(',', start);
        std::string piece(names.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        unsigned char addr[16];
        int addr_len = 0;
        if (::inet_pton(AF_INET, piece.c_str(), addr) == 1) {
            addr_len = 4;
        } else if (::inet_pton(AF_INET6, piece.c_str(), addr) == 1) {
            addr_len = 16;
            static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            // An IPv4 address written in IPv6 form is recorded as IPv4.
            if (std::memcmp(addr, kV4Mapped, 12) == 0) {
                std::memmove(addr, addr + 12, 4);
                addr_len = 4;
            }
        }
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!gn) return Fail(OpensslError());
        bool ok;
        if (addr_len > 0) {
            ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
            ok = ip && ASN1_OCTET_STRING_set(ip, addr, addr_len) == 1;
            if (ok)
                GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
            else
                ASN1_OCTET_STRING_free(ip);
        } else {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ok = dns && ASN1_STRING_set(dns, piece.data(), static_cast<int>(piece.size())) == 1;
            if (ok)
                GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
            else
                ASN1_IA5STRING_free(dns);
        }
        if (!ok || sk_GENERAL_NAME_push(gens.get(), gn) == 0) {
            GENERAL_NAME_free(gn);
            return Fail(OpensslError());
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return gens;
}

bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Fills and signs the certificate of the data model for `key`.
Result<X509Ptr> BuildCertificate(EVP_PKEY* key, const BIGNUM* serial, std::time_t now,
                                 std::string_view names) {
    X509Ptr cert(X509_new());
    if (!cert) return Fail(OpensslError());
    X509* x = cert.get();
    if (X509_set_version(x, X509_VERSION_3) != 1) return Fail(OpensslError());
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial, nullptr);
    if (!sn) return Fail(OpensslError());
    bool ok = X509_set_serialNumber(x, sn) == 1;
    ASN1_INTEGER_free(sn);
    if (!ok) return Fail(OpensslError());

    X509_NAME* name = X509_get_subject_name(x);
    if (X509_NAME_add_entry_by_txt(name, "O", V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x, name) != 1)
        return Fail(OpensslError());

    if (!ASN1_TIME_set(X509_getm_notBefore(x), now) ||
        !ASN1_TIME_set(X509_getm_notAfter(x), now + kValiditySeconds))
        return Fail(OpensslError());
    if (X509_set_pubkey(x, key) != 1) return Fail(OpensslError());

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (!AddExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth") ||
        !AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE"))
        return Fail(OpensslError());
    auto sans = SubjectAltNames(names);
    if (!sans) return Fail(sans.error());
    if (X509_add1_ext_i2d(x, NID_subject_alt_name, sans->get(), 0, X509V3_ADD_DEFAULT) != 1)
        return Fail(OpensslError());

    if (X509_sign(x, key, EVP_sha256()) <= 0) return Fail(OpensslError());
    return cert;
}

Result<std::string> BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || !data) return Fail("empty PEM output");
    return std::string(data, static_cast<size_t>(n));
}

Result<std::string> CertPEM(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(OpensslError());
    return BioText(bio.get());
}

// PKCS #1 ("RSA PRIVATE KEY"), the traditional form.
Result<std::string> KeyPEM(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                     nullptr) != 1)
        return Fail(OpensslError());
    return BioText(bio.get());
}

// Writes the whole of `data` to an open file and closes it. On failure a
// regular file is removed again, so that no half-written key or certificate
// is left to be mistaken for a complete one.
Status WriteAndClose(int fd, const std::string& path, const std::string& data) {
    int err = 0;
    const char* op = "write";
    if (auto st = WriteAll(fd, data); !st) err = st.error().sys_errno;
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        op = "close";
    }
    if (err == 0) return {};
    if (regular) ::unlink(path.c_str());
    return Fail(Sprintf("failed to write %s: %s", path, SysError(op, path, err)));
}

void RemoveIfRegular(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

// A failure that once ended the process: logged at error level and returned,
// so the caller decides (the daemon's start ends anyway; the certificates API
// answers with an error and keeps serving).
Error Severe(std::string msg) {
    log::Errorf("%s", msg);
    return Error(std::move(msg));
}

using NamesFn = std::function<Result<std::vector<std::string>>()>;

Status GenCertImpl(const std::string& cert_path, const std::string& key_path, int bits,
                   const NamesFn& get_names) {
    auto key = GenerateKey(bits);
    if (!key) return Fail(Severe("failed to generate key"));

    if (auto r = MkdirAll(DirOf(cert_path)); !r) return r;
    if (auto r = MkdirAll(DirOf(key_path)); !r) return r;

    auto names = get_names();
    if (!names) return Fail(Severe("Failed to get my hostname"));
    std::string joined;
    for (size_t i = 0; i < names->size(); ++i) {
        if (i > 0) joined += ',';
        joined += (*names)[i];
    }

    std::time_t now = std::time(nullptr);
    auto serial = RandomSerial();
    if (!serial)
        return Fail(Severe(Sprintf("failed to generate serial number: %s", serial.error())));

    auto cert = BuildCertificate(key->get(), serial->get(), now, joined);
    if (!cert) return Fail(Severe(Sprintf("Failed to create certificate: %s", cert.error())));
    auto cert_pem = CertPEM(cert->get());
    if (!cert_pem)
        return Fail(Severe(Sprintf("Failed to create certificate: %s", cert_pem.error())));
    auto key_pem = KeyPEM(key->get());
    if (!key_pem) return Fail(Severe(Sprintf("Failed to create certificate: %s", key_pem.error())));

    int cfd = ::open(cert_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (cfd < 0) {
        Error e = SysError("open", cert_path, errno);
        return Fail(Severe(Sprintf("failed to open %s for writing: %s", cert_path, e)));
    }
    if (auto r = WriteAndClose(cfd, cert_path, *cert_pem); !r)
        return Fail(Severe(r.error().message));

    int kfd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (kfd < 0) {
        Error e = SysError("open", key_path, errno);
        log::Infof("failed to open %s for writing: %s", key_path, e);
        // A certificate without its key could never be used nor regenerated
        // (a half pair is never repaired), so it goes too.
        RemoveIfRegular(cert_path);
        return Fail(std::move(e));
    }
    if (auto r = WriteAndClose(kfd, key_path, *key_pem); !r) {
        RemoveIfRegular(cert_path);
        return Fail(Severe(r.error().message));
    }
    return {};
}

}  // namespace

int KeyBitsForArch(std::string_view arch) {
    return arch.find("x86") != std::string_view::npos ? 4096 : 1024;
}

Result<std::vector<std::string>> mynames() {
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) != 0) return Fail(SysError("gethostname", "", errno));
    buf[sizeof buf - 1] = '\0';
    return std::vector<std::string>{std::string(buf)};
}

Status GenCertWithBits(const std::string& cert_path, const std::string& key_path, int bits,
                       std::string_view hostnames) {
    std::string names(hostnames);
    return GenCertImpl(cert_path, key_path, bits,
                       [&]() -> Result<std::vector<std::string>> { return std::vector{names}; });
}

Status GenCert(const std::string& cert_path, const std::string& key_path) {
    std::string arch = MachineArch();
    int bits = KeyBitsForArch(arch);
    log::Infof("Generate certificate for arch %s with length %d. It may take some times...", arch,
               bits);
    return GenCertImpl(cert_path, key_path, bits, mynames);
}

Status FindOrGenCert(const std::string& cert_path, const std::string& key_path) {
    struct stat st;
    Status cert_q, key_q;
    if (::stat(cert_path.c_str(), &st) != 0) cert_q = Fail(SysError("stat", cert_path, errno));
    if (::stat(key_path.c_str(), &st) != 0) key_q = Fail(SysError("stat", key_path, errno));
    if (cert_q && key_q) return {};
    if (!cert_q && !key_q) return GenCert(cert_path, key_path);
    return cert_q ? key_q : cert_q;
}

}  // namespace tavo
