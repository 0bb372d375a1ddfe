// A few lines for writing a bus service in C++.
//
// The daemon starts a service with requests arriving one JSON line each on
// descriptor 3 and expects answers and events, one JSON line each, on
// descriptor 4:
//
//   tavo::service::Conn bus;
//   while (auto req = bus.Next()) {
//       bus.Reply(req->id, {{"greeting", "hello " + req->user}});
//   }
//   bus.Publish("weather/alerts/storm", "UPDATE", "storm", {{"level", 3}});
//
// An answer carries the request's id and a "code" (200 for success); an event
// carries no id and a "uri" that starts with the service's own name.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavo::service {

struct Request {
    std::uint64_t id = 0;
    std::string user, method, uri, event;
    nlohmann::json data;
};

class Conn {
  public:
    explicit Conn(int in_fd = 3, int out_fd = 4) : in_(in_fd), out_(out_fd) {}

    // The next request, or nothing once the daemon closed the pipe.
    std::optional<Request> Next() {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_discarded() || !j.is_object()) continue;
                Request r;
                r.id = j.value("id", std::uint64_t{0});
                r.user = j.value("user", "");
                r.method = j.value("method", "");
                r.uri = j.value("uri", "");
                r.event = j.value("event", "");
                if (j.contains("data")) r.data = j["data"];
                return r;
            }
            char chunk[4096];
            ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    bool Reply(std::uint64_t id, const nlohmann::json& result, int code = 200) {
        return Send({{"id", id}, {"code", code}, {"result", result}});
    }
    bool ReplyError(std::uint64_t id, int code, const std::string& msg) {
        return Send({{"id", id}, {"code", code}, {"errorCode", code}, {"errorMsg", msg}});
    }
    bool Publish(const std::string& uri, const std::string& method, const std::string& event,
                 const nlohmann::json& data) {
        return Send({{"uri", uri}, {"method", method}, {"event", event}, {"data", data}});
    }
    // One whole line per write, so concurrent writers never interleave lines.
    bool Send(const nlohmann::json& j) {
        std::string line = j.dump() + "\n";
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(out_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int in_, out_;
    std::string buf_;
};

}  // namespace tavo::service
