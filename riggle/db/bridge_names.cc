#include "riggle/db/bridge_names.h"

#include <nlohmann/json.hpp>

#include "riggle/db/key.h"

namespace riggle::db {

namespace {

// The store file is not ours; a value nesting deeper than any bridge
// configuration is refused before it is parsed, as the bus programs bound
// their JSON (riggle does not link their JSON kit).
constexpr int kMaxJSONDepth = 512;

bool NestsTooDeep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJSONDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<std::string> BridgeNameOf(std::string_view config) {
    if (NestsTooDeep(config)) return Fail("invalid JSON: nested too deeply");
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
            return Fail(Wrap("cannot decode the configuration of \"" + kv.key + "\"", name.error()));
        }
        if (*name != "docker0" && *name != "lxcbr0") names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace riggle::db
