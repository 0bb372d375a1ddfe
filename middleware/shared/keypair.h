// Creation of the self-signed key pairs the bus uses for TLS.
//
// A pair is two PEM files: the certificate ("CERTIFICATE", mode 0666 less the
// umask) and the PKCS #1 private key ("RSA PRIVATE KEY", mode 0600). A pair is
// generated only when both files are absent; a half-present pair is reported,
// never repaired, so that an existing key is never replaced.
//
// Generation failures are returned as errors rather than ending the process:
// the daemon's certificate API generates pairs on request and must keep serving.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/error.h"

namespace tavo {

// Nothing to do when both files exist; the stat error of the one missing file
// when only one exists; otherwise GenCert.
Status FindOrGenCert(const std::string& cert_path, const std::string& key_path);
// Generates a new pair for this machine (key length by architecture, the host
// name as subject alternative name) and writes both files.
Status GenCert(const std::string& cert_path, const std::string& key_path);
// The generation itself with an explicit key length and comma-separated names.
Status GenCertWithBits(const std::string& cert_path, const std::string& key_path, int bits,
                       std::string_view hostnames);
// The names to put into a new certificate: the host name.
Result<std::vector<std::string>> mynames();
// 4096 bits on x86 machines, 1024 on the small ARM boards.
int KeyBitsForArch(std::string_view arch);

}  // namespace tavo
