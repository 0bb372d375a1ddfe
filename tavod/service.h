// A service: a child program the daemon starts on demand and talks to over two
// pipes, one JSON line per message (descriptor 3 carries requests to it,
// descriptor 4 its answers and events back).
//
// Everything here runs on the daemon's event loop and is touched by nothing
// else, so nothing is locked. Each start makes a new run: its pipes are
// non-blocking descriptors in the loop, its process is watched through a
// pidfd, and the idle stop and the stop sequence (SIGINT, 5 s, SIGKILL; then up
// to 2 s for open requests) are timers. Runs are numbered; a stop asked for by
// an old run's idle timer or process watcher names that run and leaves a newer
// one alone.
//
// The relay keeps one table of entries by id. Open registers a request or a
// subscription and hands back a ticket that owns the entry: the answer or the
// events go to the sink attached to the ticket, and dropping the ticket
// releases the entry. Requests are appended to the run's write buffer and
// written together; an answer line goes straight to its sink; an event is
// encoded once and queued to every matching subscriber, and a subscriber that
// falls more than a bounded backlog behind is ended rather than waited for.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "middleware/shared/error.h"
#include "tavod/message.h"
#include "tavod/metrics.h"
#include "tavod/monitor.h"
#include "tavod/response.h"
#include "tavod/service_config.h"

namespace tavod {

enum ServiceState : int {
    kStopped = 0,
    kStarting = 1,
    kStartedError = 2,
    kRunning = 3,
    kStopping = 4
};
std::string_view StateText(int state);

// The idle timer's tick (one second in the product; tests shorten it).
void SetServiceTickForTest(std::chrono::milliseconds tick);

// How far a subscriber may fall behind (bytes or events queued for its
// connection, whichever limit comes first) before its stream is ended.
inline constexpr size_t kSubscriberBacklogBytes = 1 << 20;
inline constexpr size_t kSubscriberBacklogEvents = 10000;

// The descriptors a service process gets as 0..4 (-1: closed).
struct ChildFds {
    int fds[5];
};
// Starts `program` with `args` and the descriptors; returns its pid. The
// product forks and execs; tests may put something else in.
using Launcher = std::function<tavo::Result<pid_t>(
    const std::string& program, const std::vector<std::string>& args, const ChildFds& fds)>;
tavo::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ChildFds& fds);

struct Run;

class Service : public std::enable_shared_from_this<Service> {
  public:
    Service(const ServiceConfig& config, const boost::asio::any_io_executor& loop,
            Launcher launch = StartProcess);
    ~Service();

    const std::string& Name() const { return name_; }
    int State() const { return state_; }
    std::string StateStr() const { return std::string(StateText(state_)); }
    std::string ExecStart() const { return exec_start_; }
    std::int64_t Duration() const { return duration_; }
    bool Enable() const { return enable_; }
    pid_t Pid() const;
    int ConnectionCount() const { return static_cast<int>(entries_.size()); }
    int OpenRequests() const;
    int Subscriptions() const;
    const ServiceStats& Stats() const { return stats_; }

    tavo::Status Start();
    // Runs the stop sequence; `done` runs once the service is stopped (at
    // once when it is).
    void Stop(std::function<void()> done = {});
    // Stops only if run `generation` is still the current one (0: any run);
    // this is how an old run's idle timer or process watcher asks.
    void StopRun(std::uint64_t generation, std::function<void()> done = {});
    // The number of the current (or last) run; 0 before the first start.
    std::uint64_t Generation() const;

    // ---- relay
    // Registers a request (written to the service) or a subscription (m.Uri is
    // its prefix), starting the service if need be.
    tavo::Result<std::unique_ptr<RelayTicket>> Open(const Message& m, bool subscription);
    // The routing step: every decoded line from the service comes here, as
    // read (`raw`), decoded (`doc`) and as a message (`m`, from `doc`).
    void Route(const Message& m, std::string_view raw, const tavo::Json& doc);
    void publish(const Message& m);

  private:
    class Ticket;
    struct Entry {
        bool subscription = false;
        bool next_run = false;  // opened while the previous run was stopping
        bool answered = false;
        AsyncSink* sink = nullptr;
        std::optional<ServiceReply> early;  // an answer that came before the sink
        std::string uri, user;              // a request's uri is kept only while monitors watch
        std::uint8_t method = 0;            // MethodIndex of a request
        bool watched = false;               // a monitor saw the request made
        std::chrono::steady_clock::time_point opened;
        bool Replied() const { return answered || early.has_value(); }
    };

    void Attach(std::uint64_t id, AsyncSink* sink);
    void Release(std::uint64_t id);
    // Removes an entry and returns it; the caller tells its sink.
    std::optional<Entry> Erase(std::uint64_t id);
    // `why`: the start that failed, for a request that waited for it.
    void LetGo(std::uint64_t id, const tavo::Error* why = nullptr);
    void EndLagging(std::uint64_t id, const AsyncSink::Backlog& b);
    void StartFailed(const tavo::Error& e);
    // Counts and shows a request the service let go without an answer.
    void Unanswered(std::uint64_t id, const Entry& e);
    // What monitors are shown (called only when one is attached).
    void Watch(MonitorKind kind, std::uint64_t id, const Entry& e, const Message* m,
               std::size_t bytes);

    void ScheduleFlush();
    void Flush(const std::shared_ptr<Run>& run);
    void ReadMore(const std::shared_ptr<Run>& run);
    void WatchExit(const std::shared_ptr<Run>& run);
    void AfterExit();
    void FinishStop();
    void CountChanged();
    void ArmIdle();

    const std::string name_;
    const std::string exec_start_;
    const bool enable_;
    std::int64_t duration_;
    int state_ = kStopped;
    boost::asio::any_io_executor loop_;
    Launcher launch_;

    std::shared_ptr<Run> run_;
    std::uint64_t generations_ = 0;
    std::string next_input_;  // requests for the run after the current stop

    // The stop in progress.
    std::shared_ptr<Run> stopping_run_;
    std::shared_ptr<Service>
        self_while_stopping_;  // a service removed from the table finishes its stop
    std::vector<std::function<void()>> stop_waiters_;
    boost::asio::steady_timer kill_timer_;
    boost::asio::steady_timer grace_timer_;
    bool after_exit_done_ = false;
    bool in_grace_ = false;

    boost::asio::steady_timer idle_timer_;
    bool idle_armed_ = false;
    std::chrono::steady_clock::time_point idle_since_;

    ServiceStats stats_;
    MonitorHub& monitors_;

    std::unordered_map<std::uint64_t, Entry> entries_;
    size_t subscriptions_ = 0;  // entries that are subscriptions
    // prefix -> subscribers; named as the relay's table has always been named
    std::map<std::string, std::unordered_map<std::uint64_t, AsyncSink*>>
        event;  // NOLINT(readability-identifier-naming)
    std::vector<std::pair<std::uint64_t, AsyncSink*>>
        fanout_;  // publish's scratch list of receivers
};

}  // namespace tavod
