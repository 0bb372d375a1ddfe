// Reading certificate files and naming certificates by fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "middleware/shared/error.h"

namespace tavo {

// The DER bytes of the first PEM block of the file, whatever its type, checked
// to parse as an X.509 certificate.
Result<std::string> ReadCert(const std::string& path);
// The same over PEM text already in memory.
Result<std::string> ParseCertificatePEMFirstBlock(std::string_view pem_text);
// SHA-256 of the DER bytes as 32 lower-case hex pairs separated by single
// spaces (95 characters).
std::string GenerateFingerprint(std::string_view der);

}  // namespace tavo
