// The administrator's interface to the trusted-certificate table and to the
// user key pairs behind it ("certificates", "certificates/{fingerprint}").
//
// Only the caller "admin" may use it. A POST generates a pair for a system
// user (which can take seconds): generation runs outside every table lock and
// is serialised per user name, so two POSTs for one user never interleave
// their file writes while other requests go on being served.
#pragma once

#include <functional>
#include <string>

#include "middleware/shared/error.h"
#include "tavod/request.h"
#include "tavod/response.h"
#include "tavod/trust_store.h"

namespace tavod {

ResponsePtr certificatesGet(TrustStore& trust, const std::string& server_cert_path,
                            const Request& r, const std::string& user);
ResponsePtr certificatesPost(TrustStore& trust, const std::string& server_cert_path,
                             const Request& r, const std::string& user);
ResponsePtr certificateFingerprintGet(TrustStore& trust, const std::string& server_cert_path,
                                      const Request& r, const std::string& user);
ResponsePtr certificateFingerprintDelete(TrustStore& trust, const std::string& server_cert_path,
                                         const Request& r, const std::string& user);

// How a POST creates the missing pair; FindOrGenCert unless a test puts a
// faster generator in (an empty function restores the real one).
using PairGenerator =
    std::function<tavo::Status(const std::string& cert_path, const std::string& key_path)>;
void SetPairGeneratorForTest(PairGenerator gen);

}  // namespace tavod
