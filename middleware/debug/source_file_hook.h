// Adds the call site to log entries: field "source_file" = "<dir>/<file>:<line>"
// (the directory's own name, not the whole path). Installed when TAVO_DEBUG is set.
#pragma once

#include "middleware/shared/log.h"

namespace tavo::debug {

struct SourceFileHook {
    log::Level LogLevel = log::Level::Debug;  // the highest level it acts on
    void Fire(log::Entry& e) const;
};

// Lowers the logger to debug and installs the hook (both bus programs do this
// at start when TAVO_DEBUG is non-empty).
void EnableDebugLogging();
// "dir/file:line" for a source path, or empty when the path has no directory.
std::string SourceFileField(const char* path, unsigned line);

}  // namespace tavo::debug
