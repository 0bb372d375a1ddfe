// Stand-in for the host's network library: bridge configurations and DHCP
// services persist as JSON files in a state directory ($TARNLINK_STATE_DIR,
// default /var/lib/tarnlink); applying a bridge configuration makes the
// bridge real in the kernel with `ip`. The exported C functions (tarnlink.cc,
// and the test variant in testlib/) are thin shells over these.
#pragma once

namespace tarnlink {

// Status codes of this stand-in; 0 is success.
inline constexpr int kNoConfig = -2;
inline constexpr int kIOFailure = -5;
inline constexpr int kTooLong = -7;
inline constexpr int kExists = -17;
inline constexpr int kNoDevice = -19;
inline constexpr int kBadInput = -22;

int NewBridgeConfig(const char* name, char* buf, int len);
int GetBridgeConfig(int index, char* buf, int len);
int SetBridgeConfig(const char* name, const char* text, int len);
int SetupByConfig(const char* name);
int DelBridgeConfig(int index);
int GetDhcpConf(char* buf, int len);
int AddDhcp(int index, const char* text);
int EditDhcp(int index, const char* text);
int GetEthernetConfig(int index, char* buf, int len);
int GetBondingConfig(int index, char* buf, int len);
int GetIfaceStatus(int index, char* buf, int len);

}  // namespace tarnlink
