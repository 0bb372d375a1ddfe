// The process-wide levelled logger of the bus programs.
//
// Lines are written whole (one write per line) to standard error by default, in
// the key=value text form: time="<RFC 3339>" level=<level> msg="<message>" and
// then any fields, sorted by key. A fatal message ends the process with status 1.
// Hooks see each entry before it is written and may add fields; the source-file
// hook uses the call site captured here with std::source_location.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/strfmt.h"

namespace tavo::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug };

struct Field {
    std::string key;
    std::string value;
};

struct Entry {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::source_location where;
};

// A hook acts on entries whose level is at most `max_level` (more severe or equal).
void AddHook(Level max_level, std::function<void(Entry&)> hook);
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// Redirects output to another descriptor (tests); -1 restores standard error.
void SetOutputFd(int fd);

void Write(Level level, std::string message, std::source_location where,
           std::vector<Field> fields = {});

// The format string carries the call site, so `Infof("x %d", n)` logs where it
// was called from without macros.
struct Fmt {
    std::string_view text;
    std::source_location where;
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view> Fmt(
        const S& s, std::source_location w = std::source_location::current())
        : text(s), where(w) {}
};

template <class... A>
void Logf(Level level, Fmt f, const A&... a) {
    if (!Enabled(level)) return;
    Write(level, Sprintf(f.text, a...), f.where);
}
template <class... A>
void Debugf(Fmt f, const A&... a) {
    Logf(Level::Debug, f, a...);
}
template <class... A>
void Infof(Fmt f, const A&... a) {
    Logf(Level::Info, f, a...);
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
    Logf(Level::Warning, f, a...);
}
template <class... A>
void Errorf(Fmt f, const A&... a) {
    Logf(Level::Error, f, a...);
}
// Logs at fatal level and ends the process with status 1.
[[noreturn]] void FatalText(std::string message, std::source_location where);
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
    FatalText(Sprintf(f.text, a...), f.where);
}

std::string_view LevelName(Level level);
// The text form of one entry, without the line end (exposed for tests).
std::string FormatEntry(const Entry& e, std::string_view time_text);

}  // namespace tavo::log
