// The line form shared by every writer of vexil's log file:
// "YYYY/MM/DD hh:mm:ss " (local time), the values joined by blanks, "\n".
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vexil::tarn {

inline constexpr const char* kLogPath = "/var/log/harbela/vexil.log";

std::string LogTimestamp(std::time_t when);
std::string FormatLogLine(std::time_t when, std::initializer_list<std::string_view> values);

// "open <path>: <reason>", the way an open failure is reported in the log.
std::string OpenErrorText(const std::string& path, int err);

}  // namespace vexil::tarn
