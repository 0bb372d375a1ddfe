// A one-shot stop signal (what a cancelled context is elsewhere): fired once,
// observed by any number of waiters. Blocking operations of the kit take an
// optional stop signal and return early when it fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tavo::sync {

class StopSignal {
  public:
    using Callback = std::function<void()>;

    // Keeps a callback registered for as long as it lives.
    class Registration {
      public:
        Registration() = default;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        Registration(Registration&& o) noexcept : owner_(o.owner_), it_(o.it_) {
            o.owner_ = nullptr;
        }
        Registration& operator=(Registration&& o) noexcept {
            if (this != &o) {
                Reset();
                owner_ = o.owner_;
                it_ = o.it_;
                o.owner_ = nullptr;
            }
            return *this;
        }
        ~Registration() { Reset(); }
        void Reset();

      private:
        friend class StopSignal;
        const StopSignal* owner_ = nullptr;
        std::list<Callback>::iterator it_;
    };

    void Fire();
    bool Fired() const;
    // Waits until fired or the time passes; true when fired.
    bool WaitFor(std::chrono::nanoseconds d) const;
    void Wait() const;
    // Runs `cb` once when the signal fires (at once, in this thread, if it
    // already has, in which case the registration is empty).
    Registration OnFire(Callback cb) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
    mutable std::list<Callback> callbacks_;
};

}  // namespace tavo::sync
