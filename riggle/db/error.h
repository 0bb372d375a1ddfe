// Error policy of riggle.
//
// Expected outcomes (a store that cannot be opened, a damaged file, a value that
// is not JSON) are values: the store layer returns `Result<T>` (result.h) and
// the format reader, which must also build with the fuzzing compiler, returns
// `std::optional<Error>` beside an output argument. Nothing throws across our
// modules; nlohmann::json's exceptions are caught where it is called. Only
// `main` turns an error into an exit status.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace riggle::db {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
};

// "phrase: cause"
inline Error Wrap(std::string_view phrase, const Error& cause) {
    std::string m(phrase);
    m += ": ";
    m += cause.message;
    return Error(std::move(m));
}

}  // namespace riggle::db
