// The error value of the whole tree, without the Result aliases.
//
// Split from error.h so that code built by a compiler whose standard library
// lacks <expected> (the riggle reader's fuzz target, built by clang against
// libstdc++) can still carry the same Error. Everyone else includes error.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavo {

struct Error {
    std::string message;
    const void* tag = nullptr;  // identity of a well-known error, or null
    int sys_errno = 0;          // the errno behind a system call's failure, or 0

    Error() = default;
    explicit Error(std::string msg, const void* t = nullptr) : message(std::move(msg)), tag(t) {}

    const std::string& what() const { return message; }
    bool Is(const Error& other) const { return tag != nullptr && tag == other.tag; }
};

// "phrase: cause"
inline Error Wrap(std::string_view phrase, const Error& cause) {
    std::string m(phrase);
    m += ": ";
    m += cause.message;
    return Error(std::move(m));
}

}  // namespace tavo
