// The five changes vexil makes to the host's container networking. Each runs
// once per process, ends with tarn::Exit() whichever way it returns, stops at
// its first failing step and undoes nothing.
#pragma once

#include <string>

#include "drivers/tarn/wrapper.h"

namespace vexil::libvexil {

using tarn::Result;

Result<void> CreateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcpRange, bool display);
Result<void> UpdateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcpRange, bool display);
Result<void> DeleteVswitch(const std::string& bridge);
Result<void> SetDHCPd(const std::string& bridge, const std::string& addr, const std::string& mask,
                      const std::string& dhcpRange, const std::string& dnsServers,
                      const std::string& action);
Result<void> CreatePhyBridge(const std::string& ifname, const std::string& bridge);

}  // namespace vexil::libvexil
