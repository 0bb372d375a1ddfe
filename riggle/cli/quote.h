// Quoting of a text the way Go's %q verb (strconv.Quote) writes it.
#pragma once

#include <string>
#include <string_view>

namespace riggle::cli {

// Double-quoted, with \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes and bytes that are not UTF-8, \u00NN for C1 controls; other
// characters as they are.
std::string GoQuote(std::string_view s);

}  // namespace riggle::cli
