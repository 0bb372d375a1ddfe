/*
 * Formats the stamp that opens each log line and the text logged when a file cannot be opened.
 */
#include "log_line.h"

#include <cctype>
#include <cstring>

namespace vexil::tarn {

std::string LogTimestamp(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// The reason gets a lowercase first letter, e.g. ENOENT gives "open /x/y.log: no such file or
// directory".
std::string OpenErrorText(const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "open " + path + ": " + reason;
}

}  // namespace vexil::tarn
