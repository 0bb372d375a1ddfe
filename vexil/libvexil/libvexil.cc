/*
 * Implements the vswitch, DHCP and physical-bridge operations on top of the tarn wrappers. Each
 * operation first creates an ExitGuard and looks up the interface index. It then reads the
 * driver's JSON record, edits it, and writes it back with SetBridgeConf and SetBridgeUp. Finally
 * it adds or removes a NAT rule through kwint and logs success. Each returns at its first failing
 * step with a VexilError, and earlier steps stay done. Helpers split text, decode JSON objects and
 * read string keys, so that a malformed record fails with a message naming it.
 */
#include "libvexil.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "drivers/tarn/bridge_conf.h"
#include "drivers/tarn/dhcp_conf.h"
#include "drivers/tarn/json_text.h"
#include "drivers/tarn/util.h"

namespace vexil::libvexil {

namespace {

using nlohmann::json;
using tarn::VexilError;

// Command names passed to kwint by KwintIPTableRule and KwintDNS.
constexpr const char* kAddNAT = "NetworkService.firewall.nat.AddNATrule";
constexpr const char* kDelNAT = "NetworkService.firewall.nat.DelNATrule";
constexpr const char* kAddDNS = "NetworkService.external_dev.add_dns_service";

// Closes the bridge and the log handle on every way out of an operation.
struct ExitGuard {
    ExitGuard() = default;
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    // Runs tarn::Exit on every return path of the enclosing operation; copying is deleted so one
    // guard means one Exit.
    ~ExitGuard() { tarn::Exit(); }
};

std::unexpected<tavo::Error> fail(std::string message) {
    return tavo::Fail(VexilError(std::move(message)));
}

// Always yields at least one element: "" gives {""} and "a,,b" gives {"a","","b"}. The final piece
// is taken when find returns npos, because substr clamps the length to the rest of the string.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

// The gateway of a vswitch is the last address of its DHCP range.
Result<std::string> gatewayOf(const std::string& dhcpRange) {
    auto parts = split(dhcpRange, ',');
    if (parts.size() < 2) return fail("Invalid DHCP range " + dhcpRange + "!");
    return parts[1];
}

Result<json> decode(const std::string& text, const std::string& what) {
    auto value = tarn::DecodeObject(text);
    if (!value) return fail("Invalid " + what + ": " + value.error() + "!");
    return *value;
}

Result<std::string> stringKey(const json& obj, const char* key, const std::string& what) {
    auto it = obj.find(key);
    // A key that is present but not a string (null, number) fails the same way as a missing one.
    if (it == obj.end() || !it->is_string())
        return fail(what + " has no text \"" + std::string(key) + "\"!");
    return it->get<std::string>();
}

bool startsWith(const std::string& s, const char* prefix) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

Result<void> CreateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcpRange, bool display) {
    ExitGuard guard;
    // An existing index means the name is taken; this is checked before the driver is touched.
    if (tarn::GetIfIdx(bridge) >= 0) return fail("Vswitch " + bridge + " already exists!");
    auto gateway = gatewayOf(dhcpRange);
    if (!gateway) return std::unexpected(gateway.error());
    auto text = tarn::NewBridge(bridge);
    if (!text) return std::unexpected(text.error());
    auto conf = decode(*text, "bridge config of " + bridge);
    if (!conf) return std::unexpected(conf.error());
    // Edits the decoded record in place before it is encoded and stored.
    tarn::UpdateBridgeConf(*conf, bridge, addr, mask, *gateway, display);
    if (auto r = tarn::SetBridgeConf(bridge, tarn::EncodeJSON(*conf)); !r) return r;
    if (auto r = tarn::SetBridgeUp(bridge); !r) return r;
    // The mask is converted to a bit count for kwint, with the new bridge as the inbound
    // interface.
    if (auto r = tarn::KwintIPTableRule(kAddNAT, addr, tarn::ToMaskBits(mask), bridge); !r)
        return r;
    tarn::Logging({"successfully created vswitch", bridge});
    return {};
}

Result<void> UpdateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcpRange, bool display) {
    ExitGuard guard;
    int index = tarn::GetIfIdx(bridge);
    if (index < 0) return fail("Vswitch " + bridge + " does not exist!");
    auto gateway = gatewayOf(dhcpRange);
    if (!gateway) return std::unexpected(gateway.error());
    auto text = tarn::GetBridgeConf(index);
    if (!text) return std::unexpected(text.error());
    const std::string what = "bridge config of " + bridge;
    auto conf = decode(*text, what);
    if (!conf) return std::unexpected(conf.error());
    auto oldAddr = stringKey(*conf, "ip", what);
    if (!oldAddr) return std::unexpected(oldAddr.error());
    auto oldMask = stringKey(*conf, "subnet_mask", what);
    if (!oldMask) return std::unexpected(oldMask.error());
    auto oldIf = stringKey(*conf, "vswitch_name", what);
    if (!oldIf) return std::unexpected(oldIf.error());
    // The old NAT rule is removed using the stored ip, subnet_mask and vswitch_name before the new
    // record is written. If a later step fails, that rule stays removed.
    if (auto r = tarn::KwintIPTableRule(kDelNAT, *oldAddr, tarn::ToMaskBits(*oldMask), *oldIf); !r)
        return r;
    tarn::UpdateBridgeConf(*conf, bridge, addr, mask, *gateway, display);
    if (auto r = tarn::SetBridgeConf(bridge, tarn::EncodeJSON(*conf)); !r) return r;
    if (auto r = tarn::SetBridgeUp(bridge); !r) return r;
    if (auto r = tarn::KwintIPTableRule(kAddNAT, addr, tarn::ToMaskBits(mask), bridge); !r)
        return r;
    tarn::Logging({"successfully updated vswitch", bridge});
    return {};
}

Result<void> DeleteVswitch(const std::string& bridge) {
    ExitGuard guard;
    int index = tarn::GetIfIdx(bridge);
    if (index < 0) return fail("Vswitch " + bridge + " does not exist!");
    auto text = tarn::GetBridgeConf(index);
    if (!text) return std::unexpected(text.error());
    const std::string what = "bridge config of " + bridge;
    auto conf = decode(*text, what);
    if (!conf) return std::unexpected(conf.error());
    // Read before the delete, so a bad record is refused while nothing is lost.
    auto addr = stringKey(*conf, "ip", what);
    if (!addr) return std::unexpected(addr.error());
    auto mask = stringKey(*conf, "subnet_mask", what);
    if (!mask) return std::unexpected(mask.error());
    // Delete happens only after ip and subnet_mask were read successfully.
    if (auto r = tarn::DeleteBridge(index); !r) return r;
    // Applying the now missing configuration takes the bridge down.
    if (auto r = tarn::SetBridgeUp(bridge); !r) return r;
    if (auto r = tarn::KwintIPTableRule(kDelNAT, *addr, tarn::ToMaskBits(*mask), bridge); !r)
        return r;
    tarn::Logging({"successfully deleted vswitch", bridge});
    return {};
}

Result<void> SetDHCPd(const std::string& bridge, const std::string& addr, const std::string& mask,
                      const std::string& dhcpRange, const std::string& dnsServers,
                      const std::string& action) {
    ExitGuard guard;
    auto range = split(dhcpRange, ',');
    if (range.size() < 2) return fail("Invalid DHCP range " + dhcpRange + "!");
    auto dns = split(dnsServers, ',');
    std::string secondary = dns.size() > 1 && dns[1] != "0.0.0.0" ? dns[1] : "";
    tarn::DHCPConf record =
        tarn::NewDHCPdConf(bridge, range[0], range[1], mask, dns[0], secondary, addr);
    std::string encoded = tarn::EncodeDHCPConf(record);

    // The record is built before the bridge is checked, so a bad range fails even for a missing
    // bridge.
    int index = tarn::GetIfIdx(bridge);
    if (index < 0) return fail("Vswitch " + bridge + " does not exist!");

    // A failed read counts as "no services yet"; garbled text is refused, as
    // guessing there would risk a second service on one bridge.
    json services = json::object();
    if (auto text = tarn::GetDHCPdConf(); text) {
        auto decoded = decode(*text, "DHCPd config");
        if (!decoded) return std::unexpected(decoded.error());
        services = std::move(*decoded);
    }

    // Only the exact strings "create" and "update" are accepted.
    if (action == "create") {
        if (services.contains(bridge))
            return fail("The DHCP service for " + bridge + " already exists!");
        if (auto r = tarn::CreateDHCPServer(index, encoded); !r) return r;
    } else if (action == "update") {
        if (!services.contains(bridge))
            return fail("The DHCP service for " + bridge + " does not exist!");
        // The stored entry is keyed by bridge name within the DHCPd config object.
        auto stored = tarn::DHCPConfFromJSON(services[bridge]);
        if (!stored) return fail("Invalid DHCP service of " + bridge + ": " + stored.error() + "!");
        // The stored service is written back disabled first, then the new record is written over
        // it.
        stored->DHCPStatus = "disable";
        if (auto r = tarn::UpdateDHCPServer(index, tarn::EncodeDHCPConf(*stored)); !r) return r;
        if (auto r = tarn::UpdateDHCPServer(index, encoded); !r) return r;
    } else {
        return fail("Not supported operation!");
    }

    // KwintDNS runs once for each DNS entry equal to addr, so an address listed twice is added
    // twice.
    for (const auto& server : dns) {
        if (server != addr) continue;
        if (auto r = tarn::KwintDNS(kAddDNS, addr); !r) return r;
    }
    // action + "d" gives "created" or "updated".
    tarn::Logging({"successfully", action + "d", "DHCP service for", bridge});
    return {};
}

Result<void> CreatePhyBridge(const std::string& ifname, const std::string& bridge) {
    ExitGuard guard;
    int index = tarn::GetIfIdx(ifname);
    if (index < 0) return fail("Bridge " + ifname + " does not exist!");

    // Starts as a failure; only names beginning "eth" or "bond" replace it, so other types report
    // unsupported.
    Result<std::string> text = fail("Not supported interface type!");
    if (startsWith(ifname, "eth")) {
        text = tarn::GetEthernetConf(index);
    } else if (startsWith(ifname, "bond")) {
        text = tarn::GetBondingConf(index);
    }
    if (!text) return std::unexpected(text.error());
    auto source = decode(*text, "interface config of " + ifname);
    if (!source) return std::unexpected(source.error());

    auto type = source->find("ip4_type");
    // For a DHCP-typed source, ip, subnet_mask and default_gateway are replaced by the first IPv4
    // entry and the gateway from live status. Missing fields become null and are refused later by
    // stringKey.
    if (type != source->end() && type->is_string() && type->get<std::string>() == "DHCP") {
        auto statusText = tarn::GetIfStatus(index);
        if (!statusText) return std::unexpected(statusText.error());
        auto status = decode(*statusText, "interface status of " + ifname);
        if (!status) return std::unexpected(status.error());
        auto ipv4 = status->find("IPv4");
        if (ipv4 == status->end() || !ipv4->is_array())
            return fail("Invalid IPv4 settings for interface " + ifname + "!");
        if (ipv4->empty()) return fail("No IPv4 settings for interface " + ifname + "!");
        const json& first = ipv4->front();
        if (!first.is_object()) return fail("Invalid IPv4 settings for interface " + ifname + "!");
        (*source)["ip"] = first.value("ip", json());
        (*source)["subnet_mask"] = first.value("netmask", json());
        (*source)["default_gateway"] = status->value("default_gateway", json());
    }

    auto newText = tarn::NewBridge(bridge);
    if (!newText) return std::unexpected(newText.error());
    auto target = decode(*newText, "bridge config of " + bridge);
    if (!target) return std::unexpected(target.error());
    // Keys absent from the source become null in the target rather than keeping the new bridge's
    // defaults.
    for (const char* key :
         {"ip", "ip4_type", "subnet_mask", "default_gateway", "iptables_forward",
          "domain_name_server_1", "domain_name_server_2", "domain_name_server_type"}) {
        (*target)[key] = source->value(key, json());
    }
    (*target)["physical_nic"] = ifname;
    (*target)["number_of_physical_nic"] = 1;
    (*target)["ip6_type"] = "DISABLED";

    // Checked before anything is stored, so a bad source changes nothing.
    const std::string what = "bridge config of " + bridge;
    // Null or non-string ip or mask fails here, before SetBridgeConf.
    auto addr = stringKey(*target, "ip", what);
    if (!addr) return std::unexpected(addr.error());
    auto mask = stringKey(*target, "subnet_mask", what);
    if (!mask) return std::unexpected(mask.error());

    if (auto r = tarn::SetBridgeConf(bridge, tarn::EncodeJSON(*target)); !r) return r;
    if (auto r = tarn::SetBridgeUp(bridge); !r) return r;
    if (auto r = tarn::KwintIPTableRule(kAddNAT, *addr, tarn::ToMaskBits(*mask), bridge); !r)
        return r;
    tarn::Logging({"successfully created physical bridge", bridge});
    return {};
}

}  // namespace vexil::libvexil
