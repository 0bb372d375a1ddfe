// The table of loaded services, kept in line with the service files on disk,
// and the three services routes.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavod/request.h"
#include "tavod/response.h"
#include "tavod/service.h"

namespace tavod {

class serviceManager {
public:
    // Loads the "*.service" files of ConfigPath("services"): new names are
    // added (enabled ones started), vanished or invalid ones stopped and
    // removed; a loaded service keeps its configuration and run. Never fails.
    tavo::Status Reload();

    std::shared_ptr<Service> Find(const std::string& name);
    // All services, copied under the read lock.
    std::vector<std::shared_ptr<Service>> All();
    // Exact name first; otherwise the one service whose name contains the
    // segment. nullptr when none or several match; `rewritten` tells whether
    // the match was partial.
    std::shared_ptr<Service> Match(const std::string& segment, bool& partial);

private:
    std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<Service>> Services;
};

serviceManager& Manager();

ResponsePtr servicesGet(const Request& r, const std::string& user);
ResponsePtr servicesPut(const Request& r, const std::string& user);
ResponsePtr servicesNameStop(const Request& r, const std::string& user);

}  // namespace tavod
