// Reader of a service's configuration file.
//
// The syntax is that of git's configuration files, reduced to what service files
// need:
//   [Service]                 section names in any case; nothing else on the line
//   Name = weather            blanks around "=" and at the ends are dropped
//   ExecStart = "a \"b\""     double quotes may enclose any part of a value;
//                             \" \\ \n \t \b are escapes in and out of quotes
//   Enable                    a boolean key alone means true
//   ; or # starts a comment at a line's start or after a value, outside quotes;
//   a backslash at the end of a line joins the next line to the value.
// Booleans are true/yes/on/1 and false/no/off/0 in any case; an empty value is
// false. Duration is a decimal whole number with an optional sign (no k/m/g
// multipliers: a service's idle time in seconds is never that large).
//
// Anything else makes the whole file invalid: an unknown section (git's
// [section "subsection"] form included) or key, a key before any section, a
// value that does not fit its key, or a syntax error. The error names the line.
// A key given twice keeps its last value; missing keys keep empty values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"

namespace tavod {

struct ServiceConfig {
    std::string Name;       // [Service] Name
    std::string ExecStart;  // [Service] ExecStart, split into words like a shell
    bool Enable = false;    // [Service] Enable
    int64_t Duration = 0;   // [Tavo] Duration, idle seconds before a stop
};

// Errors read "line 3: unknown key \"Foo\" in section \"Service\"".
tavo::Result<ServiceConfig> ParseServiceConfig(std::string_view text);
// Errors read "<path>: <cause>".
tavo::Result<ServiceConfig> ReadServiceConfig(const std::string& path);

}  // namespace tavod
