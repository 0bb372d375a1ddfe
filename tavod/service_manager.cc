/*
 * Keeps a name-keyed table of services in step with the "*.service" files of the services config
 * folder, and serves the services routes over that table. Reload reads each file, adds and starts
 * new enabled names, and stops and drops names that no valid file still declares; a name that is
 * already loaded keeps its running service. A shared countdown joins the stop completions of
 * Reload and StopAll, so one callback fires after the last stop. The route handlers check the user
 * first; reloads and stops return a deferred response that this callback resolves.
 */
#include "tavod/service_manager.h"

#include <glob.h>

#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "tavod/service_config.h"

namespace tavod {

using tavo::log::Debugf;
using tavo::log::Errorf;
using tavo::log::Infof;

namespace {

// Runs `done` once `n` completions have been counted.
std::function<void()> CountDown(size_t n, std::function<void()> done) {
    // With nothing to wait for, done runs at once and an empty function is returned, which callers
    // never invoke because they loop over zero services.
    if (n == 0) {
        if (done) done();
        return {};
    }
    // Every copy handed to a Stop shares this counter; with n=3, the third call brings it to 0 and
    // runs done.
    auto left = std::make_shared<size_t>(n);
    return [left, done = std::move(done)] {
        if (--*left == 0 && done) done();
    };
}

}  // namespace

void serviceManager::Reload(std::function<void()> done) {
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
        // Every loaded name starts at 0 and each valid file naming it raises the count, so a name
        // still at 0 after the loop has lost its file. A second file with an already-seen name
        // counts but is skipped as existing.
        std::map<std::string, int> count;
        for (auto& [name, _] : services_) count[name] = 0;
        for (const auto& path : files) {
            auto cfg = ReadServiceConfig(path);
            if (!cfg) {
                // The first line is the one operators and scripts look for; the
                // second says what is wrong with the file (its text names it).
                Errorf("No service name found in %s", path);
                Errorf("Service file skipped: %v", cfg.error());
                continue;
            }
            ++count[cfg->Name];
            if (services_.count(cfg->Name)) {
                Infof("Exist Service [%s] at [%s]", cfg->Name, path);
                continue;
            }
            Infof("Add Service [%s] at [%s]", cfg->Name, path);
            auto svc = std::make_shared<Service>(*cfg, loop_, launch_);
            services_[cfg->Name] = svc;
            if (cfg->Enable) to_start.push_back(svc);
        }
        // The table reaches its final form here, before any start or stop is issued.
        for (auto& [name, n] : count) {
            if (n != 0) continue;
            Infof("Delete Service %s", name);
            to_stop.push_back(services_[name]);
            services_.erase(name);
        }
    }
    // A failed start is not reported to the caller; its result is discarded.
    for (auto& s : to_start) (void)s->Start();
    // done waits only for removed services; with none removed it runs right here.
    auto one_stopped = CountDown(to_stop.size(), std::move(done));
    for (auto& s : to_stop) s->Stop(one_stopped);
}

void serviceManager::StopAll(std::function<void()> done) {
    auto all = All();
    auto one_stopped = CountDown(all.size(), std::move(done));
    for (auto& s : all) s->Stop(one_stopped);
}

std::shared_ptr<Service> serviceManager::Find(const std::string& name) {
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Service>> serviceManager::All() {
    std::vector<std::shared_ptr<Service>> out;
    out.reserve(services_.size());
    for (auto& [_, s] : services_) out.push_back(s);
    return out;
}

// An exact name wins. Otherwise, with services "syslog" and "logrotate", "log" matches both and
// gives nullptr with partial false, while "sys" gives syslog with partial true.
std::shared_ptr<Service> serviceManager::Match(const std::string& segment, bool& partial) {
    partial = false;
    auto it = services_.find(segment);
    if (it != services_.end()) return it->second;
    std::shared_ptr<Service> found;
    for (auto& [name, s] : services_) {
        if (name.find(segment) == std::string::npos) continue;
        if (found) return nullptr;  // a second candidate: no preference
        found = s;
    }
    partial = found != nullptr;
    return found;
}

namespace {

bool Admin(const std::string& user) {
    return user == "admin" || user == "@";
}

Json ListResult(serviceManager& services) {
    Json result = Json::object();
    for (auto& s : services.All())
        result[s->Name()] = {{"config", {{"duration", s->Duration()}, {"exec", s->ExecStart()}}},
                             {"state", s->StateStr()}};
    return result;
}

}  // namespace

ResponsePtr servicesGet(serviceManager& services, const Request&, const std::string& user) {
    if (!Admin(user)) return Forbidden();
    return SyncResponse(ListResult(services));
}

ResponsePtr servicesPut(serviceManager& services, const Request&, const std::string& user) {
    if (!Admin(user)) return Forbidden();
    auto answer = Deferred();
    // The table outlives every request (both belong to the daemon).
    services.Reload([answer, &services] { answer->Resolve(SyncResponse(ListResult(services))); });
    return answer;
}

ResponsePtr servicesNameStop(serviceManager& services, const Request& r, const std::string& user) {
    if (!Admin(user)) return Forbidden();
    auto svc = services.Find(r.Var("name"));
    if (!svc) return NotFound();
    auto answer = Deferred();
    // svc is captured so that the service outlives its stop and its final state can be reported.
    svc->Stop([answer, svc] {
        answer->Resolve(SyncResponse(Json{{"name", svc->Name()}, {"state", svc->StateStr()}}));
    });
    return answer;
}

}  // namespace tavod
