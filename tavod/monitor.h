// Watching the relay: every message that passes through it (a request, its
// answer, an event, a subscription and its release) as one JSON line to each
// attached monitor whose filter it matches.
//
// Lines are made only when a monitor is attached: the relay asks `empty()`
// first and builds nothing otherwise. Like the relay, the hub lives on the
// daemon's event loop and is touched by nothing else. A monitor is a stream
// like a subscription and falls behind the same way: past the subscriber
// backlog it is ended, never waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/shared/json.h"
#include "tavod/request.h"
#include "tavod/response.h"

namespace tavod {

// What a monitor asks for: {"service": "echo", "prefix": "echo/x", "bodies": true},
// every key optional.
struct MonitorFilter {
    std::string service;  // exact service name; empty: every service
    std::string prefix;   // text prefix of the message's URI; empty: any
    bool bodies = false;  // include the message's data (it may hold users' data)
};
// An empty body is the filter that takes everything; unknown keys and values
// of the wrong type are errors.
tavo::Result<MonitorFilter> ParseMonitorFilter(std::string_view body);
bool MonitorMatches(const MonitorFilter& f, std::string_view service, std::string_view uri);

enum class MonitorKind { kRequest, kAnswer, kEvent, kSubscribe, kRelease };

// One message seen by the relay. Views into the relay's own data: valid for
// the call only.
struct MonitorRecord {
    MonitorKind kind = MonitorKind::kRequest;
    std::string_view service, user, method, uri;
    std::uint64_t id = 0;
    std::optional<std::int64_t> status;      // answers
    std::optional<std::int64_t> latency_us;  // answers
    std::optional<std::size_t> bytes;        // size of the message line; none for a release
    const tavo::Json* data = nullptr;        // the body of a request, subscription or event
    std::optional<std::string_view> answer;  // an answer's line as the service wrote it
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// The record as one JSON line ending in "\n", keys in ascending order; "body"
// only when `with_body`.
std::string EncodeMonitorLine(const MonitorRecord& r, bool with_body);
// RFC 3339 in UTC with microseconds: "2026-12-15T13:11:08.123456Z".
std::string FormatMonitorTime(std::chrono::system_clock::time_point t);

class MonitorHub {
  public:
    MonitorHub();
    ~MonitorHub();
    MonitorHub(const MonitorHub&) = delete;
    MonitorHub& operator=(const MonitorHub&) = delete;

    // The relay's one test on its hot path.
    bool empty() const { return monitors_.empty(); }
    size_t size() const { return monitors_.size(); }

    // A new monitor; its stream is the sink attached to the ticket, and
    // dropping the ticket removes it.
    std::unique_ptr<RelayTicket> Add(MonitorFilter filter, std::string user);
    // Hands the record to every matching monitor; ends those that fell behind.
    void Publish(const MonitorRecord& r);

  private:
    class Ticket;
    struct Monitor {
        std::uint64_t id;
        MonitorFilter filter;
        std::string user;
        AsyncSink* sink = nullptr;
        bool gone = false;  // removed while a publish walks the list
    };
    void Attach(std::uint64_t id, AsyncSink* sink);
    void Remove(std::uint64_t id);
    void Compact();

    std::vector<Monitor> monitors_;
    std::uint64_t next_id_ = 0;
    int publishing_ = 0;
    std::shared_ptr<int> alive_;  // tickets hold it weakly: a ticket may outlive the hub
};

// The daemon's hub (one per process, like the loop it lives on).
MonitorHub& Monitors();

// The "monitor" route (GET or POST): the administrator's stream of the relay.
ResponsePtr monitorRoute(MonitorHub& hub, const Request& r, const std::string& user);

}  // namespace tavod
