/*
 * Converts DHCPConf to and from the host library's JSON through one table, kFields, which pairs
 * each library key with a member pointer. EncodeDHCPConf walks the table in order into an
 * insertion-ordered object, so output keys follow the table. DHCPConfFromJSON walks the same
 * table, finding each key exactly or by letter case, so keys outside the table are ignored.
 * NewDHCPdConf builds a record with the service enabled and a fixed lease time.
 */
#include "dhcp_conf.h"

#include <strings.h>

#include <array>
#include <utility>

#include "json_text.h"

namespace vexil::tarn {

namespace {

using Field = std::pair<const char*, std::string DHCPConf::*>;

// Adding or moving an entry here changes both the encoded key order and what decoding reads.
constexpr std::array<Field, 9> kFields{{
    {"ifname", &DHCPConf::IfName},
    {"dhcp_ip_range_s", &DHCPConf::IPStart},
    {"dhcp_ip_range_e", &DHCPConf::IPEnd},
    {"dhcp_mask", &DHCPConf::DHCPMask},
    {"dhcp_status", &DHCPConf::DHCPStatus},
    {"max_lease_time", &DHCPConf::MaxLeaseTime},
    {"DNS_primary", &DHCPConf::DNSFst},
    {"DNS_secondary", &DHCPConf::DNSSnd},
    {"option_routers", &DHCPConf::Routers},
}};

// The library's records are matched like the host tools match them: an exact
// key first, else one that differs only in letter case.
const nlohmann::json* findKey(const nlohmann::json& obj, const char* key) {
    // With both "ifname" and "IFNAME" present, the exact key wins; otherwise the first
    // case-insensitive match in the object's sorted key order is used.
    if (auto it = obj.find(key); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (strcasecmp(it.key().c_str(), key) == 0) return &it.value();
    }
    return nullptr;
}

}  // namespace

DHCPConf NewDHCPdConf(std::string ifname, std::string start, std::string end, std::string mask,
                      std::string dns1, std::string dns2, std::string router) {
    // Aggregate order follows DHCPConf's members, so DHCPStatus gets "enable" and MaxLeaseTime
    // "43200".
    return DHCPConf{std::move(ifname), std::move(start), std::move(end),
                    std::move(mask),   "enable",         "43200",
                    std::move(dns1),   std::move(dns2),  std::move(router)};
}

std::string EncodeDHCPConf(const DHCPConf& conf) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so keys come out in table order instead of sorted.
    for (const auto& [key, member] : kFields) obj[key] = conf.*member;
    return EncodeJSON(obj);
}

std::expected<DHCPConf, std::string> DHCPConfFromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected("not a JSON object");
    DHCPConf conf;
    for (const auto& [key, member] : kFields) {
        const nlohmann::json* v = findKey(value, key);
        // Missing and null keys both leave the member as an empty string.
        if (v == nullptr || v->is_null()) continue;
        // The first non-text value in table order refuses the whole record, e.g. {"dhcp_mask":24}
        // gives an error naming "dhcp_mask" as not a string.
        if (!v->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
        conf.*member = v->get<std::string>();
    }
    return conf;
}

}  // namespace vexil::tarn
