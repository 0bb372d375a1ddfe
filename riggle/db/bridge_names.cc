#include "riggle/db/bridge_names.h"

#include <nlohmann/json.hpp>

#include "middleware/shared/json_depth.h"
#include "riggle/db/key.h"

namespace riggle::db {

Result<std::string> BridgeNameOf(std::string_view config) {
    // The store file is not ours; a value nesting deeper than any bridge
    // configuration is refused before it is parsed.
    if (tavo::JSONNestsTooDeep(config)) return Fail("invalid JSON: nested too deeply");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(config);
    } catch (const nlohmann::json::exception& e) {
        return Fail(std::string("invalid JSON: ") + e.what());
    }
    if (doc.is_null()) return std::string();  // decodes as an empty map
    if (!doc.is_object()) return Fail("not a JSON object");
    const auto it = doc.find("BridgeName");
    if (it == doc.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

Result<std::vector<std::string>> GetBridgeNames(const Store& store) {
    auto entries = store.List(Key({"bridge"}));
    if (!entries) return Fail(entries.error());
    std::vector<std::string> names;
    for (const auto& kv : *entries) {
        auto name = BridgeNameOf(kv.value);
        if (!name) {
            return Fail(
                Wrap("cannot decode the configuration of \"" + kv.key + "\"", name.error()));
        }
        if (*name != "docker0" && *name != "lxcbr0") names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace riggle::db
