// The daemon's answers and their exact wire forms.
//
//   sync       200, body {"code":200|400,"result":...} compact, no line end
//   error      <code>, Content-Type "text/plain; charset=utf-8",
//              X-Content-Type-Options "nosniff",
//              body {"code":..,"errorCode":..,"errorMsg":".."} "\n" "\n"
//   channel    200, one filtered service message + "\n"
//   infinite   200, one filtered service message per line, each pushed at once
//              (chunked); when the service lets go, a last chunk holding the
//              500 error body, then the end of the stream
//
// A service message is filtered by `MarshalServiceResponse`: an object with
// "code" keeps code/errorCode/errorMsg/result; else an object with "method"
// keeps method/uri/event/data; anything else is the service-internal-error.
// Every handler answers only through these kinds.
//
// Sync and error answers render at once. A channel answer owns a request
// waiting in a service and an infinite one a subscription (a RelayTicket each);
// the connection's session attaches itself as the ticket's sink and the relay
// delivers to it on the event loop. A deferred answer is one a handler finishes
// later (work on the worker pool, a service stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"
#include "middleware/shared/json.h"

namespace tavod {

using tavo::Error;
using tavo::Json;
using tavo::Status;

// Where a response is rendered. The server implements it over a connection;
// tests implement it over a string.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    // Sets the status and extra headers; sent with the first Write/Flush.
    virtual void SetStatus(int code) = 0;
    virtual void SetHeader(std::string_view name, std::string_view value) = 0;
    virtual Status Write(std::string_view bytes) = 0;
    // Pushes what was written to the client now (streams).
    virtual Status Flush() = 0;
    virtual bool CanFlush() const = 0;
};

class Response;
using ResponsePtr = std::shared_ptr<Response>;

// A service's answer as its waiting client gets it: the line filtered and
// encoded once, by the relay, from the value it decoded to route it.
struct ServiceReply {
    enum class Kind : std::uint8_t {
        kAnswer,    // `body` is the filtered message and its line end
        kUnusable,  // neither "code" nor "method": the service-internal-error
        kNone,      // the service let go unanswered
        kFailed,    // no run could take the request: `body` says why
    };
    Kind kind = Kind::kNone;
    std::string body;
};
// Filters and encodes one decoded service line for its client.
ServiceReply ReplyFromServiceLine(const Json& message);

// Where an answer that comes later goes: the session of the client's
// connection. Every call happens on the event loop.
class AsyncSink {
  public:
    struct Backlog {
        size_t bytes = 0;  // queued for the client and not yet written
        size_t events = 0;
    };
    virtual ~AsyncSink() = default;
    // A deferred answer is ready.
    virtual void Complete(ResponsePtr r) = 0;
    // The service's answer, or word that none will come.
    virtual void ServiceAnswer(ServiceReply reply) = 0;
    // One filtered event line ("...\n") for the stream; says how far behind
    // the client is, so the relay can end one that cannot keep up.
    virtual Backlog StreamEvent(std::shared_ptr<const std::string> line) = 0;
    // The service let go: the stream ends with its last chunk.
    virtual void StreamEnd() = 0;
    // The subscriber fell too far behind: its connection is closed.
    virtual void StreamAbort() = 0;
};

// Owner of a relay entry (a request waiting for its answer, or a
// subscription). Destroying it releases the entry.
class RelayTicket {
  public:
    virtual ~RelayTicket() = default;
    // The sink must hold this ticket: dropping the ticket detaches the sink.
    virtual void Attach(AsyncSink* sink) = 0;
};

enum class Delivery { kNow, kLater, kStream };

class Response {
  public:
    virtual ~Response() = default;
    // Renders an answer of kind kNow.
    virtual Status Render(ResponseWriter& w) = 0;
    virtual Delivery delivery() const { return Delivery::kNow; }
    // kLater and kStream: the session hands itself over and is called back.
    virtual void Begin(const std::shared_ptr<AsyncSink>&) {}
};

// An answer a handler gives later, on the loop.
class DeferredResponse final : public Response {
  public:
    Status Render(ResponseWriter& w) override;
    Delivery delivery() const override { return Delivery::kLater; }
    void Begin(const std::shared_ptr<AsyncSink>& sink) override;
    void Resolve(ResponsePtr answer);

  private:
    ResponsePtr answer_;
    std::weak_ptr<AsyncSink> sink_;
};
std::shared_ptr<DeferredResponse> Deferred();

ResponsePtr SyncResponse(Json result, bool success = true);
ResponsePtr ErrorResponse(int code, std::string message, int err_code = 0);
ResponsePtr ChannelResponse(std::unique_ptr<RelayTicket> ticket);
// 200 with a body that is not JSON (the metrics exposition), of the given type.
ResponsePtr TextResponse(std::string content_type, std::string body);
ResponsePtr InfiniteChannelResponse(std::unique_ptr<RelayTicket> ticket);

// A channel answer's rendering of the service's reply. An error (no answer
// came) is rendered by the caller as InternalError.
Status RenderServiceAnswer(const ServiceReply& reply, ResponseWriter& w);
// The error a stream or an answer ends with when its service lets go.
Error ServiceGoneError();

ResponsePtr BadRequest(const Error& e);              // 400, the error's text
ResponsePtr InternalError(const Error& e);           // 500, the error's text
ResponsePtr ServiceNotFound(std::string_view name);  // 404 "service not found:<name>"

// The predefined answers.
ResponsePtr NotImplemented();        // 501 "not implemented"
ResponsePtr Forbidden();             // 403 "not authorized"
ResponsePtr Conflict();              // 409 "already exists"
ResponsePtr NotFound();              // 404 "not found"
ResponsePtr ServiceInternalError();  // 500 "service internal error"
ResponsePtr EmptySyncResponse();     // 200, result {}

// Filters one decoded service message; nullopt means ServiceInternalError.
std::optional<Json> MarshalServiceResponse(const Json& message);

}  // namespace tavod
