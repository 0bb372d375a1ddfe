/*
 * Turns the relay's traffic into JSON lines for the administrator's monitor streams. monitorRoute
 * parses the request body into a filter, registers it with the hub, and returns an endless stream
 * whose sink is attached later through the returned ticket. Publish walks the monitors and encodes
 * the record at most twice (once with bodies, once without), then hands the shared line to each
 * matching sink. Sinks whose backlog passes the subscriber limits are ended. A sink can re-enter
 * the hub during the walk, so removal then only marks entries, and the publishing_ counter defers
 * erasure to Compact.
 */
#include "tavod/monitor.h"

#include <algorithm>
#include <ctime>

#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "tavod/service.h"

namespace tavod {

using tavo::Fail;
using tavo::Json;

// A body of only whitespace yields the default filter. Keys are matched case-sensitively, each
// value's type is checked, and the first unknown key or wrong type fails the whole parse.
tavo::Result<MonitorFilter> ParseMonitorFilter(std::string_view body) {
    MonitorFilter f;
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return f;
    auto doc = tavo::ParseJSON(body);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail("monitor request: not a JSON object");
    for (const auto& [key, value] : doc->items()) {
        if (key == "service" || key == "prefix") {
            if (!value.is_string())
                return Fail(tavo::Sprintf("monitor request: %q must be a text", key));
            (key == "service" ? f.service : f.prefix) = value.get<std::string>();
        } else if (key == "bodies") {
            if (!value.is_boolean())
                return Fail(tavo::Sprintf("monitor request: %q must be true or false", key));
            f.bodies = value.get<bool>();
        } else {
            return Fail(tavo::Sprintf("monitor request: unknown key %q", key));
        }
    }
    return f;
}

// An empty service matches every service, and an empty prefix matches every URI. The prefix is
// compared as plain text, so "echo/" matches "echo/xyz".
bool MonitorMatches(const MonitorFilter& f, std::string_view service, std::string_view uri) {
    if (!f.service.empty() && f.service != service) return false;
    return uri.starts_with(f.prefix);
}

std::string FormatMonitorTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // The time is split into whole seconds and a microsecond fraction. For a time before the
    // epoch, % gives a negative fraction: -1 µs becomes secs 0, frac -1, and is corrected to secs
    // -1, frac 999999.
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(us / 1'000'000);
    long frac = static_cast<long>(us % 1'000'000);
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    tm g{};
    // gmtime_r fills the caller's struct in UTC instead of using shared static storage.
    gmtime_r(&secs, &g);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", g.tm_year + 1900,
             g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, frac);
    return buf;
}

namespace {

std::string_view KindText(MonitorKind k) {
    switch (k) {
        case MonitorKind::kRequest:
            return "request";
        case MonitorKind::kAnswer:
            return "answer";
        case MonitorKind::kEvent:
            return "event";
        case MonitorKind::kSubscribe:
            return "subscribe";
        case MonitorKind::kRelease:
            return "release";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// An answer's body is what its client receives: the service's line filtered.
Json AnswerBody(std::string_view line) {
    // A line that is not JSON becomes the body as a plain string. Otherwise the filtered response
    // is used if MarshalServiceResponse yields one, and the parsed line as it is if not.
    auto doc = tavo::ParseJSON(line);
    if (!doc) return std::string(line);
    if (auto filtered = MarshalServiceResponse(*doc)) return *filtered;
    return *doc;
}

}  // namespace

// The base keys are always present. The optional ones appear only when set, and "body" is null
// when the record has neither an answer nor data.
std::string EncodeMonitorLine(const MonitorRecord& r, bool with_body) {
    Json j = Json::object();
    j["time"] = FormatMonitorTime(r.time);
    j["kind"] = KindText(r.kind);
    j["service"] = r.service;
    j["id"] = r.id;
    j["user"] = r.user;
    j["method"] = r.method;
    j["uri"] = r.uri;
    if (r.status) j["status"] = *r.status;
    if (r.latency_us) j["latency_us"] = *r.latency_us;
    if (r.bytes) j["bytes"] = *r.bytes;
    if (with_body) {
        if (r.answer)
            j["body"] = AnswerBody(*r.answer);
        else
            j["body"] = r.data ? *r.data : Json();
    }
    std::string line = tavo::EncodeJSON(j);
    line += '\n';
    return line;
}

// ---- the hub ----------------------------------------------------------------

class MonitorHub::Ticket final : public RelayTicket {
  public:
    // hub_ is a raw pointer and is used only while alive_ has not expired, so a ticket that
    // outlives its hub does nothing.
    Ticket(MonitorHub* hub, std::weak_ptr<int> alive, std::uint64_t id)
        : hub_(hub), alive_(std::move(alive)), id_(id) {}
    ~Ticket() override {
        if (!alive_.expired()) hub_->Remove(id_);
    }
    void Attach(AsyncSink* sink) override {
        if (!alive_.expired()) hub_->Attach(id_, sink);
    }

  private:
    MonitorHub* hub_;
    std::weak_ptr<int> alive_;
    std::uint64_t id_;
};

// Only the hub owns this shared int, so destroying the hub expires every ticket's weak pointer.
MonitorHub::MonitorHub() : alive_(std::make_shared<int>(0)) {}
MonitorHub::~MonitorHub() = default;

std::unique_ptr<RelayTicket> MonitorHub::Add(MonitorFilter filter, std::string user) {
    // Ids start at 1 and are never reused, so a stale ticket cannot remove a later monitor.
    std::uint64_t id = ++next_id_;
    monitors_.push_back(Monitor{id, std::move(filter), std::move(user)});
    return std::make_unique<Ticket>(this, alive_, id);
}

// An entry already marked gone gets no sink.
void MonitorHub::Attach(std::uint64_t id, AsyncSink* sink) {
    for (auto& m : monitors_)
        if (m.id == id && !m.gone) m.sink = sink;
}

void MonitorHub::Remove(std::uint64_t id) {
    auto it = std::find_if(monitors_.begin(), monitors_.end(),
                           [id](const Monitor& m) { return m.id == id; });
    // An id already removed, for example after a lag, is ignored.
    if (it == monitors_.end()) return;
    if (publishing_ > 0) {
        // A stream that closes while it is written to comes back here from
        // inside Publish: the list is only marked, and compacted afterwards.
        it->gone = true;
        it->sink = nullptr;
        return;
    }
    monitors_.erase(it);
}

void MonitorHub::Compact() {
    std::erase_if(monitors_, [](const Monitor& m) { return m.gone; });
}

void MonitorHub::Publish(const MonitorRecord& r) {
    // No monitors means no line is encoded at all.
    if (monitors_.empty()) return;
    ++publishing_;
    // Made at most once each, and the same bytes go to every monitor.
    std::shared_ptr<const std::string> plain, full;
    std::vector<std::pair<std::uint64_t, AsyncSink::Backlog>> lagging;
    // Entries are re-read by index after every sink call, because StreamEvent may re-enter the hub
    // and change this list.
    for (size_t i = 0; i < monitors_.size(); ++i) {
        if (monitors_[i].gone || !monitors_[i].sink ||
            !MonitorMatches(monitors_[i].filter, r.service, r.uri))
            continue;
        bool bodies = monitors_[i].filter.bodies;
        auto& line = bodies ? full : plain;
        if (!line) line = std::make_shared<const std::string>(EncodeMonitorLine(r, bodies));
        // The id is copied before the sink call, which may run code that touches the hub.
        std::uint64_t id = monitors_[i].id;
        auto b = monitors_[i].sink->StreamEvent(line);
        // Exceeding either the byte limit or the line limit counts as lagging. The stream is ended
        // only after the walk.
        if (b.bytes > kSubscriberBacklogBytes || b.events > kSubscriberBacklogEvents)
            lagging.push_back({id, b});
    }
    // Decremented before ending laggards, so Remove erases directly unless this Publish is nested
    // inside another.
    --publishing_;
    for (auto& [id, b] : lagging) {
        // Looked up again by id, because earlier removals shift positions and the stream may have
        // closed itself during the walk.
        auto it = std::find_if(monitors_.begin(), monitors_.end(),
                               [id = id](const Monitor& m) { return m.id == id && !m.gone; });
        if (it == monitors_.end()) continue;
        // Nobody is waited for: a monitor that cannot keep up loses its stream.
        tavo::log::Warnf(
            "[Monitor] monitor of %s fell behind (%d bytes, %d lines queued), its stream is ended",
            it->user, b.bytes, b.events);
        // The sink is saved before Remove erases the entry. It is aborted afterwards, so a Remove
        // coming back from StreamAbort finds nothing.
        AsyncSink* sink = it->sink;
        Remove(id);
        if (sink) sink->StreamAbort();
    }
    // Only the outermost Publish sweeps away the entries marked gone during the walk.
    if (publishing_ == 0) Compact();
}

MonitorHub& Monitors() {
    static MonitorHub hub;
    return hub;
}

ResponsePtr monitorRoute(MonitorHub& hub, const Request& r, const std::string& user) {
    // Only the user named "admin" may watch. A bad filter answers with its parse error.
    if (user != "admin") return Forbidden();
    auto filter = ParseMonitorFilter(r.body);
    if (!filter) return BadRequest(filter.error());
    return InfiniteChannelResponse(hub.Add(std::move(*filter), user));
}

}  // namespace tavod
