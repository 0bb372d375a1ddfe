// A service: a child program the daemon starts on demand and talks to over two
// pipes, one JSON line per message (descriptor 3 carries requests to it,
// descriptor 4 its answers and events back).
//
// Each start makes a new run with its own routines: a writing routine (request
// queue -> request pipe), a reading routine (reply pipe -> routing step), an
// idle-timer routine when the service has a duration, and a process-waiting
// routine. Runs are numbered; a stop asked for by an old run's idle timer or
// process watcher names that run and leaves a newer one alone.
//
// The relay (Push/Pull/Subscribe/GetCloseFunction, the routing step and
// publish) connects client requests to answers by id and events to
// subscriptions by URI prefix. Every queue is unbuffered; no hand-over happens
// under a lock. Lock order: stateLock before dataLock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "middleware/shared/error.h"
#include "middleware/sync/channel.h"
#include "middleware/sync/stop_signal.h"
#include "middleware/sync/wait_group.h"
#include "tavod/message.h"
#include "tavod/response.h"
#include "tavod/service_config.h"

namespace tavod {

enum ServiceState : int { kStopped = 0, kStarting = 1, kStartedError = 2, kRunning = 3, kStopping = 4 };
std::string_view StateText(int state);

// The idle timer's tick (one second in the product; tests shorten it).
void SetServiceTickForTest(std::chrono::milliseconds tick);

class Service;

// One run of a service, from a successful start to its stop.
struct Run {
    std::uint64_t generation = 0;
    pid_t pid = 0;
    int read_fd = -1;      // reply pipe, owned by the reading routine
    int write_fd = -1;     // request pipe, owned by the writing routine
    int wake_fd = -1;      // tells the reading routine to leave (eventfd)
    int log_write_fd = -1; // debug-mode log pipe's write end, closed by the stop
    std::shared_ptr<tavo::sync::Channel<bool>> write_finished;
    tavo::sync::StopSignal stop;
    tavo::sync::WaitGroup wg;  // writing, reading and duration routines
    std::mutex proc_mu;
    std::condition_variable proc_cv;
    bool exited = false;       // the process has ended (not yet reaped while signals may be sent)
};

class Service : public std::enable_shared_from_this<Service> {
public:
    explicit Service(ServiceConfig config);
    ~Service();

    const std::string& Name() const { return name_; }
    int State() const { return state_.load(); }
    std::string StateStr() const { return std::string(StateText(state_.load())); }
    std::string ExecStart() const { return exec_start_; }
    std::int64_t Duration() const { return duration_.load(); }
    bool Enable() const { return enable_; }
    pid_t Pid() const;
    int ConnectionCount();

    tavo::Status Start();
    // Always succeeds; waits for the whole stop sequence.
    tavo::Status Stop();
    // Stops only if run `generation` is still the current one (0: any run);
    // this is how an old run's idle timer or process watcher asks.
    tavo::Status StopRun(std::uint64_t generation);
    // The number of the current (or last) run; 0 before the first start.
    std::uint64_t Generation() const;

    // ---- relay
    tavo::Status Push(std::uint64_t id, const Message& m);
    std::shared_ptr<Queue> Pull(std::uint64_t id);
    tavo::Result<std::shared_ptr<Queue>> Subscribe(std::uint64_t id, const Message& m);
    ReleaseAction GetCloseFunction(std::uint64_t id);
    // The routing step: the reading routine hands every decoded line here.
    void Route(const Message& m, std::string raw);
    void publish(const Message& m);

private:
    struct Subscription {
        std::string uri;
        std::shared_ptr<Queue> queue;
    };

    void StopAsync(std::uint64_t generation);
    void WritingRoutine(std::shared_ptr<Run> run);
    void ReadingRoutine(std::shared_ptr<Run> run);
    void DurationRoutine(std::shared_ptr<Run> run);
    void WaitingRoutine(std::shared_ptr<Run> run);
    void ReleaseLocked(std::uint64_t id);  // dataLock held (write side)
    void StartFailed(const tavo::Error& e);

    const std::string name_;
    const std::string exec_start_;
    const bool enable_;
    std::atomic<std::int64_t> duration_;
    std::atomic<int> state_{kStopped};

    std::mutex stateLock;
    std::shared_ptr<Run> run_;  // guarded by stateLock (pid read under run_mu_)
    mutable std::mutex run_mu_;
    std::uint64_t generations_ = 0;

    tavo::sync::Channel<std::string> dataFromUser;
    std::shared_mutex dataLock;
    std::unordered_map<std::uint64_t, std::shared_ptr<Queue>> dataFromService;
    std::map<std::string, std::unordered_map<std::uint64_t, std::shared_ptr<Queue>>> event;
    std::unordered_map<std::uint64_t, std::string> subscriptionUri;  // id -> uri, for release
    std::unordered_map<std::uint64_t, bool> closeFunctions;        // id -> is a subscription
    int connectionCount = 0;
};

}  // namespace tavod
