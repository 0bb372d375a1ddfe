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
    //
    // A receiver that is already waiting gets the value placed straight into
    // its slot and the send completes at once (the hand-over happened: there
    // is still no buffer); otherwise the sender waits for a receiver.
    bool Send(T value, const StopSignal* stop = nullptr,
              std::optional<Clock::time_point> deadline = std::nullopt) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            if (!receivers_.empty()) {
                Waiter* w = receivers_.front();
                receivers_.pop_front();
                *w->out = std::move(value);
                w->filled = true;
                w->cv.notify_one();
                return true;
            }
        }
        Offer offer;
        offer.value = &value;
        // Declared before the lock so that it is reset after the lock is released.
        StopSignal::Registration reg;
        if (stop) reg = stop->OnFire([this, &offer] { Wake(offer); });
        std::unique_lock lk(mu_);
        if (closed_ || offer.stopped) return false;
        if (!receivers_.empty()) {  // a receiver arrived meanwhile
            Waiter* w = receivers_.front();
            receivers_.pop_front();
            *w->out = std::move(value);
            w->filled = true;
            w->cv.notify_one();
            return true;
        }
        senders_.push_back(&offer);
        auto done = [&] { return offer.taken || closed_ || offer.stopped; };
        if (deadline)
            offer.cv.wait_until(lk, *deadline, done);
        else
            offer.cv.wait(lk, done);
        if (offer.taken) return true;
        std::erase(senders_, &offer);
        return false;
    }

    // Takes a value only if a sender is already waiting; never blocks.
    bool TryRecv(T& out) {
        std::lock_guard lk(mu_);
        return TakeSender(out);
    }

    std::optional<T> Recv(const StopSignal* stop = nullptr) {
        T out;
        return RecvInto(out, stop) == RecvStatus::kValue ? std::optional<T>(std::move(out))
                                                         : std::nullopt;
    }

    RecvStatus RecvInto(T& out, const StopSignal* stop = nullptr,
                        std::optional<Clock::time_point> deadline = std::nullopt) {
        {
            std::lock_guard lk(mu_);
            if (TakeSender(out)) return RecvStatus::kValue;
            if (closed_) return RecvStatus::kClosed;
        }
        Waiter w;
        w.out = &out;
        StopSignal::Registration reg;  // reset after the lock below is released
        if (stop)
            reg = stop->OnFire([this, &w] {
                std::lock_guard g(mu_);
                w.stopped = true;
                w.cv.notify_one();
            });
        std::unique_lock lk(mu_);
        if (TakeSender(out)) return RecvStatus::kValue;
        if (closed_) return RecvStatus::kClosed;
        if (w.stopped) return RecvStatus::kStopped;
        receivers_.push_back(&w);
        auto done = [&] { return w.filled || closed_ || w.stopped; };
        bool in_time = true;
        if (deadline)
            in_time = w.cv.wait_until(lk, *deadline, done);
        else
            w.cv.wait(lk, done);
        if (w.filled) return RecvStatus::kValue;
        std::erase(receivers_, &w);
        if (closed_) return RecvStatus::kClosed;
        if (w.stopped) return RecvStatus::kStopped;
        return in_time ? RecvStatus::kClosed : RecvStatus::kTimeout;
    }

    void Close() {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        for (Offer* o : senders_) o->cv.notify_one();
        for (Waiter* w : receivers_) w->cv.notify_one();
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
    struct Waiter {
        T* out = nullptr;
        bool filled = false;
        bool stopped = false;
        std::condition_variable cv;
    };

    // mu_ held.
    bool TakeSender(T& out) {
        if (senders_.empty()) return false;
        Offer* o = senders_.front();
        senders_.pop_front();
        out = std::move(*o->value);
        o->taken = true;
        o->cv.notify_one();
        return true;
    }

    void Wake(Offer& o) {
        std::lock_guard lk(mu_);
        o.stopped = true;
        o.cv.notify_one();
    }

    mutable std::mutex mu_;
    std::deque<Offer*> senders_;
    std::deque<Waiter*> receivers_;
    bool closed_ = false;
};

}  // namespace tavo::sync
