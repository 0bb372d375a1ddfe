// Counters of the daemon and its services, and their Prometheus text form.
//
// The counters are plain integers that the event loop bumps (the loop is the
// only thread that touches a service), so a request pays no lock, no atomic
// and no allocation beyond the first request of a new method and status. A
// scrape reads them on the same loop and writes the exposition text.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavod {

// Upper bounds of the request latency buckets, in microseconds (100 µs to 10 s).
inline constexpr std::array<std::int64_t, 16> kLatencyBucketsUs = {
    100,    250,     500,     1'000,   2'500,     5'000,     10'000,    25'000,
    50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};

struct LatencyHistogram {
    // Per bucket, not cumulative; the last one counts what lies above 10 s.
    std::array<std::uint64_t, kLatencyBucketsUs.size() + 1> counts{};
    std::uint64_t count = 0;
    std::int64_t sum_us = 0;

    void Observe(std::int64_t us) {
        if (us < 0) us = 0;
        size_t i = 0;
        while (i < kLatencyBucketsUs.size() && us > kLatencyBucketsUs[i]) ++i;
        ++counts[i];
        ++count;
        sum_us += us;
    }
};

// The request methods a service is asked with; anything else counts as "OTHER".
inline constexpr std::string_view kMethodNames[] = {"GET", "PUT", "POST", "DELETE", "OTHER"};
std::uint8_t MethodIndex(std::string_view method);

// The status of a request whose client left before the answer came.
inline constexpr std::int64_t kStatusCancelled = -1;

struct ServiceStats {
    std::uint64_t starts = 0;
    std::uint64_t exits = 0;
    std::uint64_t crashes = 0;  // exits nobody asked for: non-zero status or a signal
    std::uint64_t subscribers_ended = 0;
    struct RequestCount {
        std::uint8_t method;
        std::int64_t status;
        std::uint64_t n;
    };
    // A handful of method and status pairs per service: a flat list beats a map.
    std::vector<RequestCount> requests;
    LatencyHistogram latency;

    void Request(std::uint8_t method, std::int64_t status) {
        for (auto& c : requests)
            if (c.method == method && c.status == status) {
                ++c.n;
                return;
            }
        requests.push_back({method, status, 1});
    }
};

// What a scrape reads, gathered on the loop.
struct ServiceMetrics {
    std::string name;
    std::string state;
    ServiceStats stats;
    int open_requests = 0;
    int subscriptions = 0;
};
struct ListenerMetrics {
    std::string name;  // "unix" or "tls"
    int connections = 0;
    std::uint64_t handshakes_refused = 0;
    std::uint64_t refused_413 = 0;
    std::uint64_t refused_431 = 0;
};
struct DaemonMetrics {
    std::vector<std::string_view> states;  // every state text, in order
    std::vector<ServiceMetrics> services;  // in name order
    std::vector<ListenerMetrics> listeners;
    int monitors = 0;
};

// The exposition text of text format 0.0.4.
std::string RenderMetrics(const DaemonMetrics& m);
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The writer under RenderMetrics, kept apart for its tests.
class MetricsWriter {
  public:
    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;
    // "# HELP" and "# TYPE" lines of a family.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, Labels labels, std::uint64_t value);
    void Sample(std::string_view name, Labels labels, double value);
    // _bucket lines (cumulative, with le="+Inf"), _sum in seconds and _count.
    void Histogram(std::string_view name, Labels labels, const LatencyHistogram& h);
    const std::string& Text() const { return out_; }

  private:
    void Head(std::string_view name, Labels labels, std::string_view le = {});
    std::string out_;
};

// Label values escape backslash, double quote and line end; help texts
// backslash and line end.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
// The shortest text that reads back as the same double ("0.0001", "2.5", "10").
std::string FormatFloat(double d);

}  // namespace tavod
