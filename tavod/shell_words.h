// Splitting of a command line into words the way a POSIX shell quotes them, with
// no expansion of any kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavod {

// Space, tab, CR and LF separate words. "..." groups, with backslash escapes for
// \" \\ \$ \` only (a backslash before anything else stays) and \<newline>
// removed; '...' groups literally; outside quotes a backslash escapes the next
// character, and \<newline> is removed. A '#' where a word would begin starts a
// comment to the end; inside a word it is ordinary. Every other character,
// including | ; & < > $, is ordinary.
//
// A quoting error (an unclosed quote, a backslash at the very end) is not
// reported: the words completed before the broken one are returned.
std::vector<std::string> SplitShellWords(std::string_view line);

}  // namespace tavod
