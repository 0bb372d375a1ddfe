// Counts running routines; Wait returns when the count is back to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavo::sync {

class WaitGroup {
  public:
    void Add(int n = 1) {
        std::lock_guard lk(mu_);
        count_ += n;
        if (count_ <= 0) cv_.notify_all();
    }
    void Done() { Add(-1); }
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ <= 0; });
    }
    // True when the count reached zero within the time.
    bool WaitFor(std::chrono::nanoseconds d) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
    }
    int Count() {
        std::lock_guard lk(mu_);
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace tavo::sync
