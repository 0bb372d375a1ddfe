// help and version: the two commands that need no daemon.
#pragma once

#include "tavo/command.h"

namespace tavo::cli {

class helpCmd : public Command {
  public:
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override { return "Presents details on how to use.\n"; }
};

}  // namespace tavo::cli
