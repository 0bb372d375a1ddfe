// Result types of the store layer (see error.h for the policy).
#pragma once

#include <expected>

#include "riggle/db/error.h"

namespace riggle::db {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
    return std::unexpected(Error(std::move(msg)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace riggle::db
