#include "tavod/certificates.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "middleware/config.h"
#include "middleware/shared/json.h"
#include "middleware/shared/keypair.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "middleware/sync/named_locks.h"

namespace tavod {
namespace {

using tavo::Error;
using tavo::Result;
using tavo::Status;

// Per-user locks. A POST holds its user's mutex from the existence check to
// the rebuilt table, and a DELETE while it removes the files, so that work on
// one user's pair never interleaves while other users' requests proceed.
using tavo::sync::NamedLocks;

NamedLocks& userLocks() {
    static NamedLocks locks;
    return locks;
}

std::mutex generator_mu;
PairGenerator& generatorSlot() {
    static PairGenerator gen;
    return gen;
}

Status generatePair(const std::string& cert, const std::string& key) {
    PairGenerator gen;
    {
        std::lock_guard g(generator_mu);
        gen = generatorSlot();
    }
    if (gen) return gen(cert, key);
    return tavo::FindOrGenCert(cert, key);
}

struct certificatesPostBody {
    std::string User;
    bool Force = false;
};

Result<certificatesPostBody> decodePostBody(const std::string& body) {
    auto doc = tavo::ParseJSON(body);
    if (!doc) return tavo::Fail(doc.error());
    static constexpr std::string_view record = "certificatesPostBody";
    if (auto ok = tavo::RequireObject(*doc, record); !ok) return tavo::Fail(ok.error());
    certificatesPostBody out;
    if (doc->is_null()) return out;
    if (auto ok = tavo::ReadStringField(*doc, record, "user", out.User); !ok)
        return tavo::Fail(ok.error());
    if (auto ok = tavo::ReadBoolField(*doc, record, "force", out.Force); !ok)
        return tavo::Fail(ok.error());
    return out;
}

// The pair's files lie directly in the key directory under "user-<name>", so
// the name must be one plain file-name element: no "/", no NUL (which would
// cut the path short at the system call), and not empty, "." or "..", which no
// account can carry.
Status checkUserName(const std::string& name) {
    if (name.empty()) return tavo::Fail("invalid user name: empty");
    if (name.find('/') != std::string::npos)
        return tavo::Fail(tavo::Sprintf("invalid user name %q: it must not contain \"/\"", name));
    if (name.find('\0') != std::string::npos)
        return tavo::Fail(
            tavo::Sprintf("invalid user name %q: it must not contain a NUL character", name));
    if (name == "." || name == "..") return tavo::Fail(tavo::Sprintf("invalid user name %q", name));
    return {};
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct Account {
    uid_t uid;
    gid_t gid;
};

// The account of a login name in the system's user database.
Result<Account> lookupAccount(const std::string& name) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        struct passwd pw;
        struct passwd* result = nullptr;
        int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0)
            return tavo::Fail(
                tavo::Sprintf("user: lookup username %s: %s", name, tavo::ErrnoText(rc)));
        if (!result) return tavo::Fail(tavo::Sprintf("user: unknown user %s", name));
        return Account{pw.pw_uid, pw.pw_gid};
    }
}

std::string base64(std::string_view der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string userCertPath(const std::string& name) {
    return tavo::CertPath("user-" + name);
}
std::string userKeyPath(const std::string& name) {
    return tavo::KeyPath("user-" + name);
}

}  // namespace

void SetPairGeneratorForTest(PairGenerator gen) {
    std::lock_guard g(generator_mu);
    generatorSlot() = std::move(gen);
}

ResponsePtr certificatesGet(TrustStore& trust, const std::string&, const Request&,
                            const std::string& user) {
    if (user != "admin") return Forbidden();
    Json result = Json::object();
    for (auto& [name, fp] : trust.Fingerprints()) result[name] = fp;
    return SyncResponse(std::move(result));
}

ResponsePtr certificatesPost(TrustStore& trust, const std::string& server_cert_path,
                             const Request& r, const std::string& user) {
    if (user != "admin") return Forbidden();
    auto body = decodePostBody(r.body);
    if (!body) return BadRequest(body.error());
    const std::string& name = body->User;
    if (auto ok = checkUserName(name); !ok) return BadRequest(ok.error());

    const std::string cert = userCertPath(name), key = userKeyPath(name);
    auto held = userLocks().Get(name);
    std::lock_guard user_lock(*held);

    if (!body->Force && (fileExists(cert) || fileExists(key))) return Conflict();
    ::unlink(cert.c_str());
    ::unlink(key.c_str());

    // Seconds of work for a 4096-bit key: no table lock is held here.
    if (auto ok = generatePair(cert, key); !ok) return InternalError(ok.error());

    auto account = lookupAccount(name);
    if (!account) return BadRequest(account.error());
    // The user reads the key (mode 0600) as its owner; the certificate keeps its owner.
    if (::chown(key.c_str(), account->uid, account->gid) != 0)
        tavo::log::Warnf("Error chown %s to (%d, %d)", key, account->uid, account->gid);

    trust.Reload(server_cert_path);
    auto fps = trust.Fingerprints();
    auto it = fps.find(name);
    if (it == fps.end())
        return InternalError(
            Error(tavo::Sprintf("the new certificate of %s was not loaded into the trusted table "
                                "(see the daemon's warnings)",
                                name)));
    return SyncResponse(Json{{"fingerprint", it->second}, {"user", name}});
}

ResponsePtr certificateFingerprintGet(TrustStore& trust, const std::string&, const Request& r,
                                      const std::string& user) {
    if (user != "admin") return Forbidden();
    auto found = trust.FindByFingerprint(r.Var("fingerprint"));
    if (!found) return NotFound();
    return SyncResponse(Json{{"certificates", base64(found->second)}, {"user", found->first}});
}

ResponsePtr certificateFingerprintDelete(TrustStore& trust, const std::string&, const Request& r,
                                         const std::string& user) {
    if (user != "admin") return Forbidden();
    auto found = trust.FindByFingerprint(r.Var("fingerprint"));
    if (!found) return NotFound();
    const std::string& name = found->first;

    auto held = userLocks().Get(name);
    std::lock_guard user_lock(*held);
    // The files go before the entry: a rebuild running for another user's POST
    // in between then cannot read them back into the table. Trust ends before
    // this request answers either way.
    ::unlink(userCertPath(name).c_str());
    ::unlink(userKeyPath(name).c_str());
    trust.Remove(name);
    return EmptySyncResponse();
}

}  // namespace tavod
