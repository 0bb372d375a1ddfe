#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace vexil::tarn {

// One DHCP service as the host library keeps it; every field is text.
struct DHCPConf {
    std::string IfName;
    std::string IPStart;
    std::string IPEnd;
    std::string DHCPMask;
    std::string DHCPStatus;
    std::string MaxLeaseTime;
    std::string DNSFst;
    std::string DNSSnd;
    std::string Routers;
};

DHCPConf NewDHCPdConf(std::string ifname, std::string start, std::string end, std::string mask,
                      std::string dns1, std::string dns2, std::string router);

// Compact JSON with the nine keys in field order; empty fields are kept.
std::string EncodeDHCPConf(const DHCPConf& conf);

// Reads a stored record: keys other than the nine are dropped, missing or null
// ones stay empty; a non-object or a non-text value is refused.
std::expected<DHCPConf, std::string> DHCPConfFromJSON(const nlohmann::json& value);

}  // namespace vexil::tarn
