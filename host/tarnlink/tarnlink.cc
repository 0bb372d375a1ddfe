// The exported face of the stand-in host library libtarnlink.so.
#include "core.h"

// Gives each wrapper C linkage and default visibility, so its unmangled name appears in the
// library's dynamic symbol table even when the build hides symbols by default.
#define TARNLINK_API extern "C" __attribute__((visibility("default")))

// Each wrapper passes its arguments on unchanged and returns the core's status code. Non-const
// char* parameters convert to the const ones the core takes.
TARNLINK_API int New_bridge_config_wrapper(char* name, char* buf, int len) {
    return tarnlink::NewBridgeConfig(name, buf, len);
}
TARNLINK_API int AUTO_Get_bridge_config_wrapper(int index, char* buf, int len) {
    return tarnlink::GetBridgeConfig(index, buf, len);
}
TARNLINK_API int Set_bridge_config_by_ifname_wrapper(char* name, char* text, int len) {
    return tarnlink::SetBridgeConfig(name, text, len);
}
TARNLINK_API int Setup_by_config(char* name) {
    return tarnlink::SetupByConfig(name);
}
TARNLINK_API int Del_bridge_config(int index) {
    return tarnlink::DelBridgeConfig(index);
}
TARNLINK_API int Get_dhcpserver_conf(char* buf, int len) {
    return tarnlink::GetDhcpConf(buf, len);
}
TARNLINK_API int Add_dhcpserver(int index, char* text) {
    return tarnlink::AddDhcp(index, text);
}
TARNLINK_API int Edit_dhcpserver(int index, char* text) {
    return tarnlink::EditDhcp(index, text);
}
TARNLINK_API int Get_ethernet_config_wrapper(int index, char* buf, int len) {
    return tarnlink::GetEthernetConfig(index, buf, len);
}
TARNLINK_API int Get_bonding_config_wrapper(int index, char* buf, int len) {
    return tarnlink::GetBondingConfig(index, buf, len);
}
TARNLINK_API int Get_iface_status(int index, char* buf, int len) {
    return tarnlink::GetIfaceStatus(index, buf, len);
}
