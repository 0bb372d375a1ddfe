// The Linux bridge names of Docker's bridge networks, read from the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "riggle/db/result.h"
#include "riggle/db/store.h"

namespace riggle::db {

// The "BridgeName" of one bridge network's configuration (JSON text). A
// missing name, or one that is not a string, is the empty name; text that is
// not a JSON object (or null) is an error.
Result<std::string> BridgeNameOf(std::string_view config);

// Names of all bridge entries in key order, without Docker's and LXC's
// default bridges ("docker0", "lxcbr0"); duplicates stay.
Result<std::vector<std::string>> GetBridgeNames(const Store& store);

}  // namespace riggle::db
