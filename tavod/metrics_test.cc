/*
 * Tests the Prometheus text exposition helpers by comparing exact strings: escaping of label
 * values and help text, float formatting, which latency bucket an observation lands in, the
 * method-to-index mapping, and a daemon's whole rendered metrics text. Any change to spacing,
 * ordering or number formatting therefore fails here, so a new metric or label means updating the
 * expected text. The last test also renders twice, with the request counts fed in opposite orders,
 * to pin down that the output order does not depend on the order they were counted in.
 */
#include "tavod/metrics.h"

#include <gtest/gtest.h>

namespace tavod {
namespace {

// Label values escape backslash, double quote and newline, while help text escapes only backslash
// and newline, so a quote passes through unchanged. The mixed case shows both: backslash, quote
// and newline become \\\"\n as a label but \\"\n as help.
TEST(Metrics, Escaping) {
    struct Case {
        std::string in, label, help;
    } cases[] = {
        {"echo", "echo", "echo"},
        {R"(a\b)", R"(a\\b)", R"(a\\b)"},
        {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
        {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
        {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
        {"", "", ""},
    };
    // Each input goes through both escapers, and streaming c.in names the failing case in the
    // message.
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
        EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
    }
}

// FormatFloat prints plain decimals down to 1.5e-6 ("0.0000015") but exponent form for 1e-7
// ("1e-07"). 20.00065 is the histogram sum that the next test expects in seconds.
TEST(Metrics, FloatsAndBucketsAndMethods) {
    struct F {
        double d;
        const char* text;
    } floats[] = {{0.0001, "0.0001"},    {0.00025, "0.00025"}, {1, "1"},
                  {2.5, "2.5"},          {10, "10"},           {0, "0"},
                  {1.5e-6, "0.0000015"}, {1e-7, "1e-07"},      {20.00065, "20.00065"}};
    for (const auto& f : floats) EXPECT_EQ(FormatFloat(f.d), f.text);

    // Microseconds map to a bucket index, and a bound belongs to its own bucket. 100 µs is bucket
    // 0 (le 0.0001) and 101 is bucket 1. 1,000 µs is bucket 3 (the fourth bound, 0.001).
    // 10,000,000 µs is bucket 15 (le 10), and one microsecond more is bucket 16, the +Inf bucket.
    // A negative value lands in bucket 0.
    struct B {
        std::int64_t us;
        size_t bucket;
    } buckets[] = {{-5, 0},    {0, 0},     {100, 0},         {101, 1},
                   {1'000, 3}, {1'001, 4}, {10'000'000, 15}, {10'000'001, 16}};
    for (const auto& b : buckets) {
        // A fresh histogram per case, so exactly one count exists and it must sit at the expected
        // index.
        LatencyHistogram h;
        h.Observe(b.us);
        EXPECT_EQ(h.counts[b.bucket], 1u) << b.us;
        EXPECT_EQ(h.count, 1u);
    }

    // Matching is by exact text, and index 4 is shared: PATCH, the lowercase "get" and the empty
    // method all map to it.
    struct M {
        const char* method;
        std::uint8_t index;
    } methods[] = {{"GET", 0},   {"PUT", 1}, {"POST", 2}, {"DELETE", 3},
                   {"PATCH", 4}, {"get", 4}, {"", 4}};
    for (const auto& m : methods) EXPECT_EQ(MethodIndex(m.method), m.index) << m.method;
}

// Four observations fall in buckets 0 (50 µs), 2 (300 µs twice) and 16 (20 s, past the last finite
// bound). The rendered bucket lines are cumulative: 1, 1, then 3 from le 0.0005 on, and 4 at +Inf.
// The sum is 20,000,650 µs, printed as 20.00065 seconds.
TEST(Metrics, HistogramLines) {
    LatencyHistogram h;
    for (std::int64_t us : {50, 300, 300, 20'000'000}) h.Observe(us);
    MetricsWriter w;
    // The le label is appended after the caller's labels, and the quote in the service value is
    // escaped in every line. Histogram writes only the _bucket, _sum and _count lines, with no
    // HELP or TYPE lines.
    w.Histogram("t", {{"service", "a\"b"}}, h);
    EXPECT_EQ(w.Text(),
              "t_bucket{service=\"a\\\"b\",le=\"0.0001\"} 1\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.00025\"} 1\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.0005\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.001\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.0025\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.005\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.01\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.025\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.05\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.1\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.25\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"0.5\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"1\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"2.5\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"5\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"10\"} 3\n"
              "t_bucket{service=\"a\\\"b\",le=\"+Inf\"} 4\n"
              "t_sum{service=\"a\\\"b\"} 20.00065\n"
              "t_count{service=\"a\\\"b\"} 4\n");
}

// The whole exposition of one service and one listener, line by line; the
// request rows come out in the same order whatever order they were counted in.
TEST(Metrics, RenderedTextIsStable) {
    // Runs once in counting order and once reversed, and both must render the same text. The rows
    // come out grouped by method index (GET before POST), and within a method the cancelled status
    // comes before 200 and 404.
    for (bool reversed : {false, true}) {
        DaemonMetrics m;
        // Every listed state gets a row for each service, with 1 only for the state the service is
        // in.
        m.states = {"stopped", "running"};
        ServiceMetrics s;
        s.name = "echo";
        s.state = "running";
        s.stats.starts = 2;
        s.stats.exits = 1;
        s.stats.crashes = 1;
        s.stats.subscribers_ended = 3;
        // Pairs of method index and status. The two POST 200 entries combine into one row with
        // count 2.
        std::vector<std::pair<std::uint8_t, std::int64_t>> counted = {
            {MethodIndex("POST"), 200},
            {MethodIndex("GET"), 404},
            {MethodIndex("GET"), 200},
            {MethodIndex("POST"), 200},
            {MethodIndex("GET"), kStatusCancelled}};
        if (reversed) std::reverse(counted.begin(), counted.end());
        for (auto [method, status] : counted) s.stats.Request(method, status);
        // A single 1,000 µs observation falls in bucket 3 (le 0.001). So the three lower bucket
        // rows read 0, every row from 0.001 up reads 1, and the sum is 0.001.
        s.stats.latency.Observe(1'000);
        s.open_requests = 4;
        s.subscriptions = 5;
        m.services.push_back(s);
        // Judging by the expected text, each listener's fields appear as connections, TLS
        // handshakes refused, 413 refusals and 431 refusals. Only connections are labelled per
        // listener; the others render as totals over listeners (0+6, 1+0, 2+0).
        m.listeners.push_back({"unix", 7, 0, 1, 2});
        m.listeners.push_back({"tls", 1, 6, 0, 0});
        m.monitors = 1;
        std::string text = RenderMetrics(m);
        // The bucket rows are built separately because only their le value and count vary.
        std::string buckets;
        for (const char* le : {"0.0001", "0.00025", "0.0005"})
            buckets += std::string("tavod_request_duration_seconds_bucket{service=\"echo\",le=\"") +
                       le + "\"} 0\n";
        for (const char* le : {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                               "0.5", "1", "2.5", "5", "10", "+Inf"})
            buckets += std::string("tavod_request_duration_seconds_bucket{service=\"echo\",le=\"") +
                       le + "\"} 1\n";
        // The families appear in a fixed order, each with its HELP and TYPE lines before its rows.
        // Gauges and counters with no per-service meaning (monitors, refusals) carry no service
        // label.
        EXPECT_EQ(
            text,
            "# HELP tavod_service_state Current state of each service (1 for the state it is in).\n"
            "# TYPE tavod_service_state gauge\n"
            "tavod_service_state{service=\"echo\",state=\"stopped\"} 0\n"
            "tavod_service_state{service=\"echo\",state=\"running\"} 1\n"
            "# HELP tavod_service_starts_total Processes started for the service.\n"
            "# TYPE tavod_service_starts_total counter\n"
            "tavod_service_starts_total{service=\"echo\"} 2\n"
            "# HELP tavod_service_exits_total Processes of the service that ended.\n"
            "# TYPE tavod_service_exits_total counter\n"
            "tavod_service_exits_total{service=\"echo\"} 1\n"
            "# HELP tavod_service_crashes_total Processes that ended without being asked to "
            "(non-zero "
            "status or a signal).\n"
            "# TYPE tavod_service_crashes_total counter\n"
            "tavod_service_crashes_total{service=\"echo\"} 1\n"
            "# HELP tavod_requests_total Requests relayed to the service, by method and answer "
            "status (the "
            "answer's integer \"code\", else 200; 500 when the service stopped first, "
            "\"cancelled\" when the "
            "client left first).\n"
            "# TYPE tavod_requests_total counter\n"
            "tavod_requests_total{service=\"echo\",method=\"GET\",status=\"cancelled\"} 1\n"
            "tavod_requests_total{service=\"echo\",method=\"GET\",status=\"200\"} 1\n"
            "tavod_requests_total{service=\"echo\",method=\"GET\",status=\"404\"} 1\n"
            "tavod_requests_total{service=\"echo\",method=\"POST\",status=\"200\"} 2\n"
            "# HELP tavod_request_duration_seconds Time from a request's hand-over to its answer.\n"
            "# TYPE tavod_request_duration_seconds histogram\n" +
                buckets +
                "tavod_request_duration_seconds_sum{service=\"echo\"} 0.001\n"
                "tavod_request_duration_seconds_count{service=\"echo\"} 1\n"
                "# HELP tavod_open_requests Requests waiting for the service's answer.\n"
                "# TYPE tavod_open_requests gauge\n"
                "tavod_open_requests{service=\"echo\"} 4\n"
                "# HELP tavod_subscriptions Open subscriptions to the service's events.\n"
                "# TYPE tavod_subscriptions gauge\n"
                "tavod_subscriptions{service=\"echo\"} 5\n"
                "# HELP tavod_subscribers_ended_total Subscribers whose stream was ended for "
                "falling behind.\n"
                "# TYPE tavod_subscribers_ended_total counter\n"
                "tavod_subscribers_ended_total{service=\"echo\"} 3\n"
                "# HELP tavod_connections Open client connections per listener.\n"
                "# TYPE tavod_connections gauge\n"
                "tavod_connections{listener=\"unix\"} 7\n"
                "tavod_connections{listener=\"tls\"} 1\n"
                "# HELP tavod_tls_handshakes_refused_total TLS connections that did not complete "
                "their "
                "handshake (failed, timed out or over budget).\n"
                "# TYPE tavod_tls_handshakes_refused_total counter\n"
                "tavod_tls_handshakes_refused_total 6\n"
                "# HELP tavod_requests_refused_total Requests refused for their size, by status.\n"
                "# TYPE tavod_requests_refused_total counter\n"
                "tavod_requests_refused_total{status=\"413\"} 1\n"
                "tavod_requests_refused_total{status=\"431\"} 2\n"
                "# HELP tavod_monitors Monitor streams attached.\n"
                "# TYPE tavod_monitors gauge\n"
                "tavod_monitors 1\n")
            << (reversed ? "reversed" : "in order");
    }
}

}  // namespace
}  // namespace tavod
