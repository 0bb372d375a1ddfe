/*
 * Overwrites a bridge record's IPv4 addressing with static values, disables IPv6 and sets
 * forwarding; display_name is written only when display is true, e.g. bridge "br1" gives
 * "Container Network (br1)".
 */
#include "bridge_conf.h"

namespace vexil::tarn {

nlohmann::json& UpdateBridgeConf(nlohmann::json& conf, const std::string& bridge,
                                 const std::string& addr, const std::string& mask,
                                 const std::string& gateway, bool display) {
    if (display) conf["display_name"] = "Container Network (" + bridge + ")";
    conf["ip4_type"] = "STATIC";
    conf["ip"] = addr;
    conf["subnet_mask"] = mask;
    conf["default_gateway"] = gateway;
    conf["ip6_type"] = "DISABLED";
    conf["iptables_forward"] = "1";
    return conf;
}

}  // namespace vexil::tarn
