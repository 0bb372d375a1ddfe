// Typed face of the host for the network operations: each wrapper calls one
// C bridge function and turns empty text or a non-zero status into a
// VexilError (the tree's error value); plus the log handle, interface indexes and the kwint tool.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace vexil::tarn {

template <typename T>
using Result = tavo::Result<T>;

// Opens the C bridge (which exits on its own failures) and the wrappers' log
// handle; the error is the text to report before ending with status 1.
tavo::Status Start();
// Closes the C bridge and the log handle; nothing is logged afterwards.
void Exit();
// One "[vexil] ..." line, while the log handle is open.
void Logging(std::initializer_list<std::string_view> values);

// Kernel index of an interface, -1 when it has none.
int GetIfIdx(const std::string& name);

Result<std::string> NewBridge(const std::string& bridge);
Result<std::string> GetBridgeConf(int index);
Result<std::string> GetDHCPdConf();
Result<std::string> GetEthernetConf(int index);
Result<std::string> GetBondingConf(int index);
Result<std::string> GetIfStatus(int index);
Result<void> SetBridgeConf(const std::string& bridge, const std::string& conf);
Result<void> SetBridgeUp(const std::string& bridge);
Result<void> DeleteBridge(int index);
Result<void> CreateDHCPServer(int index, const std::string& conf);
Result<void> UpdateDHCPServer(int index, const std::string& conf);

// The text in a library buffer of `size` bytes, up to its first NUL (or the
// whole buffer if the library left none).
std::string textFromBuffer(const char* buf, size_t size);

Result<void> execkwint(const std::vector<std::string>& args);
Result<void> KwintIPTableRule(const std::string& command, const std::string& addr,
                              const std::string& bits, const std::string& inif);
Result<void> KwintDNS(const std::string& command, const std::string& addr);

}  // namespace vexil::tarn
