// How deep JSON text may nest, checked before a parser sees it. The JSON
// libraries and the walks over a decoded value recurse once per level, so
// text from outside is held to one bound everywhere.
#pragma once

#include <string_view>

namespace tavo {

// Deepest nesting of arrays and objects any program of the tree accepts.
inline constexpr int kMaxJSONDepth = 512;

// True when the arrays and objects of `text` nest deeper than `max_depth`.
// Brackets inside strings (escapes included) do not count; the text is not
// otherwise checked, that is left to the parser.
bool JSONNestsTooDeep(std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace tavo
