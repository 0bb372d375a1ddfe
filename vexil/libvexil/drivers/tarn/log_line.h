// Every writer of vexil's log file starts its lines with the same local
// "YYYY/MM/DD hh:mm:ss" stamp, then a blank and the values joined by blanks.
#pragma once

#include <ctime>
#include <string>

namespace vexil::tarn {

inline constexpr const char* kLogPath = "/var/log/harbela/vexil.log";

std::string LogTimestamp(std::time_t when);

// "open <path>: <reason>", the way an open failure is reported in the log.
std::string OpenErrorText(const std::string& path, int err);

}  // namespace vexil::tarn
