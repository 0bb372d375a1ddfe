// The TLS configuration both bus programs build from one key pair.
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "middleware/shared/error.h"

namespace tavo {

enum class TlsSide { kServer, kClient };

// TLS 1.2 only (as minimum and maximum) with the one key pair.
// Server side: a client certificate must be presented but is checked against no
// authority and not by purpose (our certificates carry only the serverAuth
// usage, yet clients present them); whether the caller is trusted is decided
// per request by comparing the certificate's DER bytes.
// Client side: how the server is verified is up to the caller (the client pins
// the daemon's certificate).
Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfig(const std::string& cert_path,
                                                                const std::string& key_path,
                                                                TlsSide side);

}  // namespace tavo
