/*
 * Turns a DaemonMetrics snapshot into Prometheus text exposition. MetricsWriter appends everything
 * to one string: Family writes a family's HELP and TYPE lines, and Sample and Histogram write
 * sample lines through Head, which writes the name and the label set. RenderMetrics calls Family
 * once per family and then writes that family's samples, so every sample follows its own header.
 * Label values and help texts are escaped, and floats go through FormatFloat.
 */
#include "tavod/metrics.h"

#include <algorithm>
#include <charconv>

namespace tavod {

// Scans every name but the last and falls back to the last index, so "OTHER" itself and any
// unmatched text, including a lower-case "get", give 4.
std::uint8_t MethodIndex(std::string_view method) {
    for (size_t i = 0; i + 1 < std::size(kMethodNames); ++i)
        if (method == kMethodNames[i]) return static_cast<std::uint8_t>(i);
    return static_cast<std::uint8_t>(std::size(kMethodNames) - 1);
}

std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Unlike label values, double quotes are left as they are.
std::string EscapeHelp(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Fixed notation is used for zero and for magnitudes from 1e-6 up to below 1e21, where its
// shortest round-trip form fits buf; a tiny value such as 5e-324 would need hundreds of digits.
// Outside that range, and for infinity or NaN, which fail both comparisons, to_chars picks the
// shortest form, so 1e-7 gives "1e-07".
std::string FormatFloat(double d) {
    char buf[64];
    // Plain decimals where they are of a readable length ("0.0001", not "1e-04").
    double m = d < 0 ? -d : d;
    bool fixed = m == 0 || (m >= 1e-6 && m < 1e21);
    auto r = fixed ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

void MetricsWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += EscapeHelp(help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

// With no labels and no le, the line starts as "name "; otherwise le comes last, so a bucket line
// reads x_bucket{service="a",le="0.0001"} followed by the value. The trailing space separates the
// name from the value the caller appends.
void MetricsWriter::Head(std::string_view name, Labels labels, std::string_view le) {
    out_ += name;
    if (labels.size() == 0 && le.empty()) {
        out_ += ' ';
        return;
    }
    out_ += '{';
    bool first = true;
    auto add = [&](std::string_view k, std::string_view v) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += EscapeLabelValue(v);
        out_ += '"';
    };
    for (const auto& [k, v] : labels) add(k, v);
    if (!le.empty()) add("le", le);
    out_ += "} ";
}

void MetricsWriter::Sample(std::string_view name, Labels labels, std::uint64_t value) {
    Head(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void MetricsWriter::Sample(std::string_view name, Labels labels, double value) {
    Head(name, labels);
    out_ += FormatFloat(value);
    out_ += '\n';
}

// counts holds one entry per bucket plus one above the top bound; running adds them up so each le
// line is cumulative. For example, counts of 2 and 3 in the first two buckets give le="0.0001" 2
// and le="0.00025" 5. The overflow entry is never added here: +Inf takes h.count, which Observe
// raises with every bucket, so it covers those too. Bounds and the sum are converted from
// microseconds to seconds by dividing by 1e6.
void MetricsWriter::Histogram(std::string_view name, Labels labels, const LatencyHistogram& h) {
    std::string bucket = std::string(name) + "_bucket";
    std::uint64_t running = 0;
    for (size_t i = 0; i < kLatencyBucketsUs.size(); ++i) {
        running += h.counts[i];
        Head(bucket, labels, FormatFloat(static_cast<double>(kLatencyBucketsUs[i]) / 1e6));
        out_ += std::to_string(running);
        out_ += '\n';
    }
    Head(bucket, labels, "+Inf");
    out_ += std::to_string(h.count);
    out_ += '\n';
    Sample(std::string(name) + "_sum", labels, static_cast<double>(h.sum_us) / 1e6);
    Sample(std::string(name) + "_count", labels, h.count);
}

namespace {

// The cancelled marker, -1, prints as "cancelled"; other statuses print as decimal integers.
std::string StatusLabel(std::int64_t status) {
    return status == kStatusCancelled ? "cancelled" : std::to_string(status);
}

}  // namespace

std::string RenderMetrics(const DaemonMetrics& m) {
    MetricsWriter w;
    using U = std::uint64_t;

    w.Family("tavod_service_state", "gauge",
             "Current state of each service (1 for the state it is in).");
    // For each service there is one sample per known state: 1 where the state text equals the
    // service's state, else 0. Two services and three states give six lines.
    for (const auto& s : m.services)
        for (auto st : m.states)
            w.Sample("tavod_service_state", {{"service", s.name}, {"state", st}}, U{st == s.state});

    // A table of pointers to ServiceStats members lets the three counter families share one loop.
    struct Counter {
        const char* name;
        const char* help;
        U ServiceStats::*field;
    };
    static const Counter kCounters[] = {
        {"tavod_service_starts_total", "Processes started for the service.", &ServiceStats::starts},
        {"tavod_service_exits_total", "Processes of the service that ended.", &ServiceStats::exits},
        {"tavod_service_crashes_total",
         "Processes that ended without being asked to (non-zero status or a signal).",
         &ServiceStats::crashes},
    };
    for (const auto& c : kCounters) {
        w.Family(c.name, "counter", c.help);
        for (const auto& s : m.services) w.Sample(c.name, {{"service", s.name}}, s.stats.*c.field);
    }

    w.Family(
        "tavod_requests_total", "counter",
        "Requests relayed to the service, by method and answer status (the answer's integer "
        "\"code\", "
        "else 200; 500 when the service stopped first, \"cancelled\" when the client left first).");
    for (const auto& s : m.services) {
        // This sorts a copy and leaves the snapshot as it is. Ordering by method index, then
        // status, makes the lines independent of the order in which Request first saw them; GET
        // 500 comes before PUT 200 because GET has index 0.
        auto rows = s.stats.requests;
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            return std::pair(a.method, a.status) < std::pair(b.method, b.status);
        });
        for (const auto& r : rows)
            w.Sample("tavod_requests_total",
                     {{"service", s.name},
                      {"method", kMethodNames[r.method]},
                      {"status", StatusLabel(r.status)}},
                     r.n);
    }

    w.Family("tavod_request_duration_seconds", "histogram",
             "Time from a request's hand-over to its answer.");
    for (const auto& s : m.services)
        w.Histogram("tavod_request_duration_seconds", {{"service", s.name}}, s.stats.latency);

    w.Family("tavod_open_requests", "gauge", "Requests waiting for the service's answer.");
    for (const auto& s : m.services)
        w.Sample("tavod_open_requests", {{"service", s.name}}, static_cast<U>(s.open_requests));
    w.Family("tavod_subscriptions", "gauge", "Open subscriptions to the service's events.");
    for (const auto& s : m.services)
        w.Sample("tavod_subscriptions", {{"service", s.name}}, static_cast<U>(s.subscriptions));
    w.Family("tavod_subscribers_ended_total", "counter",
             "Subscribers whose stream was ended for falling behind.");
    for (const auto& s : m.services)
        w.Sample("tavod_subscribers_ended_total", {{"service", s.name}}, s.stats.subscribers_ended);

    w.Family("tavod_connections", "gauge", "Open client connections per listener.");
    for (const auto& l : m.listeners)
        w.Sample("tavod_connections", {{"listener", l.name}}, static_cast<U>(l.connections));
    // Listener refusals are summed over all listeners into unlabelled or status-labelled totals,
    // while connections stay per listener.
    U handshakes = 0, r413 = 0, r431 = 0;
    for (const auto& l : m.listeners) {
        handshakes += l.handshakes_refused;
        r413 += l.refused_413;
        r431 += l.refused_431;
    }
    w.Family("tavod_tls_handshakes_refused_total", "counter",
             "TLS connections that did not complete their handshake (failed, timed out or over "
             "budget).");
    w.Sample("tavod_tls_handshakes_refused_total", {}, handshakes);
    w.Family("tavod_requests_refused_total", "counter",
             "Requests refused for their size, by status.");
    // Both statuses are written every time, even at zero.
    w.Sample("tavod_requests_refused_total", {{"status", "413"}}, r413);
    w.Sample("tavod_requests_refused_total", {{"status", "431"}}, r431);
    w.Family("tavod_monitors", "gauge", "Monitor streams attached.");
    w.Sample("tavod_monitors", {}, static_cast<U>(m.monitors));
    return w.Text();
}

}  // namespace tavod
