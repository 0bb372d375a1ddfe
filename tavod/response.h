// The daemon's answers and their exact wire forms.
//
//   sync       200, body {"code":200|400,"result":...} compact, no line end
//   error      <code>, Content-Type "text/plain; charset=utf-8",
//              X-Content-Type-Options "nosniff",
//              body {"code":..,"errorCode":..,"errorMsg":".."} "\n" "\n"
//   channel    200, one filtered service message + "\n"
//   infinite   200, one filtered service message per line, each pushed at once
//
// A service message is filtered by `MarshalServiceResponse`: an object with
// "code" keeps code/errorCode/errorMsg/result; else an object with "method"
// keeps method/uri/event/data; anything else is the service-internal-error.
// Every handler answers only through these kinds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"
#include "middleware/shared/json.h"
#include "middleware/sync/channel.h"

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

using Queue = tavo::sync::Channel<std::string>;
using ReleaseAction = std::function<void()>;

class Response {
public:
    virtual ~Response() = default;
    virtual Status Render(ResponseWriter& w) = 0;
    // Releases what the response holds; runs once the request has ended or the
    // client has gone, whichever comes first. Only some kinds hold anything.
    virtual bool HasClose() const { return false; }
    virtual void Close() {}
};
using ResponsePtr = std::shared_ptr<Response>;

ResponsePtr SyncResponse(Json result, bool success = true);
ResponsePtr ErrorResponse(int code, std::string message, int err_code = 0);
ResponsePtr ChannelResponse(std::shared_ptr<Queue> channel, ReleaseAction release);
ResponsePtr InfiniteChannelResponse(std::shared_ptr<Queue> channel, ReleaseAction release);

ResponsePtr BadRequest(const Error& e);      // 400, the error's text
ResponsePtr InternalError(const Error& e);   // 500, the error's text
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
