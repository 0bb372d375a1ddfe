/*
 * Declares the version command and kVersion, the version string it prints.
 */
#pragma once

#include "tavo/command.h"

namespace tavo::cli {

inline constexpr std::string_view kVersion = "0.1";

class versionCmd : public Command {
  public:
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override { return "Prints the version number\n"; }
};

}  // namespace tavo::cli
