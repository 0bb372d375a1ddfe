/*
 * Derives riggle's install directory from argv[0] and the working directory, and the store
 * directory below it. CleanPath normalises paths by text alone, without touching the file system,
 * and InstallDir takes the grandparent of the cleaned absolute executable path. WorkingDir prefers
 * $PWD when it names the same directory as "." and otherwise asks getcwd.
 */
#include "riggle/install_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace riggle {
namespace {

// Parent of an already cleaned path: "." for a bare name and "/" for an entry directly under the
// root.
std::string_view DirOf(std::string_view cleaned) {
    const auto slash = cleaned.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return cleaned.substr(0, slash);
}

}  // namespace

// Drops empty and "." parts and lets ".." remove the part before it; ".." with nothing to remove
// is kept only in relative paths: "a/./b/../../../c" gives "../c", and "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Using <= makes the loop visit the final part, after the last slash or the whole path when
    // there is none; it ends once start passes the end.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // A preceding ".." cannot be cancelled, so "../.." keeps both parts.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string InstallDir(std::string_view argv0, std::string_view cwd) {
    std::string abs = (!argv0.empty() && argv0.front() == '/')
                          ? CleanPath(argv0)
                          : CleanPath(std::string(cwd) + "/" + std::string(argv0));
    // Two levels up from the executable: "/opt/r/bin/riggle" gives "/opt/r".
    return std::string(DirOf(DirOf(abs)));
}

std::string StoreDir(std::string_view installDir, bool systemDocker) {
    // A root install directory becomes empty, so the result starts with one slash and not "//".
    std::string dir(installDir == "/" ? "" : installDir);
    return dir + (systemDocker ? "/system-docker/network/files" : "/var/lib/docker/network/files");
}

std::optional<std::string> WorkingDir() {
    struct stat dot, pwd;
    const char* env = std::getenv("PWD");
    // $PWD is used only when it is absolute and has the same device and inode as ".", which keeps
    // a symlinked path the shell reported.
    if (env != nullptr && env[0] == '/' && ::stat(".", &dot) == 0 && ::stat(env, &pwd) == 0 &&
        dot.st_dev == pwd.st_dev && dot.st_ino == pwd.st_ino) {
        return std::string(env);
    }
    std::vector<char> buf(4096);
    // Doubles the buffer while getcwd reports ERANGE; any other failure yields no directory.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

}  // namespace riggle
