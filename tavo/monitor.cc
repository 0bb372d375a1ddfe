/*
 * Turns the daemon's monitor records, one JSON line each, into aligned readable lines, and runs
 * the monitor command that streams them. monitorCmd::run subscribes to "monitor", with a URI
 * prefix when one is given, and reads lines until an empty one or the end of the stream. Under the
 * indent-json format, each line that FormatMonitorLine accepts is written in readable form, and
 * every other line goes through printOutput. FormatMonitorLine needs an object with a non-empty
 * "kind" and a parsable "time". LocalClock turns that UTC stamp into local wall time with
 * milliseconds, and Latency picks ms or s.
 */
#include "tavo/monitor.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "middleware/shared/json.h"
#include "middleware/shared/strfmt.h"
#include "tavo/get.h"

namespace tavo::cli {

namespace {

// "2026-12-15T13:11:08.123456Z" as local "13:11:08.123".
std::optional<std::string> LocalClock(const std::string& rfc3339) {
    tm t{};
    int consumed = 0;
    // %n stores how many characters the date and time used, so the fraction can be read after
    // them. Fewer than six fields means no usable timestamp. The zone letter is not checked, and
    // the time is always taken as UTC.
    if (sscanf(rfc3339.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
               &t.tm_hour, &t.tm_min, &t.tm_sec, &consumed) != 6)
        return std::nullopt;
    std::string millis = "000";
    const char* rest = rfc3339.c_str() + consumed;
    // Up to three fraction digits are copied and the rest are truncated. ".123456" gives 123, ".9"
    // gives 900 because the other places stay '0', and no fraction gives 000.
    if (*rest == '.')
        for (int i = 0; i < 3 && rest[i + 1] >= '0' && rest[i + 1] <= '9'; ++i)
            millis[i] = rest[i + 1];
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, and localtime_r
    // then converts them to the zone set by TZ.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    time_t secs = timegm(&t);
    tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return std::string(buf) + "." + millis;
}

// "0.84ms" below a second, "2.50s" from there on.
std::string Latency(std::int64_t us) {
    char buf[48];
    // 840 µs prints as 0.84ms, and 2,500,000 µs prints as 2.50s.
    if (us < 1'000'000)
        snprintf(buf, sizeof buf, "%.2fms", static_cast<double>(us) / 1e3);
    else
        snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(us) / 1e6);
    return buf;
}

}  // namespace

std::optional<std::string> FormatMonitorLine(std::string_view json) {
    auto doc = ParseJSON(json);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A missing key or a non-string value reads as an empty string, so callers test emptiness
    // rather than presence.
    auto text = [&](const char* key) -> std::string {
        auto it = doc->find(key);
        return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string kind = text("kind");
    auto clock = LocalClock(text("time"));
    if (kind.empty() || !clock) return std::nullopt;
    std::string user = text("user");
    std::string method = text("method");
    // Kind, user and method are padded to 9, 8 and 9 columns. An empty user or method shows as
    // "-", while the URI is printed as found, even if empty.
    std::string line = Sprintf("%s  %-9s  %-8s  %-9s  %s", *clock, kind, user.empty() ? "-" : user,
                               method.empty() ? "-" : method, text("uri"));
    auto status = doc->find("status");
    // Latency is appended only after an integer status, so a record with latency_us but no status
    // shows neither.
    if (status != doc->end() && status->is_number_integer()) {
        line += Sprintf("  %d", status->get<std::int64_t>());
        auto latency = doc->find("latency_us");
        if (latency != doc->end() && latency->is_number_integer())
            line += "  " + Latency(latency->get<std::int64_t>());
    }
    line += '\n';
    return line;
}

Status monitorCmd::run(const std::vector<std::string>& args) {
    if (args.size() > 1) return Fail(errWrongArgs());
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    // A monitor watches until it is interrupted: only an explicit TAVO_TIMEOUT limits it.
    if (const char* t = std::getenv("TAVO_TIMEOUT"); !t || !*t)
        c->http.timeout = std::chrono::seconds(0);
    std::optional<Jmap> body;
    if (!args.empty()) body = Jmap{{"prefix", args[0]}};
    auto q = c->Subscribe("monitor", body);
    if (!q) return exchangeFailed(q.error());
    // Only the indent-json format reformats records; any other format prints each raw line.
    const bool readable = OutputFormat() == "indent-json";
    // As for subscribe: an empty line (the end of an error answer) or the end
    // of the stream ends the command. Every line is written at once.
    while (auto line = (*q)->Recv()) {
        if (line->empty()) break;
        if (readable) {
            // Lines that are not monitor records, such as an error answer, fall through to
            // printOutput unchanged.
            if (auto shown = FormatMonitorLine(*line)) {
                WriteOut(*shown);
                continue;
            }
        }
        printOutput(*line);
    }
    return {};
}

}  // namespace tavo::cli
