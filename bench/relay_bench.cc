// Relay benchmark: what the daemon adds on top of a bare pipe round trip.
//
//   floor      one request line through two pipes to an echo child and back, one in flight
//   relay/1    HTTP/1.1 keep-alive requests over the unix socket to an echo service, 1 connection
//   relay/16   the same from 16 connections at once
//   fan-out    event lines per second delivered to 100 subscribers
//   memory     daemon resident memory with 1,000 and 10,000 open subscriptions
//   idle       CPU the daemon uses while nothing happens
//
// Usage: relay_bench <tavod> <testsvc> [seconds per figure, default 3]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// These are the daemon and test-service paths from the command line and the measuring time per
// figure; every benchmark below reads them.
std::string g_tavod, g_svc;
double g_secs = 3;

// A file that cannot be opened yields an empty string, which RssKiB reports as -1 and
// StartDaemon's log poll treats as "not ready yet".
std::string Slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The number after the 6-character "VmRSS:" tag is parsed by atol, which skips the padding spaces;
// the kernel gives it in KiB. The result is -1 when the line is absent.
long RssKiB(pid_t pid) {
    std::string s = Slurp("/proc/" + std::to_string(pid) + "/status");
    auto at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

double CpuSeconds(pid_t pid) {
    std::string s = Slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = s.rfind(')');
    std::istringstream in(s.substr(close + 2));
    std::string f;
    long ut = 0, st = 0;
    // Fields of /proc/<pid>/stat are counted after the last ')', because the command name in
    // parentheses may contain spaces. Skipping ") " starts the stream at field 3. Fields 14 and 15
    // are utime and stime in clock ticks, so their sum divided by _SC_CLK_TCK gives seconds; for
    // example, 250 ticks at 100 per second is 2.5 s.
    for (int i = 3; i <= 15; ++i) {
        in >> f;
        if (i == 14) ut = std::atol(f.c_str());
        if (i == 15) st = std::atol(f.c_str());
    }
    return double(ut + st) / sysconf(_SC_CLK_TCK);
}

// The soft open-file limit goes up to the hard limit so that this process can hold 10,000
// subscription sockets for the memory figure; return values are not checked.
void RaiseFdLimit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// ---- the floor: two pipes to an echo child ---------------------------------

double PipeFloor(const std::string& line) {
    // req carries request lines to the child and rep carries answers back.
    int req[2], rep[2];
    if (pipe(req) != 0 || pipe(rep) != 0) return 0;
    pid_t pid = fork();
    // In the child, the request read end becomes descriptor 3 and the reply write end descriptor
    // 4, which is the layout the service kit reads and writes. stdin and stdout go to /dev/null.
    if (pid == 0) {
        dup2(req[0], 3);
        dup2(rep[1], 4);
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        for (int fd = 5; fd < 64; ++fd) close(fd);
        // The test service is started in its "echo" mode; 127 is the exit status if exec fails.
        execl(g_svc.c_str(), g_svc.c_str(), "echo", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(req[0]);
    close(rep[1]);
    std::string buf;
    char chunk[8192];
    long n = 0;
    // With one request in flight, each line's "id":1 is replaced by the running count, so the
    // tenth request carries "id":10. The line must contain "id":1.
    auto end = Clock::now() + std::chrono::duration<double>(g_secs);
    auto start = Clock::now();
    while (Clock::now() < end) {
        std::string l = line;
        auto idp = l.find("\"id\":1");
        l.replace(idp, 6, "\"id\":" + std::to_string(n + 1));
        (void)!write(req[1], l.data(), l.size());
        for (;;) {
            // Bytes after the first newline stay in buf for the next answer. A read of 0 or an
            // error aborts the figure with 0.
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                buf.erase(0, nl + 1);
                break;
            }
            ssize_t r = read(rep[0], chunk, sizeof chunk);
            if (r <= 0) return 0;
            buf.append(chunk, static_cast<size_t>(r));
        }
        ++n;
    }
    // The rate is round trips over elapsed seconds; for example, 60,000 in 3 s is 20,000 per
    // second.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    close(req[1]);
    close(rep[0]);
    waitpid(pid, nullptr, 0);
    return n / secs;
}

// ---- the daemon -------------------------------------------------------------

struct Daemon {
    // dir is the temporary TAVO_DIR holding config, keys, service files, socket and log; pid is
    // the forked daemon.
    std::string dir;
    pid_t pid = -1;
    std::string Sock() const { return dir + "/tavo.sock"; }
};

// Builds a fresh TAVO_DIR with a one-day self-signed key pair from the openssl command line (the
// key rewritten in traditional format), a config naming the socket as remote "local", and two
// services running the test service as "echo" and "publish". It then forks the daemon with stdout
// and stderr in daemon.log.
Daemon StartDaemon() {
    Daemon d;
    char tmpl[] = "/tmp/tavo-bench-XXXXXX";
    d.dir = mkdtemp(tmpl);
    mkdir((d.dir + "/services").c_str(), 0755);
    mkdir((d.dir + "/keys").c_str(), 0755);
    std::string key = d.dir + "/keys/server.key", crt = d.dir + "/keys/server.crt";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + ".tmp -out " +
                      crt + " -days 1 -subj /O=bench >/dev/null 2>&1 && openssl rsa -in " + key +
                      ".tmp -out " + key + " -traditional >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "openssl failed\n");
    std::ofstream(d.dir + "/tavo.conf")
        << "remotes:\n  local:\n    addr: \"unix:" << d.Sock() << "\"\n";
    std::ofstream(d.dir + "/services/echo.service")
        << "[Service]\nName = echo\nExecStart = " << g_svc << " echo\nEnable = yes\n";
    std::ofstream(d.dir + "/services/events.service")
        << "[Service]\nName = events\nExecStart = " << g_svc << " publish\nEnable = yes\n";
    d.pid = fork();
    if (d.pid == 0) {
        int log = open((d.dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(log, 1);
        dup2(log, 2);
        setenv("TAVO_DIR", d.dir.c_str(), 1);
        execl(g_tavod.c_str(), g_tavod.c_str(), "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Readiness is seen by polling the log for "Wait stop signal" every 25 ms, at most 400 times
    // (10 s); after that it returns regardless.
    for (int i = 0;
         i < 400 && Slurp(d.dir + "/daemon.log").find("Wait stop signal") == std::string::npos; ++i)
        usleep(25000);
    return d;
}

void StopDaemon(Daemon& d) {
    kill(d.pid, SIGTERM);
    waitpid(d.pid, nullptr, 0);
    std::string cmd = "rm -rf " + d.dir;
    (void)!system(cmd.c_str());
}

// Returns the connected descriptor or -1. strncpy leaves the last byte of sun_path zero, so an
// overlong path is cut, not unterminated.
int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Content-Length counts the body bytes, so a 40-byte body gives "Content-Length: 40".
std::string PostRequest(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: tavo\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one response with a Content-Length body; false on error.
bool ReadResponse(int fd, std::string& buf) {
    // Reads until buf holds a whole head and its Content-Length body, then erases exactly that
    // response so later bytes stay for the next call. For example, a head ending at 80 with length
    // 30 needs 114 bytes. A head without Content-Length keeps reading until read fails.
    char chunk[16384];
    for (;;) {
        auto he = buf.find("\r\n\r\n");
        if (he != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < he) {
                size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                if (buf.size() >= he + 4 + len) {
                    buf.erase(0, he + 4 + len);
                    return true;
                }
            }
        }
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

// These are request rate and median and 99th-percentile latency in microseconds; all stay 0 when
// no sample survives.
struct RelayFigures {
    double rps = 0, p50_us = 0, p99_us = 0;
};

RelayFigures Relay(const Daemon& d, int conns) {
    std::string req = PostRequest(R"({"method":"GET","uri":"echo/bench","data":{"n":1}})");
    // Each connection has its own latency vector, so threads record without locking. Threads
    // connect first and spin on go, and the clock starts when main releases them.
    std::vector<std::vector<double>> lat(conns);
    std::atomic<bool> go{false};
    auto end = Clock::now() + std::chrono::duration<double>(g_secs + 0.5);
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; ++c)
        ts.emplace_back([&, c] {
            int fd = Connect(d.Sock());
            std::string buf;
            while (!go) std::this_thread::yield();
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
                if (!ReadResponse(fd, buf)) break;
                lat[c].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            close(fd);
        });
    auto start = Clock::now();
    go = true;
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    // Each connection's first 50 samples (or all it has, if fewer) are dropped as warm-up; rps
    // counts only kept samples over the whole run.
    for (auto& v : lat)
        all.insert(all.end(), v.begin() + std::min<size_t>(v.size(), 50), v.end());  // warm-up
    std::sort(all.begin(), all.end());
    RelayFigures f;
    if (all.empty()) return f;
    f.rps = all.size() / secs;
    // Percentiles index the sorted samples: with 1,000 of them, p50 is all[500] and p99 is
    // all[990].
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[all.size() * 99 / 100];
    return f;
}

// Each subscription is its own connection. Only a first read starting "HTTP/1.1 200" keeps the
// descriptor open for the event stream; otherwise it returns -1.
int Subscribe(const Daemon& d, const std::string& uri) {
    int fd = Connect(d.Sock());
    if (fd < 0) return -1;
    std::string req = PostRequest(R"({"method":"SUBSCRIBE","uri":")" + uri + R"("})");
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    // The status line comes at once (the stream is flushed on open).
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 12 || std::string(buf, 12) != "HTTP/1.1 200") {
        close(fd);
        return -1;
    }
    return fd;
}

// Each subscriber counts newlines on its own thread until it has seen `events` lines or its stream
// ends; a failed subscription (-1) adds 0. One POST with {"burst": events} to events/x starts the
// clock, which stops when every reader is done.
double FanOut(const Daemon& d, int subscribers, int events) {
    std::vector<int> fds;
    for (int i = 0; i < subscribers; ++i) fds.push_back(Subscribe(d, "events/tick"));
    std::atomic<long> delivered{0};
    std::vector<std::thread> readers;
    for (int fd : fds)
        readers.emplace_back([&, fd] {
            char buf[65536];
            long lines = 0;
            while (lines < events) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i)
                    if (buf[i] == '\n') ++lines;
            }
            delivered += lines;
        });
    int fd = Connect(d.Sock());
    std::string buf;
    std::string req = PostRequest(R"({"method":"POST","uri":"events/x","data":{"burst":)" +
                                  std::to_string(events) + "}}");
    auto start = Clock::now();
    (void)!write(fd, req.data(), req.size());
    ReadResponse(fd, buf);
    for (auto& t : readers) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    for (int s : fds) close(s);
    return delivered / secs;
}

// Adds to fds until n are open, so the 10,000 call keeps the first 1,000. After 0.5 s it reads
// RSS, or returns -1 if a subscription failed.
long SubscriptionsRss(const Daemon& d, int n, std::vector<int>& fds) {
    while (static_cast<int>(fds.size()) < n) {
        int fd = Subscribe(d, "events/idle");
        if (fd < 0) break;
        fds.push_back(fd);
    }
    usleep(500000);
    return static_cast<int>(fds.size()) == n ? RssKiB(d.pid) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <tavod> <testsvc> [seconds]\n", argv[0]);
        return 2;
    }
    // Paths are made absolute when possible, since g_svc is written into service files the daemon
    // runs from its own directory.
    char real[4096];
    g_tavod = realpath(argv[1], real) ? real : argv[1];
    g_svc = realpath(argv[2], real) ? real : argv[2];
    if (argc > 3) g_secs = std::atof(argv[3]);
    RaiseFdLimit();
    // A write to a socket the daemon has closed then returns an error instead of killing the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);

    std::string line =
        R"({"id":1,"user":"admin","method":"GET","uri":"echo/bench","event":"","data":{"n":1}})"
        "\n";
    double floor = PipeFloor(line);
    printf("%-34s %10.0f round trips/s\n", "floor: pipe round trip, 1 in flight", floor);

    Daemon d = StartDaemon();
    // A further 0.3 s passes after the readiness line before the first relay figure.
    usleep(300000);
    for (int conns : {1, 16}) {
        auto f = Relay(d, conns);
        printf("relay: %2d connection%s %10.0f req/s  (%.2f of floor)  p50 %.0f us  p99 %.0f us\n",
               conns, conns == 1 ? " " : "s", f.rps, f.rps / floor, f.p50_us, f.p99_us);
    }
    double ev = FanOut(d, 100, 2000);
    printf("%-34s %10.0f events/s delivered\n", "fan-out: 100 subscribers", ev);

    // Idle cost is the growth of utime plus stime across a 2 s sleep.
    double cpu0 = CpuSeconds(d.pid);
    sleep(2);
    printf("%-34s %10.3f CPU seconds over 2 s\n", "idle daemon", CpuSeconds(d.pid) - cpu0);

    // The resting RSS is taken before any subscription is opened; a -1 figure prints negative and
    // is flagged for the 10,000 case.
    long base = RssKiB(d.pid);
    std::vector<int> fds;
    long r1k = SubscriptionsRss(d, 1000, fds);
    long r10k = SubscriptionsRss(d, 10000, fds);
    printf("%-34s %10.1f MiB\n", "memory: daemon at rest", base / 1024.0);
    printf("%-34s %10.1f MiB\n", "memory: 1,000 open subscriptions", r1k / 1024.0);
    printf("%-34s %10.1f MiB%s\n", "memory: 10,000 open subscriptions", r10k / 1024.0,
           r10k < 0 ? " (could not open them all)" : "");
    for (int fd : fds) close(fd);
    StopDaemon(d);
    return 0;
}
