// service: lists, reloads and stops the daemon's services.
#pragma once

#include <optional>

#include "middleware/shared/json.h"
#include "tavo/command.h"

namespace tavo::cli {

class serviceCmd : public Command {
  public:
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override {
        return "service management\n\n  tavo service list\n  tavo service reload\n  tavo service "
               "stop [URI]\n";
    }

    Status list(const std::optional<std::string>& name);
    Status stop(const std::string& name);
    Status reload();
};

// The table of a services answer (code 200: result maps names to {"state",
// "config": {"exec"}}); any other code gives the table without rows.
std::string ServiceTable(std::int64_t code, const Json& result,
                         const std::optional<std::string>& name);

}  // namespace tavo::cli
