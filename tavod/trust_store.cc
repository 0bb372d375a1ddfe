/*
 * Keeps the certificates the daemon trusts, keyed by user name plus "admin", as DER bytes with
 * their fingerprints. Load builds a fresh table from the user-*.crt files beside the configured
 * certificate path and from the server certificate. Reload swaps that table in under the exclusive
 * lock, while lookups share the lock. Reload and Remove also hold writers_, so they never
 * interleave, and the slow file reads in Load do not block readers.
 */
#include "tavod/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "middleware/config.h"
#include "middleware/shared/cert.h"
#include "middleware/shared/error.h"
#include "middleware/shared/log.h"

namespace tavod {
namespace {

using tavo::Error;
using tavo::Result;

// The bytes of the first PEM block whatever its type; nullopt when there is none.
std::optional<std::string> firstPEMBlock(const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    std::optional<std::string> out;
    // PEM_read_bio allocates name, header and data; each is freed below whether or not a block was
    // read.
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1)
        out.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    // A failed read leaves errors on the thread's queue; clearing them keeps later ERR_get_error
    // calls from reporting them.
    ERR_clear_error();
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return out;
}

// Checks that the bytes are exactly one X.509 certificate.
tavo::Status parseCertificate(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    // d2i_X509 advances p past the certificate it parsed, so p short of end means bytes follow it.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        char buf[256] = "malformed certificate";
        // When the queue holds no code, the default text is kept.
        if (code) ERR_error_string_n(code, buf, sizeof buf);
        return tavo::Fail(tavo::Sprintf("x509: %s", buf));
    }
    X509_free(cert);
    if (p != end) return tavo::Fail("x509: trailing data");
    return {};
}

// What the third placeholder of the "no PEM block" warnings shows: the file
// was read fine, so there is no error value, only this description.
constexpr const char* kNoPEMBlock = "no PEM block found";

// The user certificate files "user-<name>.crt" of the key directory, in
// ascending byte order of their names. A directory that cannot be listed holds
// none.
std::vector<std::string> userCertFiles(std::string& dir) {
    // The folder is the one CertPath puts certificates in, taken from a pattern path and returned
    // to the caller through dir.
    dir = std::filesystem::path(tavo::CertPath("user-*")).parent_path().string();
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    static constexpr std::string_view prefix = "user-", suffix = ".crt";
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) &&
            n.ends_with(suffix))
            names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TrustStore::Table TrustStore::Load(const std::string& server_cert_path) {
    Table table;
    std::string dir;
    for (const std::string& file : userCertFiles(dir)) {
        // Strips "user-" and ".crt": "user-alice.crt" gives "alice".
        std::string name = file.substr(5, file.size() - 5 - 4);
        std::string path = dir + "/" + file;
        auto text = tavo::ReadWholeFile(path);
        if (!text) {
            tavo::log::Warnf("Error reading %s cert: %s: %s\n", name, path, text.error());
            // Any failure stops the scan: later files are skipped, entries already loaded stay,
            // and the admin certificate is still read.
            break;
        }
        auto der = firstPEMBlock(*text);
        if (!der) {
            tavo::log::Warnf("Error parsing %s pem %s: %s\n", name, path, kNoPEMBlock);
            break;
        }
        if (auto ok = parseCertificate(*der); !ok) {
            tavo::log::Warnf("Error reading certificate for %s: %s\n", name, ok.error());
            break;
        }
        // Only the first PEM block's bytes are stored and fingerprinted.
        table[name] = Entry{*der, tavo::GenerateFingerprint(*der)};
    }

    auto text = tavo::ReadWholeFile(server_cert_path);
    if (!text) {
        tavo::log::Warnf("Error reading admin cert: %s: %s\n", server_cert_path, text.error());
        return table;
    }
    auto der = firstPEMBlock(*text);
    if (!der) {
        tavo::log::Warnf("Error parsing pem %s: %s\n", server_cert_path, kNoPEMBlock);
        return table;
    }
    if (auto ok = parseCertificate(*der); !ok) {
        tavo::log::Warnf("Error reading certificate for admin: %s\n", ok.error());
        return table;
    }
    // Written last, this entry replaces one loaded from a file named user-admin.crt.
    table["admin"] = Entry{*der, tavo::GenerateFingerprint(*der)};
    return table;
}

void TrustStore::Reload(const std::string& server_cert_path) {
    std::lock_guard writer(writers_);
    // Load runs before mu_ is taken, so readers keep the old table while files are read.
    Table fresh = Load(server_cert_path);
    std::unique_lock lock(mu_);
    table_.swap(fresh);
}

std::optional<std::string> TrustStore::CheckTrustState(std::string_view der) const {
    std::optional<std::string> found;
    {
        std::shared_lock lock(mu_);
        // Matching is on exact DER bytes; the name is logged after the shared lock is released.
        for (const auto& [name, e] : table_) {
            if (e.der == der) {
                found = name;
                break;
            }
        }
    }
    if (found) tavo::log::Debugf("found cert for %s", *found);
    return found;
}

std::map<std::string, std::string> TrustStore::Fingerprints() const {
    std::map<std::string, std::string> out;
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : table_) out.emplace(name, e.fingerprint);
    return out;
}

std::optional<std::pair<std::string, std::string>> TrustStore::FindByFingerprint(
    std::string_view nospace) const {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : table_) {
        std::string fp;
        fp.reserve(64);
        // Spaces are removed from the stored fingerprint before an exact, case-sensitive
        // comparison with the argument.
        for (char c : e.fingerprint)
            if (c != ' ') fp.push_back(c);
        if (fp == nospace) return std::make_pair(name, e.der);
    }
    return std::nullopt;
}

bool TrustStore::Remove(const std::string& name) {
    std::lock_guard writer(writers_);
    std::unique_lock lock(mu_);
    // The entry's file is untouched, so the next Reload loads it again.
    return table_.erase(name) > 0;
}

}  // namespace tavod
