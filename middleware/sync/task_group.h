// A group of tasks with a kill reason.
//
// The reason starts "alive". A task that ends with an error kills the group with
// that error; the last task to end kills it with its own result. A kill sets the
// reason while the group is alive or while its reason is "no error"; an earlier
// error is never overwritten. Wait returns the reason once every task has ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/sync/stop_signal.h"

namespace tavo::sync {

class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    void Go(std::function<Status()> task);
    // Kill with an error (`std::nullopt` kills with "no error").
    void Kill(std::optional<Error> reason);
    bool Alive() const;
    // Fires when the group is killed.
    const StopSignal& Dying() const { return dying_; }
    // Waits for every task; returns the reason (no error: std::nullopt).
    std::optional<Error> Wait();

  private:
    void Finished(const Status& result);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool killed_ = false;
    std::optional<Error> reason_;
    int running_ = 0;
    std::vector<std::thread> threads_;
    StopSignal dying_;
};

}  // namespace tavo::sync
