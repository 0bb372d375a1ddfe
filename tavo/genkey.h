// genkey: asks the daemon to make a key pair for a user.
#pragma once

#include "tavo/command.h"

namespace tavo::cli {

class genkeyCmd : public Command {
  public:
    void flags(FlagSet& fs) override;
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override {
        return "Generate user key pair\n\ntavo genkey [-f] {username}\n";
    }

  private:
    bool force_ = false;
};

}  // namespace tavo::cli
