/*
 * Checks FormatMonitorLine against daemon records and against lines that are not records, with TZ
 * forced to UTC so the expected clock equals the record's own time. The cases cover millisecond
 * and second latency, an empty user shown as "-", a stamp without a fraction shown as .000, and
 * the rejection of an error answer, an unparsable time, non-JSON and a non-object.
 */
#include "tavo/monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace tavo::cli {
namespace {

TEST(MonitorLine, ReadableForm) {
    // The clock is shown in local time; the table is written for UTC.
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ before FormatMonitorLine calls localtime_r.
    tzset();
    struct Case {
        std::string json;
        // nullopt means the line is not a monitor record and would be printed raw.
        std::optional<std::string> line;
    } cases[] = {
        {R"({"bytes":80,"id":7,"kind":"request","method":"POST","service":"echo","time":"2026-12-15T13:11:08.123456Z","uri":"echo/x","user":"admin"})",
         "13:11:08.123  request    admin     POST       echo/x\n"},
        {R"({"bytes":60,"id":7,"kind":"answer","latency_us":840,"method":"POST","service":"echo","status":200,"time":"2026-12-15T13:11:08.124000Z","uri":"echo/x","user":"admin"})",
         "13:11:08.124  answer     admin     POST       echo/x  200  0.84ms\n"},
        {R"({"id":9,"kind":"answer","latency_us":2500000,"method":"GET","service":"echo","status":500,"time":"2026-12-15T23:59:59.999999Z","uri":"echo/y","user":"operator"})",
         "23:59:59.999  answer     operator  GET        echo/y  500  2.50s\n"},
        {R"({"bytes":70,"id":0,"kind":"event","method":"UPDATE","service":"w","time":"2026-12-15T00:00:00.000001Z","uri":"w/now","user":""})",
         "00:00:00.000  event      -         UPDATE     w/now\n"},
        {R"({"id":3,"kind":"release","method":"SUBSCRIBE","service":"w","time":"2026-12-15T00:00:01Z","uri":"w/","user":"admin"})",
         "00:00:01.000  release    admin     SUBSCRIBE  w/\n"},
        // Not monitor records: printed as any other answer.
        {R"({"code":403,"errorCode":0,"errorMsg":"not authorized"})", std::nullopt},
        {R"({"kind":"request","time":"yesterday"})", std::nullopt},
        {"not json", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatMonitorLine(c.json), c.line) << c.json;
    // Removing TZ and calling tzset again restores the default zone for later tests.
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace tavo::cli
