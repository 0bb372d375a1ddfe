/*
 * Opens the store in the given directory, reads its bridge names, closes it, and prints the names
 * on one line separated by blanks. Any failure becomes a Status and nothing is printed.
 */
#include "riggle/cmd/bridge_list.h"

#include <string>

#include "riggle/db/bridge_names.h"
#include "riggle/db/store.h"

namespace riggle::cmd {

db::Status BridgeList(std::string_view storeDir, std::ostream& out) {
    const std::string path = std::string(storeDir) + "/" + std::string(db::kStoreFileName);
    auto store = db::NewStore(storeDir);
    if (!store) {
        return db::Fail("Cannot connect to boltdb store (" + store.error().message + ") at " +
                        path);
    }
    auto names = db::GetBridgeNames(*store);
    // The store is closed before the names are checked, so it is closed on the error path as well
    // as on success.
    store->Close();
    if (!names) return db::Fail(db::Wrap("cannot list the bridges in " + path, names.error()));

    std::string line;
    for (const auto& name : *names) {
        // The check compares addresses rather than values, so duplicate names still get a blank
        // between them: "br0", "br0" prints "br0 br0".
        if (&name != &names->front()) line += ' ';
        line += name;
    }
    out << line << '\n';
    return {};
}

}  // namespace riggle::cmd
