// The trusted-certificate table: which client certificates the daemon accepts
// over TLS, and under which user name.
//
// The table is rebuilt from the key directory (every "user-<name>.crt" in
// ascending name order, then the daemon's own certificate as "admin") and can
// lose single entries. Trust is byte-equality of the presented DER with a table
// entry: the TLS layer has already made the client prove it holds the key.
//
// Locking: readers (every TLS request's trust check, the listings) take the
// shared side only for a look-up. Writers are serialised among themselves by a
// separate mutex held across the rebuild's file reads, so a reload never
// resurrects an entry that a concurrent removal took out, while the trust
// checks only ever wait for the final swap.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavod {

class TrustStore {
  public:
    // readSavedClientCAList: user certificates in ascending order, the first
    // failure stops that step (with a warning), then "admin" from the daemon's
    // own certificate file (replacing a user named "admin").
    void Reload(const std::string& server_cert_path);

    // CheckTrustState: the name of the first entry whose DER is byte-equal.
    std::optional<std::string> CheckTrustState(std::string_view der) const;

    // name -> fingerprint with spaces (95 characters).
    std::map<std::string, std::string> Fingerprints() const;

    // (name, der) of the first entry whose fingerprint without spaces equals
    // `nospace` exactly (upper-case hex never matches).
    std::optional<std::pair<std::string, std::string>> FindByFingerprint(
        std::string_view nospace) const;

    // Takes one entry out; false when there was none.
    bool Remove(const std::string& name);

  private:
    struct Entry {
        std::string der;
        std::string fingerprint;  // spaced
    };
    using Table = std::map<std::string, Entry>;

    static Table Load(const std::string& server_cert_path);

    std::mutex writers_;            // Reload and Remove, in turn
    mutable std::shared_mutex mu_;  // guards table_
    Table table_;
};

}  // namespace tavod
