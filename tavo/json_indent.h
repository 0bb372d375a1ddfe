// The indented form of a JSON answer, as tavo prints it by default.
//
// Not a re-encoding: numbers and strings are copied byte for byte (a daemon's
// 1.50 or "\u00e9" stays as sent), only the white space between tokens
// changes. Two spaces per level, ": " after keys, empty objects and arrays on
// one line. White space before the value is dropped, white space after it is
// kept as it is. Text that is not exactly one JSON value gives empty output.
#pragma once

#include <string>
#include <string_view>

namespace tavo::cli {

std::string IndentJSON(std::string_view src);

}  // namespace tavo::cli
