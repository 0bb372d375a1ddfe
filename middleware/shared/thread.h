// Starting a thread (move-only work welcome), with the failure (no thread left to give, a bad stack
// size) returned as an error instead of thrown or hidden.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "middleware/shared/error.h"

namespace tavo {

// Runs `fn` on a detached thread with a stack of `stack_bytes` (0: the
// system's default). On failure `fn` has not run and is dropped; the error
// reads "cannot start a thread: <reason>".
Status StartDetached(std::move_only_function<void()> fn, std::size_t stack_bytes = 0);

// Runs `fn` on a joinable thread (default stack), same error text.
Result<std::thread> StartJoinable(std::move_only_function<void()> fn);

}  // namespace tavo
