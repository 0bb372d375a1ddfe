// Error policy of riggle.
//
// Expected outcomes (a store that cannot be opened, a damaged file, a value that
// is not JSON) are values of the tree's one error type: the store layer returns
// `Result<T>` (result.h) and the format reader, which must also build with the
// fuzzing compiler (no <expected> there), returns `std::optional<Error>` beside
// an output argument. Nothing throws across our modules; nlohmann::json's
// exceptions are caught where it is called. Only `main` turns an error into an
// exit status.
#pragma once

#include "middleware/shared/error_value.h"

namespace riggle::db {

using Error = tavo::Error;
using tavo::Wrap;  // "phrase: cause"

}  // namespace riggle::db
