#include "tavod/response.h"

#include "middleware/shared/log.h"

namespace tavod {
namespace {

using tavo::EncodeJSON;
using tavo::log::Errorf;

class Sync final : public Response {
public:
    Sync(Json result, bool success) : result_(std::move(result)), success_(success) {}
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
    ErrorResp(int code, std::string msg, int err_code) : code_(code), err_code_(err_code), msg_(std::move(msg)) {}
    Status Render(ResponseWriter& w) override {
        std::string body = "{\"code\":" + std::to_string(code_) + ",\"errorCode\":" + std::to_string(err_code_) +
                           ",\"errorMsg\":";
        tavo::AppendJSONString(body, msg_);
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

// Shared by the single-answer and the streaming response.
class ChannelBase : public Response {
public:
    ChannelBase(std::shared_ptr<Queue> ch, ReleaseAction release)
        : channel_(std::move(ch)), release_(std::move(release)) {}
    bool HasClose() const override { return true; }
    void Close() override {
        std::call_once(once_, [&] {
            if (release_) release_();
        });
    }

protected:
    // Empty optional: the queue is closed (or there never was one).
    std::optional<std::string> Next() {
        if (!channel_) return std::nullopt;
        return channel_->Recv();
    }
    std::shared_ptr<Queue> channel_;
    ReleaseAction release_;
    std::once_flag once_;
};

class Channel final : public ChannelBase {
public:
    using ChannelBase::ChannelBase;
    Status Render(ResponseWriter& w) override {
        auto line = Next();
        auto msg = tavo::ParseJSON(line ? *line : std::string_view());
        if (!msg) return tavo::Fail(msg.error());
        auto answer = MarshalServiceResponse(*msg);
        if (!answer) return ServiceInternalError()->Render(w);
        std::string body = EncodeJSON(*answer);
        body += '\n';
        w.SetStatus(200);
        return w.Write(body);
    }
};

class Infinite final : public ChannelBase {
public:
    using ChannelBase::ChannelBase;
    Status Render(ResponseWriter& w) override {
        if (!w.CanFlush()) {
            Errorf("No flusher support");
            return {};
        }
        w.SetStatus(200);
        // The status line goes out at once, so a subscriber knows it is connected.
        if (auto st = w.Flush(); !st) return st;
        for (;;) {
            auto line = Next();
            auto msg = tavo::ParseJSON(line ? *line : std::string_view());
            if (!msg) return tavo::Fail(msg.error());
            auto answer = MarshalServiceResponse(*msg);
            if (!answer) {
                Errorf("Error response: %+v", line ? *line : std::string());
                continue;
            }
            std::string out = EncodeJSON(*answer);
            out += '\n';
            if (auto st = w.Write(out); !st) {
                Errorf("Error writing response: %s", st.error());
                // A write that failed means the client is gone; the release
                // that follows closes the queue and ends this loop.
                continue;
            }
            (void)w.Flush();
        }
    }
};

}  // namespace

ResponsePtr SyncResponse(Json result, bool success) { return std::make_shared<Sync>(std::move(result), success); }
ResponsePtr ErrorResponse(int code, std::string message, int err_code) {
    return std::make_shared<ErrorResp>(code, std::move(message), err_code);
}
ResponsePtr ChannelResponse(std::shared_ptr<Queue> channel, ReleaseAction release) {
    return std::make_shared<Channel>(std::move(channel), std::move(release));
}
ResponsePtr InfiniteChannelResponse(std::shared_ptr<Queue> channel, ReleaseAction release) {
    return std::make_shared<Infinite>(std::move(channel), std::move(release));
}
ResponsePtr BadRequest(const Error& e) { return ErrorResponse(400, e.message); }
ResponsePtr InternalError(const Error& e) { return ErrorResponse(500, e.message); }
ResponsePtr ServiceNotFound(std::string_view name) { return ErrorResponse(404, "service not found:" + std::string(name)); }

ResponsePtr NotImplemented() {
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

std::optional<Json> MarshalServiceResponse(const Json& m) {
    if (!m.is_object()) return std::nullopt;
    auto pick = [&](std::initializer_list<const char*> keys) {
        Json out = Json::object();
        for (const char* k : keys) {
            auto it = m.find(k);
            if (it != m.end()) out[k] = *it;
        }
        return out;
    };
    if (m.contains("code")) return pick({"code", "errorCode", "errorMsg", "result"});
    if (m.contains("method")) return pick({"method", "uri", "event", "data"});
    return std::nullopt;
}

}  // namespace tavod
