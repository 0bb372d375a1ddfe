#include "middleware/debug/source_file_hook.h"

#include <string>

namespace tavo::debug {

std::string SourceFileField(const char* path, unsigned line) {
    std::string p = path ? path : "";
    auto slash = p.rfind('/');
    if (slash == std::string::npos || p.empty()) return "";
    std::string file = p.substr(slash + 1);
    std::string dir = p.substr(0, slash);
    auto dslash = dir.rfind('/');
    if (dslash != std::string::npos) dir = dir.substr(dslash + 1);
    return dir + "/" + file + ":" + std::to_string(line);
}

void SourceFileHook::Fire(log::Entry& e) const {
    // The logger captures the caller's position itself, so no frame walk is
    // needed; entries made inside the logger carry no position and get no field.
    std::string f = SourceFileField(e.where.file_name(), e.where.line());
    if (!f.empty()) e.fields.push_back({"source_file", std::move(f)});
}

void EnableDebugLogging() {
    log::SetLevel(log::Level::Debug);
    SourceFileHook hook{log::Level::Debug};
    log::AddHook(hook.LogLevel, [hook](log::Entry& e) { hook.Fire(e); });
}

}  // namespace tavo::debug
