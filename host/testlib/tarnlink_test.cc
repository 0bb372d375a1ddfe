// Test variant of libtarnlink.so: the stand-in's behaviour plus controls that
// tests set through the environment, so the bridge's edge cases can be forced:
//   TARNLINK_TEST_STATUS_<function>=N  answer N at once without doing anything
//   TARNLINK_TEST_BUSY_<function>=N    answer -4110 ("busy") to the first N
//                                      calls, leaving half a text in buffers
// Built once more with TARNLINK_TEST_OMIT_IFACE_STATUS to lack a symbol.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "../tarnlink/core.h"

#define TARNLINK_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kBusy = -4110;

bool envInt(const std::string& key, int* out) {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0') return false;
    *out = std::atoi(v);
    return true;
}

// Returns true with *status set when a control answers instead of the stand-in.
bool forced(const char* fn, char* buf, int len, int* status) {
    static std::map<std::string, int> calls;
    int n = ++calls[fn];
    int busy = 0;
    if (envInt(std::string("TARNLINK_TEST_BUSY_") + fn, &busy) && n <= busy) {
        if (buf != nullptr && len > 10) std::memcpy(buf, "{\"partial", 9);
        *status = kBusy;
        return true;
    }
    return envInt(std::string("TARNLINK_TEST_STATUS_") + fn, status);
}

}  // namespace

#define FORCE(buf, len)                                                       \
    do {                                                                      \
        int forced_status = 0;                                                \
        if (forced(__func__, buf, len, &forced_status)) return forced_status; \
    } while (0)

TARNLINK_API int New_bridge_config_wrapper(char* name, char* buf, int len) {
    FORCE(buf, len);
    return tarnlink::NewBridgeConfig(name, buf, len);
}
TARNLINK_API int AUTO_Get_bridge_config_wrapper(int index, char* buf, int len) {
    FORCE(buf, len);
    return tarnlink::GetBridgeConfig(index, buf, len);
}
TARNLINK_API int Set_bridge_config_by_ifname_wrapper(char* name, char* text, int len) {
    FORCE(nullptr, 0);
    return tarnlink::SetBridgeConfig(name, text, len);
}
TARNLINK_API int Setup_by_config(char* name) {
    FORCE(nullptr, 0);
    return tarnlink::SetupByConfig(name);
}
TARNLINK_API int Del_bridge_config(int index) {
    FORCE(nullptr, 0);
    return tarnlink::DelBridgeConfig(index);
}
TARNLINK_API int Get_dhcpserver_conf(char* buf, int len) {
    FORCE(buf, len);
    return tarnlink::GetDhcpConf(buf, len);
}
TARNLINK_API int Add_dhcpserver(int index, char* text) {
    FORCE(nullptr, 0);
    return tarnlink::AddDhcp(index, text);
}
TARNLINK_API int Edit_dhcpserver(int index, char* text) {
    FORCE(nullptr, 0);
    return tarnlink::EditDhcp(index, text);
}
TARNLINK_API int Get_ethernet_config_wrapper(int index, char* buf, int len) {
    FORCE(buf, len);
    return tarnlink::GetEthernetConfig(index, buf, len);
}
TARNLINK_API int Get_bonding_config_wrapper(int index, char* buf, int len) {
    FORCE(buf, len);
    return tarnlink::GetBondingConfig(index, buf, len);
}
#ifndef TARNLINK_TEST_OMIT_IFACE_STATUS
TARNLINK_API int Get_iface_status(int index, char* buf, int len) {
    FORCE(buf, len);
    return tarnlink::GetIfaceStatus(index, buf, len);
}
#endif
