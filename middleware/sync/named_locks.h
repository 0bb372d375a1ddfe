// One mutex per name, alive while someone holds or waits for it: work on one
// name runs one at a time while other names never wait (a user's profile, a
// user's key pair).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavo::sync {

class NamedLocks {
  public:
    std::shared_ptr<std::mutex> Get(const std::string& name) {
        std::lock_guard g(mu_);
        if (locks_.size() > 32) {
            for (auto it = locks_.begin(); it != locks_.end();)
                it = it->second.expired() ? locks_.erase(it) : std::next(it);
        }
        auto& weak = locks_[name];
        auto strong = weak.lock();
        if (!strong) {
            strong = std::make_shared<std::mutex>();
            weak = strong;
        }
        return strong;
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace tavo::sync
