// monitor: the live view of the messages passing through the daemon's relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavo/command.h"

namespace tavo::cli {

class monitorCmd : public Command {
  public:
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override {
        return "Show the messages passing through the bus\n\n  tavo monitor [URI prefix]\n";
    }
};

// One monitor line (the daemon's JSON) as a readable line in local time:
//   HH:MM:SS.mmm  KIND       USER      METHOD     URI  [STATUS  LATENCY]
// none when the line is not a monitor record (an error answer, say).
std::optional<std::string> FormatMonitorLine(std::string_view json);

}  // namespace tavo::cli
