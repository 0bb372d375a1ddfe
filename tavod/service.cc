#include "tavod/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "tavod/logger_rotate.h"
#include "tavod/shell_words.h"

namespace tavod {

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
    struct stat st{};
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
        std::string cand = colon == start ? "./" + file : p.substr(start, colon - start) + "/" + file;
        if (IsExecutableFile(cand)) return cand;
        start = colon + 1;
    }
    return Fail(tavo::Sprintf("exec: %q: executable file not found in $PATH", file));
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void Spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

struct ChildFds {
    int fds[5];
};

// fork+exec with descriptors 0..4 set; returns the pid or the exec error.
tavo::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ChildFds& child) {
    std::vector<char*> argv;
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
        for (int i = 0; i < 5; ++i) high[i] = child.fds[i] < 0 ? -1 : fcntl(child.fds[i], F_DUPFD, 64);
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
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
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

}  // namespace

std::string_view StateText(int s) { return (s >= 0 && s <= 4) ? kStates[s] : "unknown"; }

void SetServiceTickForTest(std::chrono::milliseconds tick) { g_tick_ms.store(tick.count()); }

Service::Service(ServiceConfig config)
    : name_(config.Name), exec_start_(config.ExecStart), enable_(config.Enable), duration_(config.Duration) {}

Service::~Service() = default;

pid_t Service::Pid() const {
    std::lock_guard lk(run_mu_);
    return run_ && !run_->stop.Fired() ? run_->pid : 0;
}

std::uint64_t Service::Generation() const {
    std::lock_guard lk(run_mu_);
    return run_ ? run_->generation : 0;
}

int Service::ConnectionCount() {
    std::shared_lock lk(dataLock);
    return connectionCount;
}

void Service::StartFailed(const Error& e) {
    state_.store(kStartedError);
    Errorf("%s", e.message);
}

Status Service::Start() {
    // The common case, a running service, needs no lock: a stop that races
    // with it is noticed when the hand-over watches the run's stop signal.
    if (state_.load(std::memory_order_acquire) == kRunning) return {};
    std::lock_guard lk(stateLock);
    int st = state_.load();
    if (st != kRunning) Debugf("[Service][%s] %s -> running", name_, StateText(st));
    if (st == kStarting || st == kRunning) return {};
    state_.store(kStarting);

    auto run = std::make_shared<Run>();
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
    run->read_fd = reply[0];
    run->write_fd = request[1];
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
        CloseFd(run->read_fd);
        CloseFd(run->write_fd);
        CloseFd(run->log_write_fd);
        StartFailed(e);
        return Fail(e);
    };

    auto words = SplitShellWords(exec_start_);
    if (words.empty()) return fail(Error(tavo::Sprintf("[Service][%s] ExecStart has no command to run", name_)));
    auto program = LookPath(words[0]);
    if (!program) {
        std::string alt = tavo::VarPath({words[0]});
        struct stat sb{};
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
    if (!null_fd) return fail(Error(tavo::Sprintf("[Service][%s] cannot start services: %s", name_, null_fd.error())));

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
            auto done = run->write_finished;
            std::thread([log_read, lg = std::move(logger), done]() mutable {
                writeToRotateFile(log_read, std::move(lg), done);
            }).detach();
        }
    }

    auto pid = StartProcess(*program, words, child);
    if (!pid) return fail(pid.error());

    {
        std::lock_guard rl(run_mu_);
        run->generation = ++generations_;
        run->pid = *pid;
        run->wake_fd = eventfd(0, EFD_CLOEXEC);
        run_ = run;
    }
    state_.store(kRunning);
    Debugf("[Service][%s] pid %d", name_, *pid);

    auto self = shared_from_this();
    run->wg.Add(1);
    Spawn([self, run] { self->WritingRoutine(run); });
    run->wg.Add(1);
    Spawn([self, run] { self->ReadingRoutine(run); });
    if (duration_.load() > 0) {
        run->wg.Add(1);
        Spawn([self, run] { self->DurationRoutine(run); });
    }
    Spawn([self, run] { self->WaitingRoutine(run); });
    return {};
}

void Service::WritingRoutine(std::shared_ptr<Run> run) {
    Debugf("[Service][%s] Launch writing routine", name_);
    std::string line, more;
    while (dataFromUser.RecvInto(line, &run->stop) == tavo::sync::RecvStatus::kValue) {
        // Requests already waiting are taken too (each hand-over completes
        // as it is taken) and go into the pipe in one write, in order.
        for (int n = 0; n < 64 && dataFromUser.TryRecv(more); ++n) line += more;
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(run->write_fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the service went away; its stop follows
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // The request pipe closes here, so the service sees the end of its input.
    CloseFd(run->write_fd);
    Debugf("[Service][%s] Leave writing routine", name_);
    run->wg.Done();
}

// A reply line is bounded like a client's request body: a longer one is
// dropped up to its line end, so a runaway line neither grows the daemon
// without bound nor swallows the lines after it.
constexpr size_t kMaxServiceLine = 8 * 1024 * 1024;

void Service::ReadingRoutine(std::shared_ptr<Run> run) {
    Debugf("[Service][%s] Launch reading routine", name_);
    std::string pending;
    size_t scanned = 0;     // bytes of `pending` known to hold no line end
    bool dropping = false;  // inside a line over the bound, up to its end
    char buf[4096];
    bool done = false;
    while (!done) {
        pollfd pfd[2] = {{run->read_fd, POLLIN, 0}, {run->wake_fd, POLLIN, 0}};
        int pr = poll(pfd, 2, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            Errorf("[Service][%s] %s", name_, tavo::ErrnoText(errno));
            break;
        }
        if (pfd[1].revents & POLLIN) break;  // the run was stopped
        ssize_t n = ::read(run->read_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Errorf("read reply pipe of %s: %s", name_, tavo::ErrnoText(errno));
            break;
        }
        if (n == 0) done = true;  // end of file: the service closed descriptor 4
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            size_t nl = pending.find('\n', std::max(start, scanned));
            if (nl == std::string::npos) break;
            if (dropping) {
                dropping = false;
                start = nl + 1;
                continue;
            }
            std::string line = pending.substr(start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Debugf("[Service][%s] reading from service %s", name_, line);
            auto msg = DecodeMessage(line);
            if (!msg) {
                Errorf("%s", msg.error());
                continue;
            }
            Route(*msg, std::move(line));
        }
        pending.erase(0, start);
        scanned = pending.size();
        if (pending.size() > kMaxServiceLine) {
            if (!dropping) Errorf("[Service][%s] line longer than %d bytes dropped", name_, kMaxServiceLine);
            dropping = true;
            pending.clear();
            scanned = 0;
        }
    }
    CloseFd(run->read_fd);
    Debugf("[Service][%s] Leave reading routine", name_);
    run->wg.Done();
}

void Service::DurationRoutine(std::shared_ptr<Run> run) {
    std::int64_t d = duration_.load();
    Debugf("[Service][%s] Launch duration routine with duration %d", name_, d);
    if (d < 5) {
        Infof("[Service][%s] duration must >= 5", name_);
        duration_.store(5);
        d = 5;
    }
    std::int64_t countdown = d;
    bool stopped = false;
    while (countdown > 0) {
        if (run->stop.WaitFor(std::chrono::milliseconds(g_tick_ms.load()))) {
            stopped = true;
            break;
        }
        std::shared_lock lk(dataLock);
        if (connectionCount < 1)
            --countdown;
        else
            countdown = d;
    }
    if (!stopped) {
        Infof("[Service][%s] Stop service by duration timer", name_);
        StopAsync(run->generation);
    }
    Debugf("[Service][%s] Leave duration routine", name_);
    run->wg.Done();
}

void Service::WaitingRoutine(std::shared_ptr<Run> run) {
    Debugf("[Service][%s] Launch process waiting routine", name_);
    // Wait without reaping first: while the process is unreaped its id cannot
    // be reused, so a stop that signals it under proc_mu never hits a stranger.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lk(run->proc_mu);
        run->exited = true;
        waitpid(run->pid, nullptr, 0);
    }
    run->proc_cv.notify_all();
    StopAsync(run->generation);
    Debugf("[Service][%s] Leave process waiting routine", name_);
}

void Service::StopAsync(std::uint64_t generation) {
    auto self = shared_from_this();
    Spawn([self, generation] { self->StopRun(generation); });
}

Status Service::Stop() { return StopRun(0); }

Status Service::StopRun(std::uint64_t generation) {
    std::lock_guard lk(stateLock);
    int st = state_.load();
    if (st == kStopped || st == kStopping) return {};
    std::shared_ptr<Run> run;
    {
        std::lock_guard rl(run_mu_);
        run = run_;
    }
    // A stop from an older run's routine must leave a newer run alone.
    if (generation != 0 && (!run || run->generation != generation)) return {};
    if (run && run->stop.Fired()) run = nullptr;  // that run is over already
    Debugf("[Service][%s] %s -> stopping", name_, StateText(st));
    state_.store(kStopping);

    if (run) {
        std::unique_lock pl(run->proc_mu);
        if (!run->exited && run->pid > 0) {
            kill(run->pid, SIGINT);
            if (!run->proc_cv.wait_for(pl, std::chrono::seconds(5), [&] { return run->exited; }))
                if (!run->exited) kill(run->pid, SIGKILL);
        }
    }
    for (int i = 0; i < 10; ++i) {
        {
            std::shared_lock dl(dataLock);
            if (connectionCount == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    {
        std::unique_lock dl(dataLock);
        std::vector<std::uint64_t> ids;
        for (auto& [id, _] : closeFunctions) ids.push_back(id);
        for (auto id : ids) ReleaseLocked(id);
    }
    if (run) {
        run->stop.Fire();
        if (run->wake_fd >= 0) {
            std::uint64_t one = 1;
            (void)!::write(run->wake_fd, &one, sizeof one);
        }
        if (run->write_finished) {
            Debugf("Close log rotate");
            int wfd = run->log_write_fd;
            run->log_write_fd = -1;
            auto done = run->write_finished;
            Spawn([wfd, done] { (void)waitPipeFinish(wfd, done); });
        }
        if (!run->wg.WaitFor(std::chrono::seconds(3)))
            Errorf("[Service][%s] failed to close the service's tasks, please check the service: %s", name_,
                   "context deadline exceeded");
        else
            CloseFd(run->wake_fd);
    }
    state_.store(kStopped);
    Debugf("[Service][%s] Stopped", name_);
    return {};
}

// ---- relay ------------------------------------------------------------------

Status Service::Push(std::uint64_t id, const Message& m) {
    Message copy = m;
    if (auto st = Start(); !st) return st;
    std::string line = EncodeMessage(copy);
    line += '\n';
    Debugf("[Service][%s] Push message %d", name_, id);
    std::shared_ptr<Run> run;
    {
        std::lock_guard rl(run_mu_);
        run = run_;
    }
    {
        std::unique_lock dl(dataLock);
        dataFromService[id] = std::make_shared<Queue>();
        closeFunctions[id] = false;
        ++connectionCount;
    }
    // The hand-over waits for the writing routine; should the run stop first,
    // the request is settled instead of waiting for a later run.
    if (!dataFromUser.Send(std::move(line), run ? &run->stop : nullptr)) {
        std::unique_lock dl(dataLock);
        ReleaseLocked(id);
        return Fail(tavo::Sprintf("service %s stopped before it took the request", name_));
    }
    return {};
}

std::shared_ptr<Queue> Service::Pull(std::uint64_t id) {
    std::shared_lock dl(dataLock);
    auto it = dataFromService.find(id);
    return it == dataFromService.end() ? nullptr : it->second;
}

tavo::Result<std::shared_ptr<Queue>> Service::Subscribe(std::uint64_t id, const Message& m) {
    Message copy = m;
    if (auto st = Start(); !st) return Fail(st.error());
    (void)EncodeMessage(copy);
    Debugf("[Service][%s] Subscribe event %s with id=%d", name_, copy.Uri, id);
    auto q = std::make_shared<Queue>();
    std::unique_lock dl(dataLock);
    event[copy.Uri][id] = q;
    subscriptionUri[id] = copy.Uri;
    closeFunctions[id] = true;
    ++connectionCount;
    return q;
}

void Service::ReleaseLocked(std::uint64_t id) {
    auto cf = closeFunctions.find(id);
    if (cf == closeFunctions.end()) return;
    Debugf("[Service][%s] close request with ID %d", name_, id);
    if (!cf->second) {
        auto it = dataFromService.find(id);
        if (it != dataFromService.end()) {
            it->second->Close();
            dataFromService.erase(it);
        }
    } else {
        auto su = subscriptionUri.find(id);
        if (su != subscriptionUri.end()) {
            auto ev = event.find(su->second);
            if (ev != event.end()) {
                auto q = ev->second.find(id);
                if (q != ev->second.end()) {
                    q->second->Close();
                    ev->second.erase(q);
                }
                if (ev->second.empty()) event.erase(ev);
            }
            subscriptionUri.erase(su);
        }
    }
    --connectionCount;
    closeFunctions.erase(cf);
}

ReleaseAction Service::GetCloseFunction(std::uint64_t id) {
    std::weak_ptr<Service> weak = weak_from_this();
    return [weak, id] {
        if (auto self = weak.lock()) {
            std::unique_lock dl(self->dataLock);
            self->ReleaseLocked(id);
        }
    };
}

void Service::Route(const Message& m, std::string raw) {
    if (m.Id == 0) {
        publish(m);
        return;
    }
    std::shared_ptr<Queue> q;
    {
        std::shared_lock dl(dataLock);
        auto it = dataFromService.find(m.Id);
        if (it != dataFromService.end()) q = it->second;
    }
    // Dropped without a word when nobody waits (unknown id, or released meanwhile).
    if (q) q->Send(std::move(raw));
}

void Service::publish(const Message& m) {
    if (tavo::log::Enabled(tavo::log::Level::Debug))
        Debugf("[Service][%s] publish Message{Id:%d, User:%q, Method:%q, Uri:%q, Event:%q, Data:%s}", name_, m.Id,
               m.User, m.Method, m.Uri, m.Event, tavo::EncodeJSON(m.Data));
    std::string encoded = EncodeMessage(m);
    std::vector<std::shared_ptr<Queue>> chosen;
    {
        std::shared_lock dl(dataLock);
        for (auto& [uri, subs] : event) {
            Debugf("[Service][%s] index %s", name_, uri);
            if (m.Uri.compare(0, uri.size(), uri) == 0)
                for (auto& [id, q] : subs) chosen.push_back(q);
        }
    }
    for (auto& q : chosen) q->Send(encoded);
}

}  // namespace tavod
