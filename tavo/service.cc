/*
 * Implements the service command. list prints the daemon's services answer as a table, and stop
 * and reload send a PUT and then list again. ServiceTable turns the answer into rows of name,
 * state and exec, leaving a cell empty where a field is missing or not a string, and passes them
 * to RenderTable.
 */
#include "tavo/service.h"

#include <algorithm>

#include "middleware/shared/strfmt.h"
#include "tavo/get.h"
#include "tavo/table.h"

namespace tavo::cli {

namespace {

// A null pointer or a non-string value gives an empty cell.
std::string Text(const Json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string ServiceTable(std::int64_t code, const Json& result,
                         const std::optional<std::string>& name) {
    std::vector<std::vector<std::string>> rows;
    if (code == 200 && result.is_object()) {
        std::vector<std::string> names;
        for (auto it = result.begin(); it != result.end(); ++it)
            if (!name || it.key() == *name) names.push_back(it.key());
        // Sorting makes the row order independent of the object's iteration order.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            const Json& svc = result.at(n);
            const Json* state = svc.is_object() ? FindKey(svc, "state") : nullptr;
            const Json* config = svc.is_object() ? FindKey(svc, "config") : nullptr;
            // Exec is read only when config is an object; otherwise its cell stays empty.
            const Json* exec = config && config->is_object() ? FindKey(*config, "exec") : nullptr;
            rows.push_back({n, Text(state), Text(exec)});
        }
    }
    return RenderTable({"Service Name", "State", "Exec"}, rows);
}

Status serviceCmd::run(const std::vector<std::string>& args) {
    // No arguments means list. stop without a name, or any other word, prints usage and returns
    // success.
    std::string word = args.empty() ? "list" : args[0];
    if (word == "list")
        return list(args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt);
    if (word == "reload") return reload();
    if (word == "stop" && args.size() > 1) return stop(args[1]);
    WriteOut(Sprintf("usage: %s", usage()));
    return {};
}

Status serviceCmd::list(const std::optional<std::string>& name) {
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    auto r = c->Get("services");
    if (!r) return exchangeFailed(r.error());
    WriteOut(ServiceTable(r->Code, r->Result, name));
    return {};
}

Status serviceCmd::stop(const std::string& name) {
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    auto r = c->Put(Sprintf("services/%s/stop", name));
    if (!r) return exchangeFailed(r.error());
    (void)list(name);  // its failure is logged, not returned
    return {};
}

Status serviceCmd::reload() {
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    auto r = c->Put("services");
    if (!r) return exchangeFailed(r.error());
    (void)list(std::nullopt);
    return {};
}

}  // namespace tavo::cli
