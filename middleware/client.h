// The daemon client: the one way the bus programs talk to tavod.
//
// A remote whose address begins with "unix:" is plain HTTP over that unix
// socket; any other address is HTTPS to a TCP listener, presenting a client key
// pair and checking the daemon's certificate. Every request carries a JSON
// document (or a verbatim text) and every answer is one JSON object, decoded into
// `Response` without judging its code: callers read `Code` themselves.
//
// Each exchange opens its own connection on a private io_context and runs under
// one absolute deadline (TAVO_TIMEOUT, 30 s by default) that covers connecting,
// sending and reading the whole body, a subscription's endless stream included.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/config.h"
#include "middleware/line_splitter.h"
#include "middleware/shared/error.h"
#include "middleware/shared/json.h"
#include "middleware/sync/channel.h"

namespace tavo {

// The decoded answer of the daemon.
struct Response {
    std::int64_t Id = 0;         // "id"
    std::int64_t Code = 0;       // "code"
    std::int64_t ErrorCode = 0;  // "errorCode"
    std::string ErrorMessage;    // "errorMsg"
    Json Result;                 // "result"; absent is null
    std::string Raw;             // the whole body as received
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using LineQueue = sync::Channel<std::string>;

// How requests reach the remote, and the limit on each whole exchange.
struct HttpTransport {
    std::string unix_path;  // non-empty (or `is_unix`) for a unix-socket remote
    bool is_unix = false;
    std::string tcp_address;  // "host:port" of a TLS remote
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::optional<std::string> pinned_der;  // the expected server certificate
    std::chrono::seconds timeout{30};       // 0 or less: no limit
};

class Client {
  public:
    Result<Response> Get(std::string_view path, const std::optional<Jmap>& body = std::nullopt);
    Result<Response> Post(std::string_view path, const std::optional<Jmap>& body = std::nullopt);
    Result<Response> Put(std::string_view path, const std::optional<Jmap>& body = std::nullopt);
    Result<Response> Delete(std::string_view path, const std::optional<Jmap>& body = std::nullopt);
    Result<Response> PostPure(std::string_view path,
                              const std::optional<std::string>& body = std::nullopt);
    Result<Response> PutPure(std::string_view path,
                             const std::optional<std::string>& body = std::nullopt);
    // A GET whose answer is read as an endless stream of lines. The queue is
    // closed when the stream ends, fails or runs out of time.
    Result<std::shared_ptr<LineQueue>> Subscribe(std::string_view path,
                                                 const std::optional<Jmap>& body = std::nullopt);

    std::string url(std::string_view path) const;
    Result<HttpRequest> newRequest(std::string_view method, std::string_view path,
                                   const std::optional<Jmap>& body) const;
    Result<HttpRequest> newRequestPure(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body) const;

    Config config;
    RemoteConfig Remote;
    std::string name;
    HttpTransport http;
    std::string baseURL;
    std::string certf, keyf;
    std::optional<std::string> scert;  // DER bytes of the expected server certificate

  private:
    Result<Response> do_(std::string_view method, Result<HttpRequest> req);
};

Result<Client> NewClient(const Config& config, const std::string& name);

// Decodes an answer body; null means no response at all.
Result<Response> ParseResponse(const HttpResponse* resp);

// "indent-json" when TAVO_FORMAT is unset or empty, otherwise "".
std::string OutputFormat();

// Which key pair the client presents on a TCP remote: "client" when both of its
// files exist, else "user-" + the name of the user running the program.
Result<std::pair<std::string, std::string>> readMyCert();
// The expected server certificate (DER), or none when it cannot be read.
std::optional<std::string> loadServerCert();

}  // namespace tavo
