/*
 * Collects every thread's stack without stopping the process. DumpAllThreads lists the threads and
 * reads each one's name and state. It takes its own stack directly, and it signals every other
 * thread in turn so that thread writes its stack into g_slot. The collected return addresses are
 * then named per module, first by dladdr and then by one time-bounded addr2line run per module.
 * g_dump_mu serialises dumps because the slot and g_answered serve one request at a time.
 */
#include "tavod/thread_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavod {
namespace {

// Deeper stacks keep only their innermost 64 frames, both in the handler and for the dumping
// thread.
constexpr int kMaxFrames = 64;
// kAnswerTime bounds the wait for one thread; kSymboliseTime bounds all addr2line runs of a dump
// together.
constexpr auto kAnswerTime = std::chrono::milliseconds(200);
constexpr auto kSymboliseTime = std::chrono::seconds(3);

// The one slot a signalled thread writes its stack into. `state` holds the tid
// the slot is armed for, kBusy while that thread's handler writes, 0 when idle.
// A thread answering too late finds the slot disarmed (or armed for another
// tid) and leaves it alone.
constexpr pid_t kBusy = -1;
struct Slot {
    std::atomic<pid_t> state{0};
    // frames and depth are written only by the handler that moved state from its tid to kBusy, and
    // read only after state is back to 0.
    void* frames[kMaxFrames];
    int depth = 0;
};
Slot g_slot;
sem_t g_answered;
std::once_flag g_installed;
std::mutex g_dump_mu;

// Runs on the signalled thread: only async-signal-safe work. backtrace() was
// called once at installation so that it does not load its unwinder here.
void onDumpSignal(int, siginfo_t*, void*) {
    // errno is saved because the handler's system calls may change it under the interrupted code.
    int saved = errno;
    pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = me;
    // Only the thread whose tid is armed takes the slot; a late or stray delivery fails the
    // exchange and posts nothing, so each post matches one request.
    if (g_slot.state.compare_exchange_strong(expected, kBusy)) {
        g_slot.depth = ::backtrace(g_slot.frames, kMaxFrames);
        g_slot.state.store(0);
        ::sem_post(&g_answered);
    }
    errno = saved;
}

void install() {
    ::sem_init(&g_answered, 0, 0);
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_sigaction = onDumpSignal;
    // SA_RESTART makes most system calls interrupted in the signalled thread resume instead of
    // failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(ThreadDumpSignal(), &sa, nullptr);
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<pid_t> listThreads() {
    std::vector<pid_t> tids;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return tids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v > 0) tids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
    std::sort(tids.begin(), tids.end());
    return tids;
}

std::string stateName(char c) {
    switch (c) {
        case 'R':
            return "R (running)";
        case 'S':
            return "S (sleeping)";
        case 'D':
            return "D (disk sleep)";
        case 'T':
            return "T (stopped)";
        case 't':
            return "t (tracing stop)";
        case 'Z':
            return "Z (zombie)";
        case 'X':
            return "X (dead)";
        case 'I':
            return "I (idle)";
        default:
            return std::string(1, c);
    }
}

struct ThreadRecord {
    pid_t tid = 0;
    std::string name;
    std::string state;
    std::vector<uintptr_t> pcs;  // call sites (return address - 1, the first frame exact)
    std::string note;            // why there is no stack
};

void describe(ThreadRecord& t) {
    std::string base = "/proc/self/task/" + std::to_string(t.tid);
    t.name = readSmallFile(base + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = readSmallFile(base + "/stat");
    // The name in parentheses may itself hold ')', so the last one is taken; the state letter
    // follows one space later, e.g. "42 (a) b) S 1" gives 'S'.
    size_t paren = stat.rfind(')');
    t.state =
        paren != std::string::npos && paren + 2 < stat.size() ? stateName(stat[paren + 2]) : "?";
}

// True when the thread has the dump signal blocked: it would never answer.
bool blocksSignal(pid_t tid) {
    std::string status = readSmallFile("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return false;
    // SigBlk is a hexadecimal mask where signal n is bit n-1; +7 skips the "SigBlk:" label and
    // strtoull skips the whitespace after it.
    unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    int bit = ThreadDumpSignal() - 1;
    return bit < 64 && ((mask >> bit) & 1ULL);
}

void takeFrames(ThreadRecord& t, void* const* frames, int depth, int skip, bool first_exact) {
    for (int i = skip; i < depth; ++i) {
        auto pc = reinterpret_cast<uintptr_t>(frames[i]);
        if (pc == 0) continue;
        bool exact = first_exact && i == skip;
        // A return address points just past its call, possibly on the next source line, so one is
        // subtracted; only the frame a signal interrupted is an exact pc.
        t.pcs.push_back(exact ? pc : pc - 1);
    }
}

bool waitAnswer(std::chrono::steady_clock::time_point deadline) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // The deadline becomes an absolute CLOCK_MONOTONIC time, the clock steady_clock reads on
    // Linux; EINTR retries with the same deadline, and a timeout returns false.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (;;) {
        if (::sem_clockwait(&g_answered, CLOCK_MONOTONIC, &ts) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void captureOther(ThreadRecord& t) {
    if (blocksSignal(t.tid)) {
        t.note = "(no stack: the thread blocks the dump signal)";
        return;
    }
    // The slot is armed before the signal is sent, so the handler finds its tid whenever it runs.
    g_slot.state.store(t.tid);
    if (::syscall(SYS_tgkill, ::getpid(), t.tid, ThreadDumpSignal()) != 0) {
        // tgkill failed, so no handler will run; the slot is disarmed before the next thread.
        g_slot.state.store(0);
        t.note = "(no stack: thread ended)";
        return;
    }
    bool answered = waitAnswer(std::chrono::steady_clock::now() + kAnswerTime);
    if (!answered) {
        pid_t armed = t.tid;
        // Disarming succeeds only if the handler has not taken the slot; otherwise it holds kBusy
        // or has finished, and its post must be consumed before the next request.
        if (g_slot.state.compare_exchange_strong(armed, 0)) {
            t.note = "(no stack: did not answer)";
            return;
        }
        // The handler has started: it finishes in moments.
        while (::sem_wait(&g_answered) != 0 && errno == EINTR) {
        }
    }
    // The handler wrote the frames before storing 0 into the state; reading
    // that 0 with acquire orders its writes before ours (the semaphore alone
    // is not an ordering the memory model or the race detector sees).
    while (g_slot.state.load(std::memory_order_acquire) != 0) {
    }
    // Frame 0 is the handler, frame 1 the signal return trampoline.
    takeFrames(t, g_slot.frames, g_slot.depth, 2, true);
}

// ---- symbolisation, outside every handler -------------------------------

struct Symbol {
    std::string function;  // demangled, with parameter types when known
    std::string position;  // "file:line" or "module+0xoffset"
};

std::string demangle(const std::string& name) {
    int status = 0;
    // A name that is not mangled, or fails to demangle, is returned unchanged; the malloc'd result
    // is freed here.
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string s(out);
    std::free(out);
    return s;
}

std::string selfExe() {
    char buf[4096];
    // readlink adds no terminator, so its returned length sizes the string; failure gives an empty
    // path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs addr2line on one module without a shell, within the deadline; its
// output lines, or none when it could not run in time.
std::vector<std::string> runAddr2line(const std::string& module,
                                      const std::vector<uintptr_t>& addrs,
                                      std::chrono::steady_clock::time_point deadline) {
    std::vector<std::string> lines;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return lines;
    // -f prints the function before each file:line and -C demangles it, so each address yields two
    // lines.
    std::vector<std::string> args = {"addr2line", "-f", "-C", "-e", module};
    for (uintptr_t a : addrs) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%jx", static_cast<uintmax_t>(a));
        args.emplace_back(hex);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin and stderr go to /dev/null and stdout to the pipe; the dup2 copy lacks O_CLOEXEC, so
    // it survives exec.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "addr2line", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return lines;
    }

    std::string out;
    bool complete = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Only end of file counts as complete output; a read error or timeout discards
            // everything read.
            complete = got == 0;
            break;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    // An unfinished child is killed, and the child is always reaped, so no process is left behind.
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete) return lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::map<uintptr_t, Symbol> symbolise(const std::vector<uintptr_t>& pcs) {
    std::map<uintptr_t, Symbol> syms;
    struct Module {
        std::vector<uintptr_t> pcs;
        std::vector<uintptr_t> addrs;  // as addr2line wants them
    };
    std::map<std::string, Module> modules;
    const std::string exe = selfExe();

    for (uintptr_t pc : pcs) {
        // Each distinct pc is looked up once, which also keeps repeats out of the addr2line
        // arguments.
        if (syms.contains(pc)) continue;
        Symbol& s = syms[pc];
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_fname) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%jx", static_cast<uintmax_t>(pc));
            s.function = "??";
            s.position = hex;
            continue;
        }
        std::string module = info.dli_fname;
        // The main program may be reported by its invocation name rather than a path, so such
        // names become /proc/self/exe for addr2line.
        if (module.empty() || module == program_invocation_name ||
            module.find('/') == std::string::npos)
            module = exe;
        auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        // Position-independent objects are addressed from their load base,
        // fixed-address executables by the absolute address.
        bool relative = true;
        if (info.dli_fbase) {
            // The ELF header sits at the load base; ET_EXEC marks a fixed-address executable.
            const auto* eh = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
            if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_type == ET_EXEC)
                relative = false;
        }
        uintptr_t addr = relative ? pc - base : pc;
        char hex[32];
        // The fallback position is always the offset from the load base, e.g. pc 0x401234 at base
        // 0x400000 gives "+0x1234".
        std::snprintf(hex, sizeof hex, "+0x%jx", static_cast<uintmax_t>(pc - base));
        s.position = module + hex;
        if (info.dli_sname) s.function = demangle(info.dli_sname);
        modules[module].pcs.push_back(pc);
        modules[module].addrs.push_back(addr);
    }

    auto deadline = std::chrono::steady_clock::now() + kSymboliseTime;
    for (auto& [module, m] : modules) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto lines = runAddr2line(module, m.addrs, deadline);
        // Fewer than two lines per address means the run failed or timed out, and the module keeps
        // the loader's names.
        if (lines.size() < 2 * m.pcs.size()) continue;
        for (size_t i = 0; i < m.pcs.size(); ++i) {
            Symbol& s = syms[m.pcs[i]];
            const std::string& fn = lines[2 * i];
            std::string pos = lines[2 * i + 1];
            // E.g. "a.cc:12 (discriminator 3)" becomes "a.cc:12".
            if (size_t d = pos.find(" (discriminator"); d != std::string::npos) pos.resize(d);
            // Without debug information addr2line guesses from the nearest
            // symbol and a stray line table; the loader's answer, which only
            // names a symbol that covers the address, is then the better one.
            bool known = !pos.empty() && !pos.starts_with("??") && !pos.ends_with(":?") &&
                         !pos.ends_with(":0");
            if (!known) continue;
            if (!fn.empty() && fn != "??") s.function = fn;
            s.position = pos;
        }
    }
    for (auto& [pc, s] : syms)
        if (s.function.empty()) s.function = "??";
    return syms;
}

}  // namespace

int ThreadDumpSignal() {
    return SIGRTMIN + 3;
}

int CountThreads() {
    // Counts the entries of /proc/self/task; 0 when it cannot be opened.
    return static_cast<int>(listThreads().size());
}

std::string DumpAllThreads() {
    // One dump at a time: the slot and semaphore serve a single request, and the lock also covers
    // the one-time installation.
    std::lock_guard dump_lock(g_dump_mu);
    std::call_once(g_installed, install);

    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<ThreadRecord> threads;
    for (pid_t tid : listThreads()) {
        ThreadRecord t;
        t.tid = tid;
        describe(t);
        if (tid == self) {
            // The calling thread reads its own stack directly; none of these frames is an
            // interrupted pc, so each is adjusted.
            void* frames[kMaxFrames];
            int depth = ::backtrace(frames, kMaxFrames);
            takeFrames(t, frames, depth, 0, false);
        } else {
            captureOther(t);
        }
        threads.push_back(std::move(t));
    }

    std::vector<uintptr_t> all;
    for (const auto& t : threads) all.insert(all.end(), t.pcs.begin(), t.pcs.end());
    auto syms = symbolise(all);

    std::string out;
    for (const auto& t : threads) {
        if (!out.empty()) out += '\n';
        out += "thread " + std::to_string(t.tid) + " \"" + t.name + "\" [" + t.state + "]:\n";
        if (!t.note.empty()) out += t.note + "\n";
        for (size_t i = 0; i < t.pcs.size(); ++i) {
            const Symbol& s = syms[t.pcs[i]];
            out += "#" + std::to_string(i) + " " + s.function + "\n\t" + s.position + "\n";
        }
    }
    return out;
}

}  // namespace tavod
