// Writing a whole text to a descriptor, the one loop every writer of the tree
// uses.
#pragma once

#include <string_view>

#include "middleware/shared/error.h"

namespace tavo {

// Writes all of `text` to `fd`: retries after EINTR, carries on after a partial
// write and, on a non-blocking descriptor that is full (EAGAIN), waits until it
// takes more. A failure is a SysError "write: <reason>" with its errno.
Status WriteAll(int fd, std::string_view text);

}  // namespace tavo
