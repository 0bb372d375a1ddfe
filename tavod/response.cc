/*
 * Builds the daemon's answer objects and writes their exact wire forms through a ResponseWriter.
 * Sync, error and text answers render at once. Relayed answers refuse Render and instead attach
 * the session's sink to their RelayTicket in Begin. A deferred answer holds either the finished
 * answer or a weak reference to the waiting sink, so Begin and Resolve may come in either order.
 * Service lines are filtered through one table of kept keys, shared by ReplyFromServiceLine, which
 * writes the filtered text directly, and MarshalServiceResponse, which builds the filtered value.
 */
#include "tavod/response.h"

#include <array>

#include "middleware/shared/log.h"

namespace tavod {

namespace {

// The keys a service message keeps: an answer's or an event's, each list in
// ascending byte order (the order in which the encoder writes an object's
// keys). None for a message that is neither.
using KeptKeys = std::array<const char*, 4>;
// Both lists must stay in ascending byte order, because ReplyFromServiceLine writes keys in list
// order and relies on that matching the encoder's order.
constexpr KeptKeys kAnswerKeys{"code", "errorCode", "errorMsg", "result"};
constexpr KeptKeys kEventKeys{"data", "event", "method", "uri"};

// "code" is checked first, so an object holding both "code" and "method" is kept as an answer and
// loses method, uri, event and data.
const KeptKeys* KeysKept(const Json& m) {
    if (!m.is_object()) return nullptr;
    if (m.contains("code")) return &kAnswerKeys;
    if (m.contains("method")) return &kEventKeys;
    return nullptr;
}

using tavo::EncodeJSON;

class Sync final : public Response {
  public:
    Sync(Json result, bool success) : result_(std::move(result)), success_(success) {}
    // The HTTP status is always 200; success only switches the body's "code" between 200 and 400.
    Status Render(ResponseWriter& w) override {
        // {"code":..,"result":..} with the keys in this order, no line end.
        std::string body = "{\"code\":";
        body += success_ ? "200" : "400";
        body += ",\"result\":";
        tavo::AppendJSON(body, result_);
        body += '}';
        w.SetStatus(200);
        return w.Write(body);
    }

  private:
    Json result_;
    bool success_;
};

class ErrorResp final : public Response {
  public:
    ErrorResp(int code, std::string msg, int err_code)
        : code_(code), err_code_(err_code), msg_(std::move(msg)) {}
    Status Render(ResponseWriter& w) override {
        std::string body = "{\"code\":" + std::to_string(code_) +
                           ",\"errorCode\":" + std::to_string(err_code_) + ",\"errorMsg\":";
        tavo::AppendJSONString(body, msg_);
        // The error body ends with two line ends, while the sync body has none.
        body += "}\n\n";
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.SetHeader("X-Content-Type-Options", "nosniff");
        w.SetStatus(code_);
        return w.Write(body);
    }

  private:
    int code_, err_code_;
    std::string msg_;
};

class Text final : public Response {
  public:
    Text(std::string type, std::string body) : type_(std::move(type)), body_(std::move(body)) {}
    Status Render(ResponseWriter& w) override {
        w.SetHeader("Content-Type", type_);
        w.SetStatus(200);
        return w.Write(body_);
    }

  private:
    std::string type_, body_;
};

// A waiting request or a subscription; the session renders what arrives.
class Relayed final : public Response {
  public:
    Relayed(std::unique_ptr<RelayTicket> t, Delivery d) : ticket_(std::move(t)), delivery_(d) {}
    // Relayed answers are kLater or kStream, so the session calls Begin on them instead of Render.
    Status Render(ResponseWriter&) override {
        return tavo::Fail("a relayed answer is rendered by its session");
    }
    Delivery delivery() const override { return delivery_; }
    void Begin(const std::shared_ptr<AsyncSink>& sink) override {
        // With a null ticket the sink is never attached, so nothing is delivered to it.
        if (ticket_) ticket_->Attach(sink.get());
    }

  private:
    std::unique_ptr<RelayTicket> ticket_;
    Delivery delivery_;
};

}  // namespace

ResponsePtr SyncResponse(Json result, bool success) {
    return std::make_shared<Sync>(std::move(result), success);
}
ResponsePtr ErrorResponse(int code, std::string message, int err_code) {
    return std::make_shared<ErrorResp>(code, std::move(message), err_code);
}
ResponsePtr TextResponse(std::string content_type, std::string body) {
    return std::make_shared<Text>(std::move(content_type), std::move(body));
}
ResponsePtr ChannelResponse(std::unique_ptr<RelayTicket> ticket) {
    return std::make_shared<Relayed>(std::move(ticket), Delivery::kLater);
}
ResponsePtr InfiniteChannelResponse(std::unique_ptr<RelayTicket> ticket) {
    return std::make_shared<Relayed>(std::move(ticket), Delivery::kStream);
}

Status DeferredResponse::Render(ResponseWriter& w) {
    if (!answer_) return tavo::Fail("answer not ready");
    return answer_->Render(w);
}
void DeferredResponse::Begin(const std::shared_ptr<AsyncSink>& sink) {
    // Resolve may already have run, in which case the sink is completed at once.
    if (answer_) {
        sink->Complete(answer_);
        return;
    }
    // The sink is held weakly, so an answer resolved after its session has gone is stored and no
    // call is made.
    sink_ = sink;
}
void DeferredResponse::Resolve(ResponsePtr answer) {
    answer_ = std::move(answer);
    // If Begin has not run yet, the answer waits in answer_ until Begin completes the sink with
    // it.
    if (auto s = sink_.lock()) s->Complete(answer_);
}
std::shared_ptr<DeferredResponse> Deferred() {
    return std::make_shared<DeferredResponse>();
}

ServiceReply ReplyFromServiceLine(const Json& message) {
    // The kept keys are written straight from the message, as the encoder
    // would write MarshalServiceResponse's copy of them.
    const KeptKeys* keys = KeysKept(message);
    if (!keys) return {ServiceReply::Kind::kUnusable, {}};
    ServiceReply r{ServiceReply::Kind::kAnswer, {}};
    r.body += '{';
    for (const char* k : *keys) {
        auto it = message.find(k);
        if (it == message.end()) continue;
        // The body starts as "{", so a size above one means a key is already written and needs a
        // comma. For example, {"code":200,"result":[1],"x":2} gives {"code":200,"result":[1]} and
        // a line end, skipping the absent errorCode and errorMsg.
        if (r.body.size() > 1) r.body += ',';
        tavo::AppendJSONString(r.body, k);
        r.body += ':';
        tavo::AppendJSON(r.body, *it);
    }
    r.body += "}\n";
    return r;
}

Status RenderServiceAnswer(const ServiceReply& reply, ResponseWriter& w) {
    switch (reply.kind) {
        case ServiceReply::Kind::kAnswer:
            w.SetStatus(200);
            return w.Write(reply.body);
        case ServiceReply::Kind::kUnusable:
            // A message that is neither an answer nor an event becomes the shared 500 "service
            // internal error".
            return ServiceInternalError()->Render(w);
        case ServiceReply::Kind::kFailed:
            return tavo::Fail(reply.body);
        case ServiceReply::Kind::kNone:
            break;
    }
    // kNone, and any value outside the listed kinds, ends with ServiceGoneError.
    return tavo::Fail(ServiceGoneError());
}

Error ServiceGoneError() {
    // The text a client has always seen here: the JSON reader's view of an
    // answer that never came.
    static const Error e = tavo::ParseJSON(std::string_view()).error();
    return e;
}
ResponsePtr BadRequest(const Error& e) {
    return ErrorResponse(400, e.message);
}
ResponsePtr InternalError(const Error& e) {
    return ErrorResponse(500, e.message);
}
ResponsePtr ServiceNotFound(std::string_view name) {
    return ErrorResponse(404, "service not found:" + std::string(name));
}

ResponsePtr NotImplemented() {
    // Each predefined answer is one object made on first call and shared by every caller; Render
    // leaves its fields unchanged, so every request gets identical output.
    static const ResponsePtr r = ErrorResponse(501, "not implemented");
    return r;
}
ResponsePtr Forbidden() {
    static const ResponsePtr r = ErrorResponse(403, "not authorized");
    return r;
}
ResponsePtr Conflict() {
    static const ResponsePtr r = ErrorResponse(409, "already exists");
    return r;
}
ResponsePtr NotFound() {
    static const ResponsePtr r = ErrorResponse(404, "not found");
    return r;
}
ResponsePtr ServiceInternalError() {
    static const ResponsePtr r = ErrorResponse(500, "service internal error");
    return r;
}
ResponsePtr EmptySyncResponse() {
    static const ResponsePtr r = SyncResponse(Json::object());
    return r;
}

// Keeps the same keys as ReplyFromServiceLine, but as a value; nullopt stands for the
// service-internal-error.
std::optional<Json> MarshalServiceResponse(const Json& m) {
    const KeptKeys* keys = KeysKept(m);
    if (!keys) return std::nullopt;
    Json out = Json::object();
    for (const char* k : *keys)
        if (auto it = m.find(k); it != m.end()) out[k] = *it;
    return out;
}

}  // namespace tavod
