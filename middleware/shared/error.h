// Error policy of the whole system.
//
// Expected outcomes (a missing file, a refused connection, bad input) are values:
// every fallible operation returns `Result<T>` (std::expected<T, Error>) and the
// caller decides. Nothing throws across our module boundaries; where a library
// throws (nlohmann::json, yaml-cpp, Boost), the call site catches and converts.
// Only a program's `main` turns an error into an exit status.
//
// Errors that wrap a cause read "short phrase: cause" (see `Wrap`). A few errors
// are recognised by identity rather than by text (the wrong-arguments error, the
// daemon's stop reason); those carry a tag pointer.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "middleware/shared/error_value.h"

namespace tavo {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
    return std::unexpected(Error(std::move(msg)));
}
inline std::unexpected<Error> Fail(Error e) {
    return std::unexpected(std::move(e));
}

// errno text in the form system calls report it ("no such file or directory"
// style is Go's; we keep strerror's own wording, prefixed by the operation).
std::string ErrnoText(int err);
Error SysError(std::string_view op, std::string_view path, int err);
// The whole content of a file; a failure is a SysError ("open <path>: ...").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tavo
