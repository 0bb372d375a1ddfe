// The "briding-devices" command: prints the bridge names held in the store.
#pragma once

#include <ostream>
#include <string_view>

#include "riggle/db/result.h"

namespace riggle::cmd {

// Prints the names of the store in `storeDir` on `out`, joined by blanks, as
// one line (an empty line when there are none). On failure nothing is printed
// and the error says what went wrong: a store that cannot be opened gives
// "Cannot connect to boltdb store (cause) at <storeDir>/local-kv.db".
db::Status BridgeList(std::string_view storeDir, std::ostream& out);

}  // namespace riggle::cmd
