/*
 * Holds the process-wide logger state and turns each call into one text line. Write checks the
 * atomic level, copies the hook list under its mutex, lets each matching hook edit the entry, then
 * formats it with FormatEntry and the local time from NowText and writes it with one WriteAll to
 * the descriptor in g_fd. SetLevel, SetOutputFd and AddHook may change that shared state at any
 * time. FatalText logs through Write and then exits with status 1.
 */
#include "middleware/shared/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "middleware/shared/write_all.h"

namespace tavo::log {
namespace {

// A registered hook and the least severe level it still runs for.
struct HookEntry {
    Level max_level;
    std::function<void(Entry&)> fn;
};

// Level numbers grow as severity falls (Panic 0, Debug 5), so an entry passes when its number is
// at most this one; Info by default.
std::atomic<int> g_level{static_cast<int>(Level::Info)};
// Descriptor 2, standard error, until SetOutputFd changes it.
std::atomic<int> g_fd{2};
std::mutex g_hooks_mu;
std::vector<HookEntry> g_hooks;

// True when any byte lies outside letters, digits and - . _ / @ ^ +; an empty value needs no
// quoting and is written bare.
bool NeedsQuoting(std::string_view s) {
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                     c == '+';
        if (!plain) return true;
    }
    return false;
}

void AppendValue(std::string& out, std::string_view v) {
    if (NeedsQuoting(v))
        out += Quote(v);
    else
        out += v;
}

// Local wall-clock time to the second, then the zone offset as Z or a sign with hh:mm; for example
// a tm_gmtoff of -18000 gives 18000/3600 = 5 hours and 0 minutes, so "-05:00".
std::string NowText() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
    long off = lt.tm_gmtoff;
    if (off == 0) {
        std::snprintf(buf + n, sizeof buf - n, "Z");
    } else {
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600,
                      (off % 3600) / 60);
    }
    return buf;
}

}  // namespace

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    // Reached only for a value outside the six named levels, such as one cast from an int.
    return "unknown";
}

void AddHook(Level max_level, std::function<void(Entry&)> hook) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks.push_back({max_level, std::move(hook)});
}
void SetLevel(Level level) {
    g_level.store(static_cast<int>(level));
}
Level GetLevel() {
    return static_cast<Level>(g_level.load());
}
// For example, at the default Info (4), Error (2) passes and Debug (5) does not.
bool Enabled(Level level) {
    return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}
void SetOutputFd(int fd) {
    g_fd.store(fd < 0 ? 2 : fd);
}

// The message is always quoted, after its trailing newlines are trimmed so it stays on one line;
// field values are quoted only when NeedsQuoting says so.
std::string FormatEntry(const Entry& e, std::string_view time_text) {
    std::string line = "time=\"";
    line += time_text;
    line += "\" level=";
    line += LevelName(e.level);
    line += " msg=";
    std::string_view msg = e.message;
    while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    line += Quote(msg);
    // Sorts pointers so the fields are not copied; stable_sort keeps fields with equal keys in the
    // order they were added.
    std::vector<const Field*> sorted;
    sorted.reserve(e.fields.size());
    for (const auto& f : e.fields) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto* a, auto* b) { return a->key < b->key; });
    for (const auto* f : sorted) {
        line += ' ';
        line += f->key;
        line += '=';
        AppendValue(line, f->value);
    }
    return line;
}

void Write(Level level, std::string message, std::source_location where,
           std::vector<Field> fields) {
    // Filtering first spares disabled levels the hooks and the formatting.
    if (!Enabled(level)) return;
    Entry e{level, std::move(message), std::move(fields), where};
    {
        // Hooks run on a copy, so g_hooks_mu is not held while they run and a hook that logs or
        // calls AddHook does not block on it; a hook added during this call does not see this
        // entry.
        std::vector<HookEntry> hooks;
        {
            std::lock_guard lk(g_hooks_mu);
            hooks = g_hooks;
        }
        // A hook runs when the entry is at least as severe as its max_level; a Warning (3) hook
        // sees Error (2) but not Info (4).
        for (auto& h : hooks)
            if (static_cast<int>(level) <= static_cast<int>(h.max_level)) h.fn(e);
    }
    std::string line = FormatEntry(e, NowText());
    line += '\n';
    // A log line that cannot be written has nowhere else to be reported.
    (void)WriteAll(g_fd.load(), line);
}

void FatalText(std::string message, std::source_location where) {
    // Write still filters by level, so if the level is set to Panic the message is dropped, but
    // the process still exits.
    Write(Level::Fatal, std::move(message), where);
    std::exit(1);
}

}  // namespace tavo::log
