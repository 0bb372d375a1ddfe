#include "tavod/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <vector>

#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "middleware/shared/thread.h"
#include "middleware/sync/channel.h"
#include "tavod/logger_rotate.h"
#include "tavod/shell_words.h"

namespace tavod {

namespace asio = boost::asio;
using tavo::Error;
using tavo::Fail;
using tavo::Status;
using tavo::log::Debugf;
using tavo::log::Errorf;
using tavo::log::Infof;

namespace {

std::atomic<std::int64_t> g_tick_ms{1000};

std::string_view kStates[] = {"stopped", "starting", "started error", "running", "stopping"};

// The null device, opened once for all services.
tavo::Result<int> NullDevice() {
    static std::mutex mu;
    static int fd = -1;
    std::lock_guard lk(mu);
    if (fd < 0) {
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return Fail(tavo::SysError("open", "/dev/null", errno));
    }
    return fd;
}

bool IsExecutableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Looks a program up as a shell does.
tavo::Result<std::string> LookPath(const std::string& file) {
    if (file.find('/') != std::string::npos) {
        if (IsExecutableFile(file)) return file;
        return Fail(tavo::Sprintf("exec: %q: not found or not executable", file));
    }
    const char* path = getenv("PATH");
    std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size()) {
        size_t colon = p.find(':', start);
        if (colon == std::string::npos) colon = p.size();
        // An empty PATH entry means the current directory.
        std::string cand =
            colon == start ? "./" + file : p.substr(start, colon - start) + "/" + file;
        if (IsExecutableFile(cand)) return cand;
        start = colon + 1;
    }
    return Fail(tavo::Sprintf("exec: %q: executable file not found in $PATH", file));
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An answer's status as counted and monitored: its integer "code", else 200.
std::int64_t AnswerStatus(const tavo::Json& doc) {
    if (!doc.is_object()) return 200;
    auto it = doc.find("code");
    if (it == doc.end() || !it->is_number_integer()) return 200;
    return it->get<std::int64_t>();
}

}  // namespace

// fork+exec with descriptors 0..4 set; returns the pid or the exec error.
tavo::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ChildFds& child) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) return Fail(tavo::SysError("pipe", "", errno));
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        ::close(errpipe[0]);
        ::close(errpipe[1]);
        return Fail(tavo::SysError("fork/exec", program, e));
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only. Lift every source descriptor
        // above the target range first so no dup2 overwrites another source.
        int high[5];
        for (int i = 0; i < 5; ++i)
            high[i] = child.fds[i] < 0 ? -1 : fcntl(child.fds[i], F_DUPFD, 64);
        for (int i = 0; i < 5; ++i) {
            if (high[i] >= 0)
                dup2(high[i], i);
            else
                ::close(i);
        }
        int ep = fcntl(errpipe[1], F_DUPFD_CLOEXEC, 64);
        for (int fd = 5; fd < 1024; ++fd)
            if (fd != ep) ::close(fd);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        // A service outlives no daemon: it is told to end when its parent goes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (chdir("/tmp") != 0) {
            int e = errno;
            (void)!write(ep, &e, sizeof e);
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        int e = errno;
        (void)!write(ep, &e, sizeof e);
        _exit(127);
    }
    ::close(errpipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        return Fail(tavo::SysError("fork/exec", program, child_errno));
    }
    return pid;
}

// One run of a service, from a successful start to its stop.
struct Run {
    explicit Run(const boost::asio::any_io_executor& ex)
        : to_service(ex), from_service(ex), exit_watch(ex) {}
    std::uint64_t generation = 0;
    pid_t pid = 0;
    asio::posix::stream_descriptor to_service;    // request pipe (our end)
    asio::posix::stream_descriptor from_service;  // reply pipe (our end)
    asio::posix::stream_descriptor exit_watch;    // the process's pidfd
    int log_write_fd = -1;  // debug-mode log pipe's write end, closed by the stop
    std::shared_ptr<tavo::sync::Channel<bool>> write_finished;
    bool exited = false;      // the process has ended and was reaped
    bool stopped = false;     // the run's stop has finished
    bool stop_asked = false;  // the daemon is stopping it: its exit is no crash
    std::function<void()> on_exit;
    std::string out, inflight;  // requests waiting, requests being written
    bool writing = false, flush_posted = false;
    std::string partial;    // the start of a line not yet complete
    size_t scanned = 0;     // bytes of `partial` known to hold no line end
    bool dropping = false;  // inside a line over the bound, up to its end
    std::unique_ptr<char[]> buf{new char[kReadChunk]};
    static constexpr size_t kReadChunk = 65536;
};

std::string_view StateText(int s) {
    return (s >= 0 && s <= 4) ? kStates[s] : "unknown";
}

void SetServiceTickForTest(std::chrono::milliseconds tick) {
    g_tick_ms.store(tick.count());
}

// ---- the ticket that owns a relay entry -------------------------------------

class Service::Ticket final : public RelayTicket {
  public:
    Ticket(std::weak_ptr<Service> s, std::uint64_t id) : service_(std::move(s)), id_(id) {}
    ~Ticket() override {
        if (auto s = service_.lock()) s->Release(id_);
    }
    void Attach(AsyncSink* sink) override {
        if (auto s = service_.lock()) s->Attach(id_, sink);
    }

  private:
    std::weak_ptr<Service> service_;
    std::uint64_t id_;
};

Service::Service(const ServiceConfig& config, const boost::asio::any_io_executor& loop,
                 Launcher launch)
    : name_(config.Name),
      exec_start_(config.ExecStart),
      enable_(config.Enable),
      duration_(config.Duration),
      loop_(loop),
      launch_(std::move(launch)),
      kill_timer_(loop),
      grace_timer_(loop),
      idle_timer_(loop),
      monitors_(Monitors()) {}

Service::~Service() = default;

pid_t Service::Pid() const {
    return run_ && !run_->stopped ? run_->pid : 0;
}

std::uint64_t Service::Generation() const {
    return run_ ? run_->generation : 0;
}

void Service::StartFailed(const Error& e) {
    state_ = kStartedError;
    Errorf("%s", e.message);
}

Status Service::Start() {
    if (state_ == kRunning) return {};
    Debugf("[Service][%s] %s -> running", name_, StateText(state_));
    if (state_ == kStopping) return Fail(tavo::Sprintf("[Service][%s] is stopping", name_));
    state_ = kStarting;

    auto run = std::make_shared<Run>(loop_);
    int reply[2], request[2];
    if (pipe2(reply, O_CLOEXEC) != 0) {
        Error e = tavo::SysError("pipe", "", errno);
        StartFailed(e);
        return Fail(e);
    }
    if (pipe2(request, O_CLOEXEC) != 0) {
        Error e = tavo::SysError("pipe", "", errno);
        ::close(reply[0]);
        ::close(reply[1]);
        StartFailed(e);
        return Fail(e);
    }
    int read_fd = reply[0], write_fd = request[1];
    int child_reply = reply[1], child_request = request[0];
    // The ends given to the process are closed here whatever happens next.
    struct CloseChildEnds {
        int& a;
        int& b;
        ~CloseChildEnds() {
            CloseFd(a);
            CloseFd(b);
        }
    } close_child_ends{child_reply, child_request};
    auto fail = [&](const Error& e) -> Status {
        CloseFd(read_fd);
        CloseFd(write_fd);
        CloseFd(run->log_write_fd);
        StartFailed(e);
        return Fail(e);
    };

    auto words = SplitShellWords(exec_start_);
    if (words.empty())
        return fail(Error(tavo::Sprintf("[Service][%s] ExecStart has no command to run", name_)));
    auto program = LookPath(words[0]);
    if (!program) {
        std::string alt = tavo::VarPath({words[0]});
        struct stat sb {};
        if (::stat(alt.c_str(), &sb) != 0) return fail(tavo::SysError("stat", alt, errno));
        program = alt;
    }
    // The child runs in /tmp, so a relative program path found from here must
    // be made absolute before the exec.
    if (!program->empty() && (*program)[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) program = std::string(cwd) + "/" + *program;
    }
    auto null_fd = NullDevice();
    if (!null_fd)
        return fail(Error(
            tavo::Sprintf("[Service][%s] cannot start services: %s", name_, null_fd.error())));

    ChildFds child{{*null_fd, *null_fd, *null_fd, child_request, child_reply}};
    int log_read = -1;
    std::unique_ptr<LoggerFile> logger;
    const char* dbg = getenv("TAVO_DEBUG");
    bool debug_mode = dbg && *dbg;
    if (debug_mode) {
        std::string path = tavo::LogPath(name_ + ".log");
        Debugf("[Service][%s] log to %s", name_, path);
        int lp[2];
        if (pipe2(lp, O_CLOEXEC) != 0) {
            Debugf("[Service][%s] log to %s error, %v", name_, path, tavo::ErrnoText(errno));
            child.fds[1] = child.fds[2] = -1;
        } else {
            log_read = lp[0];
            run->log_write_fd = lp[1];
            child.fds[1] = child.fds[2] = lp[1];
        }
        auto lf = NewRotateLogger(path, 10485760, 10);
        if (!lf)
            Debugf("[Service][%s] log to %s error, %v", name_, path, lf.error());
        else
            logger = std::move(*lf);
        run->write_finished = std::make_shared<tavo::sync::Channel<bool>>();
        if (log_read >= 0) {
            // Debug mode only: the copy into the rotating file blocks on disk
            // writes, so it has a thread of its own.
            auto done = run->write_finished;
            auto started = tavo::StartDetached([log_read, lg = std::move(logger), done]() mutable {
                writeToRotateFile(log_read, std::move(lg), done);
            });
            if (!started) {
                // No copier, no log: a pipe nobody drains would block the service.
                Errorf("[Service][%s] log to %s error, %v", name_, path, started.error());
                CloseFd(log_read);
                CloseFd(run->log_write_fd);
                run->write_finished.reset();
                child.fds[1] = child.fds[2] = *null_fd;
            }
        }
    }

    auto pid = launch_(*program, words, child);
    if (!pid) return fail(pid.error());

    run->generation = ++generations_;
    run->pid = *pid;
    fcntl(read_fd, F_SETFL, fcntl(read_fd, F_GETFL) | O_NONBLOCK);
    fcntl(write_fd, F_SETFL, fcntl(write_fd, F_GETFL) | O_NONBLOCK);
    run->from_service.assign(read_fd);
    run->to_service.assign(write_fd);
    read_fd = write_fd = -1;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd >= 0) {
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        run->exit_watch.assign(pidfd);
    } else {
        Errorf("[Service][%s] pidfd_open: %s", name_, tavo::ErrnoText(errno));
    }
    run_ = run;
    state_ = kRunning;
    ++stats_.starts;
    Debugf("[Service][%s] pid %d", name_, *pid);

    Debugf("[Service][%s] Launch reading routine", name_);
    ReadMore(run);
    WatchExit(run);
    if (duration_ > 0) {
        Debugf("[Service][%s] Launch duration routine with duration %d", name_, duration_);
        if (duration_ < 5) {
            Infof("[Service][%s] duration must >= 5", name_);
            duration_ = 5;
        }
        idle_since_ = std::chrono::steady_clock::now();
        CountChanged();
    }
    // Requests that came while the previous run was stopping go to this one.
    if (!next_input_.empty()) {
        run->out += next_input_;
        next_input_.clear();
        ScheduleFlush();
    }
    for (auto& [id, e] : entries_) e.next_run = false;
    return {};
}

// ---- the request pipe ---------------------------------------------------------

void Service::ScheduleFlush() {
    auto run = run_;
    if (!run || run->writing || run->flush_posted) return;
    // Posted, so every request that arrives in this turn of the loop goes
    // into the same write.
    run->flush_posted = true;
    asio::post(loop_, [weak = weak_from_this(), run] {
        run->flush_posted = false;
        if (auto self = weak.lock()) self->Flush(run);
    });
}

void Service::Flush(const std::shared_ptr<Run>& run) {
    if (run->writing || run->stopped || !run->to_service.is_open()) return;
    for (;;) {
        if (run->inflight.empty()) {
            if (run->out.empty()) return;
            run->inflight.swap(run->out);
        }
        ssize_t n =
            ::write(run->to_service.native_handle(), run->inflight.data(), run->inflight.size());
        if (n > 0) {
            run->inflight.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            run->writing = true;
            run->to_service.async_wait(
                asio::posix::descriptor_base::wait_write,
                [weak = weak_from_this(), run](const boost::system::error_code& ec) {
                    run->writing = false;
                    if (ec) return;
                    if (auto self = weak.lock()) self->Flush(run);
                });
            return;
        }
        // The service went away; its stop follows from its exit.
        run->inflight.clear();
        run->out.clear();
        return;
    }
}

// ---- the reply pipe -------------------------------------------------------------

// A reply line is bounded like a client's request body: a longer one is
// dropped up to its line end, so a runaway line neither grows the daemon
// without bound nor swallows the lines after it.
constexpr size_t kMaxServiceLine = 8 * 1024 * 1024;

void Service::ReadMore(const std::shared_ptr<Run>& run) {
    run->from_service.async_read_some(
        asio::buffer(run->buf.get(), Run::kReadChunk),
        [weak = weak_from_this(), run](const boost::system::error_code& ec, size_t n) {
            auto self = weak.lock();
            if (!self) return;
            if (n > 0) {
                run->partial.append(run->buf.get(), n);
                size_t start = 0;
                for (;;) {
                    size_t nl = run->partial.find('\n', std::max(start, run->scanned));
                    if (nl == std::string::npos) break;
                    if (run->dropping) {
                        run->dropping = false;
                        start = nl + 1;
                        continue;
                    }
                    std::string_view line(run->partial.data() + start, nl - start);
                    start = nl + 1;
                    if (line.ends_with('\r')) line.remove_suffix(1);
                    Debugf("[Service][%s] reading from service %s", self->name_, line);
                    auto doc = tavo::ParseJSON(line);
                    auto msg = doc ? MessageFromJSON(*doc)
                                   : tavo::Result<Message>(tavo::Fail(doc.error()));
                    if (!msg) {
                        Errorf("%s", msg.error());
                        continue;
                    }
                    self->Route(*msg, line, *doc);
                }
                run->partial.erase(0, start);
                run->scanned = run->partial.size();
                if (run->partial.size() > kMaxServiceLine) {
                    if (!run->dropping)
                        Errorf("[Service][%s] line longer than %d bytes dropped", self->name_,
                               kMaxServiceLine);
                    run->dropping = true;
                    run->partial.clear();
                    run->scanned = 0;
                }
            }
            if (ec) {
                // End of file: the service closed descriptor 4; aborted: the run was stopped.
                if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                    Errorf("read reply pipe of %s: %s", self->name_, ec.message());
                if (run->from_service.is_open()) {
                    boost::system::error_code ignored;
                    run->from_service.close(ignored);
                }
                Debugf("[Service][%s] Leave reading routine", self->name_);
                return;
            }
            if (!run->stopped) self->ReadMore(run);
        });
}

// ---- the process ------------------------------------------------------------------

void Service::WatchExit(const std::shared_ptr<Run>& run) {
    if (!run->exit_watch.is_open()) return;
    Debugf("[Service][%s] Launch process waiting routine", name_);
    run->exit_watch.async_wait(
        asio::posix::descriptor_base::wait_read,
        [weak = weak_from_this(), run](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            // Reaped only now: until then the pid cannot be reused, so
            // a stop that signals it never hits a stranger.
            int status = 0;
            while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
            }
            run->exited = true;
            if (auto self = weak.lock()) {
                ++self->stats_.exits;
                bool failed =
                    WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
                if (failed && !run->stop_asked) ++self->stats_.crashes;
            }
            boost::system::error_code ignored;
            run->exit_watch.close(ignored);
            if (auto on_exit = std::move(run->on_exit)) on_exit();
            auto self = weak.lock();
            if (!self) return;
            Debugf("[Service][%s] Leave process waiting routine", self->name_);
            self->StopRun(run->generation);
        });
}

void Service::Stop(std::function<void()> done) {
    StopRun(0, std::move(done));
}

void Service::StopRun(std::uint64_t generation, std::function<void()> done) {
    if (state_ == kStopped) {
        if (done) done();
        return;
    }
    if (state_ == kStopping) {
        // The stop under way ends this one too.
        if (done) stop_waiters_.push_back(std::move(done));
        return;
    }
    auto run = run_;
    // A stop from an older run's routine must leave a newer run alone.
    if (generation != 0 && (!run || run->generation != generation)) {
        if (done) done();
        return;
    }
    if (run && run->stopped) run = nullptr;  // that run is over already
    Debugf("[Service][%s] %s -> stopping", name_, StateText(state_));
    state_ = kStopping;
    self_while_stopping_ = shared_from_this();
    if (done) stop_waiters_.push_back(std::move(done));
    stopping_run_ = run;
    if (run) run->stop_asked = true;
    after_exit_done_ = false;
    if (run && !run->exited && run->pid > 0) {
        kill(run->pid, SIGINT);
        run->on_exit = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->AfterExit();
        };
        kill_timer_.expires_after(std::chrono::seconds(5));
        kill_timer_.async_wait([weak = weak_from_this(), run](const boost::system::error_code& ec) {
            if (ec) return;
            if (!run->exited) kill(run->pid, SIGKILL);
            if (auto self = weak.lock()) self->AfterExit();
        });
        return;
    }
    AfterExit();
}

int CountCurrent(const auto& entries) {
    int n = 0;
    for (auto& [id, e] : entries) n += !e.next_run;
    return n;
}

void Service::AfterExit() {
    if (after_exit_done_ || state_ != kStopping) return;
    after_exit_done_ = true;
    kill_timer_.cancel();
    if (stopping_run_) stopping_run_->on_exit = nullptr;
    // Open requests get two seconds to be answered (the reply pipe is still
    // read meanwhile); whatever is left then is released.
    if (CountCurrent(entries_) == 0) {
        FinishStop();
        return;
    }
    in_grace_ = true;
    grace_timer_.expires_after(std::chrono::seconds(2));
    grace_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->FinishStop();
    });
}

// Takes an entry out and tells its client that the service let go: a stream
// ends, a request still waiting gets no answer (or, with `why`, the error of
// the start it waited for).
void Service::LetGo(std::uint64_t id, const tavo::Error* why) {
    auto e = Erase(id);
    if (!e) return;
    if (e->subscription) {
        if (!monitors_.empty()) [[unlikely]]
            Watch(MonitorKind::kRelease, id, *e, nullptr, 0);
    } else if (!e->Replied()) {
        Unanswered(id, *e);
    }
    if (!e->sink) return;
    if (e->subscription)
        e->sink->StreamEnd();
    else if (!e->answered && why)
        e->sink->ServiceAnswer({ServiceReply::Kind::kFailed, why->message});
    else if (!e->answered)
        e->sink->ServiceAnswer({});
}

void Service::FinishStop() {
    if (state_ != kStopping) return;
    in_grace_ = false;
    grace_timer_.cancel();
    std::vector<std::uint64_t> ids;
    for (auto& [id, e] : entries_)
        if (!e.next_run) ids.push_back(id);
    for (auto id : ids) LetGo(id);
    if (auto run = std::exchange(stopping_run_, nullptr)) {
        run->stopped = true;
        boost::system::error_code ignored;
        run->from_service.cancel(ignored);
        // The request pipe closes here, so the service sees the end of its input.
        run->to_service.close(ignored);
        Debugf("[Service][%s] Leave writing routine", name_);
        if (run->write_finished) {
            Debugf("Close log rotate");
            int wfd = std::exchange(run->log_write_fd, -1);
            auto done = run->write_finished;
            // Waits for the copier thread (debug mode only), off the loop.
            auto started = tavo::StartDetached([wfd, done] { (void)waitPipeFinish(wfd, done); });
            if (!started) {
                // The copier still ends, at the end of its pipe.
                Errorf("[Service][%s] %v", name_, started.error());
                CloseFd(wfd);
            }
        }
    }
    state_ = kStopped;
    idle_armed_ = false;
    idle_timer_.cancel();
    Debugf("[Service][%s] Stopped", name_);
    auto waiters = std::move(stop_waiters_);
    stop_waiters_.clear();
    for (auto& w : waiters) w();
    auto keep = std::move(self_while_stopping_);  // lives to the end of this call
    // Requests that came during the stop start the next run.
    if (state_ == kStopped && !entries_.empty()) {
        if (auto st = Start(); !st) {
            // They get the start's error, as a request that starts the
            // service itself does.
            next_input_.clear();
            std::vector<std::uint64_t> rest;
            rest.reserve(entries_.size());
            for (auto& [id, e] : entries_) rest.push_back(id);
            for (auto id : rest) LetGo(id, &st.error());
        }
    }
}

// ---- idle stop ------------------------------------------------------------------

void Service::CountChanged() {
    if (duration_ <= 0 || state_ != kRunning) return;
    if (!entries_.empty()) return;  // the timer, when it fires, finds the service busy
    idle_since_ = std::chrono::steady_clock::now();
    ArmIdle();
}

void Service::ArmIdle() {
    if (idle_armed_) return;
    idle_armed_ = true;
    auto idle_for = std::chrono::milliseconds(g_tick_ms.load() * duration_);
    idle_timer_.expires_at(idle_since_ + idle_for);
    idle_timer_.async_wait([weak = weak_from_this(), gen = run_ ? run_->generation : 0,
                            idle_for](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        self->idle_armed_ = false;
        if (self->state_ != kRunning || !self->run_ || self->run_->generation != gen) return;
        if (!self->entries_.empty()) return;  // re-armed when the count falls to 0
        if (std::chrono::steady_clock::now() < self->idle_since_ + idle_for) {
            self->ArmIdle();  // activity since the timer was set
            return;
        }
        Infof("[Service][%s] Stop service by duration timer", self->name_);
        self->StopRun(gen);
    });
}

// ---- relay ------------------------------------------------------------------------

tavo::Result<std::unique_ptr<RelayTicket>> Service::Open(const Message& m, bool subscription) {
    bool next_run = state_ == kStopping;
    if (!next_run)
        if (auto st = Start(); !st) return Fail(st.error());
    if (entries_.count(m.Id))
        return Fail(tavo::Sprintf("[Service][%s] id %d is in use", name_, m.Id));
    Entry e;
    e.subscription = subscription;
    e.next_run = next_run;
    e.user = m.User;
    if (subscription) {
        Debugf("[Service][%s] Subscribe event %s with id=%d", name_, m.Uri, m.Id);
        e.uri = m.Uri;
        if (!monitors_.empty()) [[unlikely]]
            Watch(MonitorKind::kSubscribe, m.Id, e, &m, EncodeMessage(m).size());
    } else {
        Debugf("[Service][%s] Push message %d", name_, m.Id);
        e.method = MethodIndex(m.Method);
        e.opened = std::chrono::steady_clock::now();
        std::string& out = next_run ? next_input_ : run_->out;
        size_t before = out.size();
        out += EncodeMessage(m);
        size_t bytes = out.size() - before;
        out += '\n';
        if (!monitors_.empty()) [[unlikely]] {
            e.watched = true;
            e.uri = m.Uri;
            Watch(MonitorKind::kRequest, m.Id, e, &m, bytes);
        }
    }
    // A lone request goes into the pipe at once; while others are waiting
    // for answers, requests arriving in the same turn of the loop share one
    // write (see ScheduleFlush).
    bool lone = !subscription && !next_run && entries_.size() == subscriptions_;
    entries_.emplace(m.Id, std::move(e));
    if (subscription) {
        ++subscriptions_;
    } else if (!next_run) {
        if (lone && !run_->flush_posted)
            Flush(run_);
        else
            ScheduleFlush();
    }
    return std::unique_ptr<RelayTicket>(new Ticket(weak_from_this(), m.Id));
}

void Service::Attach(std::uint64_t id, AsyncSink* sink) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.sink = sink;
    if (e.subscription) {
        event[e.uri][id] = sink;
        return;
    }
    if (e.early) {
        // Delivered from the loop, not inside the caller's own call.
        asio::post(loop_, [weak = weak_from_this(), id] {
            auto self = weak.lock();
            if (!self) return;
            auto it2 = self->entries_.find(id);
            if (it2 == self->entries_.end() || !it2->second.early || !it2->second.sink) return;
            auto reply = std::move(*it2->second.early);
            it2->second.early.reset();
            it2->second.answered = true;
            it2->second.sink->ServiceAnswer(std::move(reply));
        });
    }
}

std::optional<Service::Entry> Service::Erase(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Debugf("[Service][%s] close request with ID %d", name_, id);
    Entry e = std::move(it->second);
    entries_.erase(it);
    if (e.subscription) {
        --subscriptions_;
        auto ev = event.find(e.uri);
        if (ev != event.end()) {
            ev->second.erase(id);
            if (ev->second.empty()) event.erase(ev);
        }
    }
    CountChanged();
    return e;
}

void Service::Release(std::uint64_t id) {
    auto e = Erase(id);
    if (!e) return;
    if (!e->subscription && !e->Replied()) stats_.Request(e->method, kStatusCancelled);
    if (!monitors_.empty()) [[unlikely]]
        if (e->subscription || (e->watched && !e->Replied()))
            Watch(MonitorKind::kRelease, id, *e, nullptr, 0);
    if (in_grace_ && CountCurrent(entries_) == 0) FinishStop();
}

void Service::Unanswered(std::uint64_t id, const Entry& e) {
    stats_.Request(e.method, 500);
    if (!monitors_.empty() && e.watched) [[unlikely]] {
        MonitorRecord r;
        r.kind = MonitorKind::kAnswer;
        r.service = name_;
        r.id = id;
        r.user = e.user;
        r.method = kMethodNames[e.method];
        r.uri = e.uri;
        r.status = 500;
        r.latency_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - e.opened)
                           .count();
        monitors_.Publish(r);
    }
}

void Service::Watch(MonitorKind kind, std::uint64_t id, const Entry& e, const Message* m,
                    std::size_t bytes) {
    MonitorRecord r;
    r.kind = kind;
    r.service = name_;
    r.id = id;
    r.user = e.user;
    r.uri = e.uri;
    if (m) {
        r.method = m->Method;
        r.uri = m->Uri;
        r.data = &m->Data;
        r.bytes = bytes;
    } else {
        r.method = e.subscription ? std::string_view("SUBSCRIBE") : kMethodNames[e.method];
    }
    monitors_.Publish(r);
}

int Service::OpenRequests() const {
    return static_cast<int>(entries_.size() - subscriptions_);
}

int Service::Subscriptions() const {
    return static_cast<int>(subscriptions_);
}

void Service::Route(const Message& m, std::string_view raw, const tavo::Json& doc) {
    if (m.Id == 0) {
        if (!monitors_.empty()) [[unlikely]] {
            MonitorRecord r;
            r.kind = MonitorKind::kEvent;
            r.service = name_;
            r.user = m.User;
            r.method = m.Method;
            r.uri = m.Uri;
            r.bytes = raw.size();
            r.data = &m.Data;
            monitors_.Publish(r);
        }
        publish(m);
        return;
    }
    auto it = entries_.find(m.Id);
    // Dropped without a word when nobody waits (unknown id, released meanwhile,
    // a subscription's id, or a second answer).
    if (it == entries_.end() || it->second.subscription || it->second.Replied()) return;
    Entry& e = it->second;
    const std::int64_t status = AnswerStatus(doc);
    auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - e.opened)
                       .count();
    stats_.Request(e.method, status);
    stats_.latency.Observe(latency);
    if (!monitors_.empty() && e.watched) [[unlikely]] {
        MonitorRecord r;
        r.kind = MonitorKind::kAnswer;
        r.service = name_;
        r.id = m.Id;
        r.user = e.user;
        r.method = kMethodNames[e.method];
        r.uri = e.uri;
        r.status = status;
        r.latency_us = latency;
        r.bytes = raw.size();
        r.answer = raw;
        monitors_.Publish(r);
    }
    if (!e.sink) {
        e.early = ReplyFromServiceLine(doc);
        return;
    }
    e.answered = true;
    // Last thing done here: the sink may release the entry at once.
    e.sink->ServiceAnswer(ReplyFromServiceLine(doc));
}

void Service::publish(const Message& m) {
    if (tavo::log::Enabled(tavo::log::Level::Debug))
        Debugf(
            "[Service][%s] publish Message{Id:%d, User:%q, Method:%q, Uri:%q, Event:%q, Data:%s}",
            name_, m.Id, m.User, m.Method, m.Uri, m.Event, tavo::EncodeJSON(m.Data));
    // What a subscriber receives is the event filtered as any service
    // message is (method, uri, event, data), encoded once for all of them.
    //
    // A sink whose client has hung up releases its entry from inside
    // StreamEvent, which edits the tables being walked: the receivers are
    // listed first, and each is checked to be still there before it gets the
    // line.
    std::vector<std::pair<std::uint64_t, AsyncSink*>>& receivers = fanout_;
    receivers.clear();
    for (auto& [uri, subs] : event) {
        Debugf("[Service][%s] index %s", name_, uri);
        if (m.Uri.compare(0, uri.size(), uri) != 0) continue;
        receivers.insert(receivers.end(), subs.begin(), subs.end());
    }
    if (receivers.empty()) return;
    tavo::Json out = {{"method", m.Method}, {"uri", m.Uri}, {"event", m.Event}, {"data", m.Data}};
    auto text = std::make_shared<std::string>(tavo::EncodeJSON(out));
    text->push_back('\n');
    std::shared_ptr<const std::string> line = std::move(text);
    std::vector<std::pair<std::uint64_t, AsyncSink::Backlog>> lagging;
    for (auto& [id, sink] : receivers) {
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.sink != sink) continue;
        auto b = sink->StreamEvent(line);
        if (b.bytes > kSubscriberBacklogBytes || b.events > kSubscriberBacklogEvents)
            lagging.push_back({id, b});
    }
    receivers.clear();
    for (auto& [id, b] : lagging) EndLagging(id, b);
}

void Service::EndLagging(std::uint64_t id, const AsyncSink::Backlog& b) {
    auto e = Erase(id);
    if (!e) return;
    ++stats_.subscribers_ended;
    if (!monitors_.empty()) [[unlikely]]
        Watch(MonitorKind::kRelease, id, *e, nullptr, 0);
    // Nobody is waited for: a subscriber that cannot keep up loses its stream
    // instead of holding up the service's other clients.
    tavo::log::Warnf(
        "[Service][%s] subscriber %s of %s fell behind (%d bytes, %d events queued), its stream is "
        "ended",
        name_, e->user, e->uri, b.bytes, b.events);
    if (e->sink) e->sink->StreamAbort();
}

}  // namespace tavod
