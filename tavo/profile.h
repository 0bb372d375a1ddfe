// profile: reads, sets and deletes keys of the caller's profile on the daemon.
#pragma once

#include "tavo/command.h"

namespace tavo::cli {

class profileCmd : public Command {
  public:
    void flags(FlagSet& fs) override;
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override {
        return "Profile\n\ntavo profile [-r] {key}       Get key(s)\ntavo profile {key} {value}    "
               "Add or modify "
               "the key\ntavo profile -d {key}         Delete the key\n";
    }

  private:
    bool delete_ = false;
    bool recursive_ = false;
};

}  // namespace tavo::cli
