#include "tavod/service_manager.h"

#include <glob.h>

#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "tavod/service_config.h"

namespace tavod {

using tavo::log::Debugf;
using tavo::log::Errorf;
using tavo::log::Infof;

serviceManager& Manager() {
    static serviceManager m;
    return m;
}

tavo::Status serviceManager::Reload() {
    std::string dir = tavo::ConfigPath("services");
    Debugf("[Service][Manager] Reload at %s", dir);
    std::vector<std::string> files;
    glob_t g{};
    std::string pattern = dir + "/*.service";
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);  // glob sorts
    globfree(&g);

    std::vector<std::shared_ptr<Service>> to_start, to_stop;
    {
        std::unique_lock lk(mu_);
        std::map<std::string, int> count;
        for (auto& [name, _] : Services) count[name] = 0;
        for (const auto& path : files) {
            auto cfg = ReadServiceConfig(path);
            if (!cfg) {
                Errorf("No service name found in %s", path);
                continue;
            }
            ++count[cfg->Name];
            if (Services.count(cfg->Name)) {
                Infof("Exist Service [%s] at [%s]", cfg->Name, path);
                continue;
            }
            Infof("Add Service [%s] at [%s]", cfg->Name, path);
            auto svc = std::make_shared<Service>(*cfg);
            Services[cfg->Name] = svc;
            if (cfg->Enable) to_start.push_back(svc);
        }
        for (auto& [name, n] : count) {
            if (n != 0) continue;
            Infof("Delete Service %s", name);
            to_stop.push_back(Services[name]);
            Services.erase(name);
        }
    }
    // Starts and stops happen after the table's lock is released, so request
    // routing is not held up by a slow stop.
    for (auto& s : to_start) (void)s->Start();
    for (auto& s : to_stop) (void)s->Stop();
    return {};
}

std::shared_ptr<Service> serviceManager::Find(const std::string& name) {
    std::shared_lock lk(mu_);
    auto it = Services.find(name);
    return it == Services.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Service>> serviceManager::All() {
    std::shared_lock lk(mu_);
    std::vector<std::shared_ptr<Service>> out;
    for (auto& [_, s] : Services) out.push_back(s);
    return out;
}

std::shared_ptr<Service> serviceManager::Match(const std::string& segment, bool& partial) {
    std::shared_lock lk(mu_);
    partial = false;
    auto it = Services.find(segment);
    if (it != Services.end()) return it->second;
    std::shared_ptr<Service> found;
    for (auto& [name, s] : Services) {
        if (name.find(segment) == std::string::npos) continue;
        if (found) return nullptr;  // a second candidate: no preference
        found = s;
    }
    partial = found != nullptr;
    return found;
}

namespace {

bool Admin(const std::string& user) { return user == "admin" || user == "@"; }

Json ListResult() {
    Json result = Json::object();
    for (auto& s : Manager().All())
        result[s->Name()] = {{"config", {{"duration", s->Duration()}, {"exec", s->ExecStart()}}},
                             {"state", s->StateStr()}};
    return result;
}

}  // namespace

ResponsePtr servicesGet(const Request&, const std::string& user) {
    if (!Admin(user)) return Forbidden();
    return SyncResponse(ListResult());
}

ResponsePtr servicesPut(const Request&, const std::string& user) {
    if (!Admin(user)) return Forbidden();
    (void)Manager().Reload();
    return SyncResponse(ListResult());
}

ResponsePtr servicesNameStop(const Request& r, const std::string& user) {
    if (!Admin(user)) return Forbidden();
    auto svc = Manager().Find(r.Var("name"));
    if (!svc) return NotFound();
    (void)svc->Stop();
    return SyncResponse(Json{{"name", svc->Name()}, {"state", svc->StateStr()}});
}

}  // namespace tavod
