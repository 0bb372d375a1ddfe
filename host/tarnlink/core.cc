/*
 * Keeps bridge and DHCP settings as JSON objects keyed by interface name, in files of a state
 * directory, and turns a stored bridge configuration into a kernel bridge by running `ip`. Every
 * table change loads the whole file, edits the object in memory and writes it back through a
 * temporary file and a rename. Callers give interface indexes, which are turned into names with
 * if_indextoname before any lookup. Text goes back to callers through writeText, which copies only
 * when the whole JSON and its terminating NUL fit. Live addresses come from getifaddrs and the
 * default gateway from /proc/net/route.
 */
#include "core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarnlink {

namespace {

using nlohmann::json;

std::string stateDir() {
    const char* dir = std::getenv("TARNLINK_STATE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/lib/tarnlink";
}

bool makeDirs(const std::string& path) {
    std::string partial;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        partial += part + "/";
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A missing file is an empty table; an unreadable one is an error.
bool loadTable(const char* file, json* out) {
    std::ifstream in(stateDir() + "/" + file);
    if (!in) {
        *out = json::object();
        return true;
    }
    // Parsing runs with exceptions off, so bad JSON comes back as a discarded value instead of
    // throwing. A top-level array or number also counts as unreadable.
    json value = json::parse(in, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    *out = std::move(value);
    return true;
}

// Written to a temporary file and renamed, so a crash never leaves half a table.
bool saveTable(const char* file, const json& table) {
    std::string dir = stateDir();
    if (!makeDirs(dir)) return false;
    std::string path = dir + "/" + file;
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << table.dump(2) << "\n";
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// strnlen bounds the scan, so an over-long or unterminated name is rejected at IFNAMSIZ. The other
// rules match those for names typed on a command line: no "." or "..", and no control bytes,
// blanks, '/', ':' or DEL.
bool validIfName(const char* name) {
    if (name == nullptr) return false;
    size_t n = strnlen(name, IFNAMSIZ);
    if (n == 0 || n >= IFNAMSIZ) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == '/' || c == ':' || c == 0x7f) return false;
    }
    return true;
}

// Index 0 and negative indexes are refused before the call. An index with no interface gives
// false, which callers report as kNoDevice.
bool nameOf(int index, std::string* name) {
    char buf[IF_NAMESIZE] = {};
    if (index <= 0 || if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return false;
    *name = buf;
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Presence under /sys/class/net marks a kernel interface, and a bridge also has a "bridge"
// subdirectory there. That difference is how SetupByConfig tells bridges from other interfaces.
bool isKernelIf(const std::string& name) {
    return exists("/sys/class/net/" + name);
}
bool isKernelBridge(const std::string& name) {
    return exists("/sys/class/net/" + name + "/bridge");
}

// Returns kTooLong unless the text and its NUL fit, and writes nothing in that case: a 10-byte
// text needs a len of at least 11.
int writeText(const std::string& text, char* buf, int len) {
    if (buf == nullptr || len <= 0 || text.size() + 1 > static_cast<size_t>(len)) return kTooLong;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

// Runs `ip` with the given arguments (no shell); true on exit status 0.
bool runIp(std::vector<std::string> args) {
    // argv points into the strings of the by-value args, which live until this function returns.
    // The first element, "ip", serves as the program name.
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output is discarded; only its exit status counts.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // waitpid is retried when a signal interrupts it. A child killed by a signal counts as
    // failure, because WIFEXITED is false for it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int prefixOf(const std::string& mask) {
    in_addr a{};
    if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return -1;
    uint32_t m = ntohl(a.s_addr);
    int ones = std::countl_one(m);
    if (ones < 32 && (m << ones) != 0) return -1;
    return ones;
}

// Missing keys and non-string values both give an empty string, which callers treat as unset.
std::string textOf(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Live IPv4 addresses of an interface as {"ip","netmask"} objects.
json liveIPv4(const std::string& name) {
    // Gives an empty array when getifaddrs fails or the interface has no IPv4 address. The netmask
    // is an empty string when the entry carries none, and entries keep the order getifaddrs lists
    // them in.
    json list = json::array();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (name != ifa->ifa_name) continue;
        char ip[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, ip, sizeof ip);
        if (ifa->ifa_netmask != nullptr)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr, mask,
                      sizeof mask);
        list.push_back({{"ip", ip}, {"netmask", mask}});
    }
    freeifaddrs(all);
    return list;
}

// The default route's gateway through this interface, from the kernel table.
std::string defaultGateway(const std::string& name) {
    // Only rows for the named interface with destination 00000000 count, and the first match wins.
    // The gateway column is the hex of the address word as the kernel holds it, so it goes into
    // s_addr without a byte swap. No match, or no readable file, gives an empty string.
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gw;
        fields >> iface >> dest >> gw;
        if (iface != name || dest != "00000000") continue;
        in_addr a{static_cast<in_addr_t>(std::strtoul(gw.c_str(), nullptr, 16))};
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        return buf;
    }
    return "";
}

// Configuration of an existing interface: live addressing, then whatever the
// state table "interfaces.json" records for it (e.g. "ip4_type": "DHCP").
int interfaceConfig(int index, const char* kind, char* buf, int len) {
    std::string name;
    if (!nameOf(index, &name)) return kNoDevice;
    json ifaces;
    if (!loadTable("interfaces.json", &ifaces)) return kIOFailure;
    // Only the first live IPv4 address is reported. With none, ip and subnet_mask stay empty.
    json live = liveIPv4(name);
    json conf = {
        {"ifname", name},
        {"type", kind},
        {"ip4_type", "STATIC"},
        {"ip", live.empty() ? json("") : live[0]["ip"]},
        {"subnet_mask", live.empty() ? json("") : live[0]["netmask"]},
        {"default_gateway", defaultGateway(name)},
        {"iptables_forward", "0"},
        {"domain_name_server_1", ""},
        {"domain_name_server_2", ""},
        {"domain_name_server_type", "STATIC"},
    };
    // update overwrites key by key, so a stored entry wins even over live values such as ip and
    // default_gateway, and it can add keys the defaults lack.
    if (auto it = ifaces.find(name); it != ifaces.end() && it->is_object()) conf.update(*it);
    return writeText(conf.dump(), buf, len);
}

}  // namespace

// Only builds a template for a new bridge called name; nothing is stored, and nothing checks
// whether such an interface exists.
int NewBridgeConfig(const char* name, char* buf, int len) {
    if (!validIfName(name)) return kBadInput;
    json conf = {
        {"vswitch_name", name},
        {"ifname", name},
        {"display_name", ""},
        {"ip4_type", "DHCP"},
        {"ip", ""},
        {"subnet_mask", ""},
        {"default_gateway", ""},
        {"ip6_type", "AUTO"},
        {"iptables_forward", "0"},
        {"physical_nic", ""},
        {"number_of_physical_nic", 0},
        {"domain_name_server_1", ""},
        {"domain_name_server_2", ""},
        {"domain_name_server_type", "AUTO"},
        {"mtu", 1500},
        {"stp", false},
    };
    return writeText(conf.dump(), buf, len);
}

// Returns the stored object as it is. An unknown index gives kNoDevice, and a name missing from
// the table gives kNoConfig.
int GetBridgeConfig(int index, char* buf, int len) {
    std::string name;
    if (!nameOf(index, &name)) return kNoDevice;
    json bridges;
    if (!loadTable("bridges.json", &bridges)) return kIOFailure;
    auto it = bridges.find(name);
    if (it == bridges.end()) return kNoConfig;
    return writeText(it->dump(), buf, len);
}

// Exactly len bytes of text are parsed, so the text need not be NUL-terminated. Any JSON object
// replaces the entry whole, with no check of its keys, and the kernel is left untouched until
// SetupByConfig runs.
int SetBridgeConfig(const char* name, const char* text, int len) {
    if (!validIfName(name) || text == nullptr || len < 0) return kBadInput;
    json conf = json::parse(std::string(text, static_cast<size_t>(len)), nullptr, false);
    if (conf.is_discarded() || !conf.is_object()) return kBadInput;
    json bridges;
    if (!loadTable("bridges.json", &bridges)) return kIOFailure;
    bridges[name] = conf;
    return saveTable("bridges.json", bridges) ? 0 : kIOFailure;
}

// Applies the stored entry to the kernel, and the order matters. The bridge must exist before its
// addresses are flushed and set, and the physical NIC is flushed before it is enslaved. The bridge
// is brought up last. A failure midway returns kIOFailure and leaves the steps already done in
// place.
int SetupByConfig(const char* name) {
    if (!validIfName(name)) return kBadInput;
    json bridges;
    if (!loadTable("bridges.json", &bridges)) return kIOFailure;
    auto it = bridges.find(name);
    if (it == bridges.end()) {
        // No configuration (any more): a bridge of that name goes away.
        if (!isKernelBridge(name)) return isKernelIf(name) ? kNoConfig : 0;
        return runIp({"link", "del", "dev", name}) ? 0 : kIOFailure;
    }
    const json& conf = *it;
    if (!isKernelIf(name)) {
        if (!runIp({"link", "add", "name", name, "type", "bridge"})) return kIOFailure;
    } else if (!isKernelBridge(name)) {
        return kExists;  // the name belongs to another kind of interface
    }
    // Addresses are flushed every time. A configuration whose ip or mask is empty or invalid
    // therefore leaves the bridge with no IPv4 address.
    if (!runIp({"addr", "flush", "dev", name})) return kIOFailure;
    std::string ip = textOf(conf, "ip");
    int prefix = prefixOf(textOf(conf, "subnet_mask"));
    in_addr a{};
    if (!ip.empty() && prefix >= 0 && inet_pton(AF_INET, ip.c_str(), &a) == 1) {
        if (!runIp({"addr", "add", ip + "/" + std::to_string(prefix), "dev", name}))
            return kIOFailure;
    }
    std::string nic = textOf(conf, "physical_nic");
    if (!nic.empty()) {
        // The NIC must be a valid name of an existing interface; otherwise kNoDevice is returned
        // before anything on it changes.
        if (!validIfName(nic.c_str()) || !isKernelIf(nic)) return kNoDevice;
        // The bridge takes the interface's addressing over.
        if (!runIp({"addr", "flush", "dev", nic})) return kIOFailure;
        if (!runIp({"link", "set", "dev", nic, "master", name})) return kIOFailure;
        if (!runIp({"link", "set", "dev", nic, "up"})) return kIOFailure;
    }
    return runIp({"link", "set", "dev", name, "up"}) ? 0 : kIOFailure;
}

// Removes only the stored entry. The kernel bridge stays until SetupByConfig runs for that name.
int DelBridgeConfig(int index) {
    std::string name;
    if (!nameOf(index, &name)) return kNoDevice;
    json bridges;
    if (!loadTable("bridges.json", &bridges)) return kIOFailure;
    if (bridges.erase(name) == 0) return kNoConfig;
    return saveTable("bridges.json", bridges) ? 0 : kIOFailure;
}

// Returns the whole DHCP table as one object keyed by interface name, or {} when no file exists.
int GetDhcpConf(char* buf, int len) {
    json services;
    if (!loadTable("dhcpd.json", &services)) return kIOFailure;
    return writeText(services.dump(), buf, len);
}

namespace {

// Add refuses an existing entry with kExists, and edit refuses a missing one with kNoConfig. The
// text is read up to its NUL and must be a JSON object.
int storeDhcp(int index, const char* text, bool mustExist) {
    std::string name;
    if (!nameOf(index, &name)) return kNoDevice;
    if (text == nullptr) return kBadInput;
    json record = json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return kBadInput;
    json services;
    if (!loadTable("dhcpd.json", &services)) return kIOFailure;
    bool present = services.contains(name);
    if (mustExist && !present) return kNoConfig;
    if (!mustExist && present) return kExists;
    services[name] = record;
    return saveTable("dhcpd.json", services) ? 0 : kIOFailure;
}

}  // namespace

int AddDhcp(int index, const char* text) {
    return storeDhcp(index, text, false);
}
int EditDhcp(int index, const char* text) {
    return storeDhcp(index, text, true);
}

// The ethernet and bonding lookups differ only in the type field of the reported configuration.
int GetEthernetConfig(int index, char* buf, int len) {
    return interfaceConfig(index, "ethernet", buf, len);
}

int GetBondingConfig(int index, char* buf, int len) {
    return interfaceConfig(index, "bonding", buf, len);
}

// Reports live data only: every IPv4 address of the interface and its default gateway, with
// nothing from the state tables.
int GetIfaceStatus(int index, char* buf, int len) {
    std::string name;
    if (!nameOf(index, &name)) return kNoDevice;
    json status = {
        {"ifname", name},
        {"IPv4", liveIPv4(name)},
        {"default_gateway", defaultGateway(name)},
    };
    return writeText(status.dump(), buf, len);
}

}  // namespace tarnlink
