// An unbuffered channel with close: a hand-over completes only when a receiver
// takes the value. Send and Recv can also give up when a stop signal fires or a
// deadline passes, which is how a routine waits for "a line or its stop,
// whichever comes first".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "middleware/sync/stop_signal.h"

namespace tavo::sync {

enum class RecvStatus { kValue, kClosed, kStopped, kTimeout };

template <class T>
class Channel {
public:
    using Clock = std::chrono::steady_clock;

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // True when a receiver took the value; false when the channel was or became
    // closed, the stop signal fired or the deadline passed before that.
    bool Send(T value, const StopSignal* stop = nullptr,
              std::optional<Clock::time_point> deadline = std::nullopt) {
        Offer offer;
        offer.value = &value;
        // Declared before the lock so that it is reset after the lock is released.
        StopSignal::Registration reg;
        if (stop) reg = stop->OnFire([this, &offer] { Wake(offer); });
        std::unique_lock lk(mu_);
        if (closed_ || offer.stopped) return false;
        senders_.push_back(&offer);
        if (receivers_waiting_ > 0) recv_cv_.notify_one();
        auto done = [&] { return offer.taken || closed_ || offer.stopped; };
        if (deadline)
            offer.cv.wait_until(lk, *deadline, done);
        else
            offer.cv.wait(lk, done);
        if (offer.taken) return true;
        std::erase(senders_, &offer);
        return false;
    }

    std::optional<T> Recv(const StopSignal* stop = nullptr) {
        T out;
        return RecvInto(out, stop) == RecvStatus::kValue ? std::optional<T>(std::move(out)) : std::nullopt;
    }

    RecvStatus RecvInto(T& out, const StopSignal* stop = nullptr,
                        std::optional<Clock::time_point> deadline = std::nullopt) {
        bool stopped = false;
        StopSignal::Registration reg;  // reset after the lock below is released
        if (stop)
            reg = stop->OnFire([this, &stopped] {
                std::lock_guard g(mu_);
                stopped = true;
                recv_cv_.notify_all();
            });
        std::unique_lock lk(mu_);
        for (;;) {
            if (!senders_.empty()) {
                Offer* o = senders_.front();
                senders_.pop_front();
                out = std::move(*o->value);
                o->taken = true;
                o->cv.notify_one();
                return RecvStatus::kValue;
            }
            if (closed_) return RecvStatus::kClosed;
            if (stopped) return RecvStatus::kStopped;
            ++receivers_waiting_;
            bool timed_out = false;
            if (deadline)
                timed_out = recv_cv_.wait_until(lk, *deadline) == std::cv_status::timeout;
            else
                recv_cv_.wait(lk);
            --receivers_waiting_;
            if (timed_out && senders_.empty() && !closed_ && !stopped) return RecvStatus::kTimeout;
        }
    }

    void Close() {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        for (Offer* o : senders_) o->cv.notify_one();
        recv_cv_.notify_all();
    }

    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    struct Offer {
        T* value = nullptr;
        bool taken = false;
        bool stopped = false;
        std::condition_variable cv;
    };

    void Wake(Offer& o) {
        std::lock_guard lk(mu_);
        o.stopped = true;
        o.cv.notify_one();
    }

    mutable std::mutex mu_;
    std::condition_variable recv_cv_;
    std::deque<Offer*> senders_;
    int receivers_waiting_ = 0;
    bool closed_ = false;
};

}  // namespace tavo::sync
