// Where riggle finds Docker's store: relative to its own installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace riggle {

// Lexical clean-up of a slash-separated path, as Go's path/filepath.Clean does.
std::string CleanPath(std::string_view path);

// The installation directory: the directory two levels above the program's
// path as typed (argv[0]), made absolute against `cwd`. No links are resolved.
std::string InstallDir(std::string_view argv0, std::string_view cwd);

// The store directory below the installation directory.
std::string StoreDir(std::string_view installDir, bool systemDocker);

// The working directory as the shell knows it: $PWD when it names the same
// directory as ".", else the kernel's path.
std::optional<std::string> WorkingDir();

}  // namespace riggle
