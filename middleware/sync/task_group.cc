/*
 * Runs each task on its own thread and folds the results into one kill reason. Go counts a task as
 * running before starting it, and Finished turns each result into a Kill and wakes waiters. Wait
 * blocks until the count is zero, joins the threads and returns the reason. Kill fires the Dying
 * signal outside the lock, and only on the first kill.
 */
#include "middleware/sync/task_group.h"

#include "middleware/shared/thread.h"

namespace tavo::sync {

TaskGroup::~TaskGroup() {
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
}

void TaskGroup::Go(std::function<Status()> task) {
    std::unique_lock lk(mu_);
    ++running_;
    // The new thread's Finished takes mu_, so it cannot lower running_ until Go has stored the
    // thread and released the lock.
    auto t = StartJoinable([this, task = std::move(task)] { Finished(task()); });
    if (t) {
        threads_.push_back(std::move(*t));
        return;
    }
    lk.unlock();
    // No thread for it: the task ends at once with that error, which kills the group.
    Finished(Fail(t.error()));
}

void TaskGroup::Kill(std::optional<Error> reason) {
    bool fire = false;
    {
        std::lock_guard lk(mu_);
        // After the first kill, only a group killed with no error can still change, and only to an
        // error; a second nullopt leaves it as it is.
        if (!killed_ || !reason_) {
            if (!killed_ || reason) reason_ = std::move(reason);
            fire = !killed_;
            killed_ = true;
        }
    }
    if (fire) dying_.Fire();
}

bool TaskGroup::Alive() const {
    std::lock_guard lk(mu_);
    return !killed_;
}

void TaskGroup::Finished(const Status& result) {
    bool last;
    {
        std::lock_guard lk(mu_);
        last = --running_ == 0;
    }
    // An error from any task kills the group; a clean result kills only when it is the last one,
    // and then with no error, which leaves an earlier reason in place.
    if (!result)
        Kill(result.error());
    else if (last)
        Kill(std::nullopt);
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

std::optional<Error> TaskGroup::Wait() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return running_ == 0; });
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    std::lock_guard lk(mu_);
    return reason_;
}

}  // namespace tavo::sync
