// The table of loaded services, kept in line with the service files on disk,
// and the three services routes. The daemon owns the table and hands it to the
// handlers; like the services, it is used on the event loop only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavod/request.h"
#include "tavod/response.h"
#include "tavod/service.h"

namespace tavod {

class serviceManager {
  public:
    explicit serviceManager(boost::asio::any_io_executor loop, Launcher launch = StartProcess)
        : loop_(std::move(loop)), launch_(std::move(launch)) {}

    // Loads the "*.service" files of ConfigPath("services"): new names are
    // added (enabled ones started), vanished or invalid ones stopped and
    // removed; a loaded service keeps its configuration and run. `done` runs
    // once the removed services have stopped.
    void Reload(std::function<void()> done = {});
    // Stops every service; `done` runs when all are stopped.
    void StopAll(std::function<void()> done);

    std::shared_ptr<Service> Find(const std::string& name);
    // All services.
    std::vector<std::shared_ptr<Service>> All();
    // Exact name first; otherwise the one service whose name contains the
    // segment. nullptr when none or several match; `rewritten` tells whether
    // the match was partial.
    std::shared_ptr<Service> Match(const std::string& segment, bool& partial);

  private:
    boost::asio::any_io_executor loop_;
    Launcher launch_;
    std::map<std::string, std::shared_ptr<Service>> services_;
};

ResponsePtr servicesGet(serviceManager& services, const Request& r, const std::string& user);
// Both answer once the services they stop have stopped.
ResponsePtr servicesPut(serviceManager& services, const Request& r, const std::string& user);
ResponsePtr servicesNameStop(serviceManager& services, const Request& r, const std::string& user);

}  // namespace tavod
