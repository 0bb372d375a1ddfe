#include "middleware/sync/stop_signal.h"

namespace tavo::sync {

// Callbacks run under mu_, so a Registration being reset waits for a running
// callback to finish and can never free what the callback touches. The price:
// a callback must not call back into this signal, and nobody may reset a
// registration while holding a lock that a callback takes (the channel resets
// its registrations after releasing its own lock).
void StopSignal::Registration::Reset() {
    if (!owner_) return;
    std::lock_guard lk(owner_->mu_);
    if (!owner_->fired_) owner_->callbacks_.erase(it_);
    owner_ = nullptr;
}

void StopSignal::Fire() {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    cv_.notify_all();
    for (auto& cb : callbacks_) cb();
    callbacks_.clear();
}

bool StopSignal::Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return fired_; });
}

void StopSignal::Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
}

StopSignal::Registration StopSignal::OnFire(Callback cb) const {
    Registration r;
    {
        std::lock_guard lk(mu_);
        if (!fired_) {
            callbacks_.push_back(std::move(cb));
            r.owner_ = this;
            r.it_ = std::prev(callbacks_.end());
            return r;
        }
    }
    cb();
    return r;
}

}  // namespace tavo::sync
