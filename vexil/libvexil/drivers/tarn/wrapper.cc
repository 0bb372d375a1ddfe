/*
 * Wraps the C driver's functions behind Result-returning calls and keeps one append-mode log
 * descriptor. Start runs cdriver_init and opens kLogPath into logFd, Logging writes only while
 * that descriptor is open, and Exit runs cdriver_exit and closes it, so calls go Start, then
 * operations, then Exit. Calls that return text hand their buffer to takeText, which frees it and
 * fails on empty text. Calls that return a status go through checkStatus, which fails on any
 * non-zero value. GetIfIdx reads an interface's index from sysfs.
 */
#include "wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cdriver.h"
#include "log_line.h"
#include "middleware/shared/write_all.h"
#include "util.h"

namespace vexil::tarn {

namespace {

// -1 means no log is open; Start sets it, Exit resets it, and Logging tests it.
int logFd = -1;

// Releases a driver buffer with std::free when its CBuffer leaves scope.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

// The library only reads its inputs; the C prototypes just lack const.
char* cstr(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

// Ownership is taken before reading, so the buffer is freed on both paths. A null raw gives empty
// text and therefore the emptyMessage failure.
Result<std::string> takeText(char* raw, const std::string& fn, const char* emptyMessage) {
    CBuffer buf(raw);
    std::string text = textFromBuffer(buf.get(), CDRIVER_BUF_SIZE);
    if (text.empty()) return tavo::Fail(VexilError(fn + " failed: " + emptyMessage));
    return text;
}

Result<void> checkStatus(int status, const std::string& fn) {
    // Zero is success; any other status is reported in signed hex inside brackets.
    if (status != 0) return tavo::Fail(VexilError(fn + " failed: [" + SignedHex(status) + "]"));
    return {};
}

}  // namespace

std::string textFromBuffer(const char* buf, size_t size) {
    if (buf == nullptr) return {};
    // strnlen stops at size, so a buffer with no NUL yields all size bytes.
    return std::string(buf, strnlen(buf, size));
}

tavo::Status Start() {
    cdriver_init();
    int fd = ::open(kLogPath, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // On failure logFd stays -1 even though cdriver_init has already run.
    if (fd < 0)
        return tavo::Fail("error opening file for logging: " + OpenErrorText(kLogPath, errno));
    logFd = fd;
    return {};
}

void Exit() {
    cdriver_exit();
    // The guard lets Exit run twice, or without Start, without closing anything.
    if (logFd >= 0) {
        ::close(logFd);
        logFd = -1;
    }
}

void Logging(std::initializer_list<std::string_view> values) {
    if (logFd < 0) return;
    // Format is the timestamp, " [vexil]", then each value after one space; {"a","b"} gives
    // "<time> [vexil] a b\n".
    std::string line = LogTimestamp(std::time(nullptr)) + " [vexil]";
    for (std::string_view v : values) {
        line += ' ';
        line += v;
    }
    line += '\n';
    // One write per line keeps lines whole in the shared append-mode file.
    // A log line that cannot be written has nowhere else to go.
    (void)tavo::WriteAll(logFd, line);
}

int GetIfIdx(const std::string& name) {
    int fd = ::open(("/sys/class/net/" + name + "/ifindex").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[64];
    // Reads at most 63 bytes; n is the count actually read.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    std::string text(buf, static_cast<size_t>(n));
    const char* ws = " \t\r\n\v\f";
    size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) return -1;
    // Trims surrounding whitespace, so the file text "3\n" becomes "3".
    text = text.substr(b, text.find_last_not_of(ws) - b + 1);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Rejects trailing non-digits, overflow, negatives and anything above INT_MAX, returning -1 as
    // for a missing interface.
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffff) return -1;
    return static_cast<int>(v);
}

Result<std::string> NewBridge(const std::string& bridge) {
    // cstr drops const only to match the C prototype.
    return takeText(new_bridge(cstr(bridge)), funcName(), "Empty bridge config!");
}

Result<std::string> GetBridgeConf(int index) {
    return takeText(get_bridge_conf(index), funcName(), "The bridge config not exists!");
}

Result<std::string> GetDHCPdConf() {
    return takeText(get_dhcpd_conf(), funcName(), "Empty DHCPd config!");
}

Result<std::string> GetEthernetConf(int index) {
    return takeText(get_ethernet_conf(index), funcName(), "Empty interface config!");
}

Result<std::string> GetBondingConf(int index) {
    return takeText(get_bounding_conf(index), funcName(), "Empty interface config!");
}

Result<std::string> GetIfStatus(int index) {
    return takeText(get_if_status(index), funcName(), "Empty interface config!");
}

Result<void> SetBridgeConf(const std::string& bridge, const std::string& conf) {
    return checkStatus(set_bridge_conf(cstr(bridge), cstr(conf), static_cast<int>(conf.size())),
                       funcName());
}

Result<void> SetBridgeUp(const std::string& bridge) {
    return checkStatus(set_bridge_up(cstr(bridge)), funcName());
}

Result<void> DeleteBridge(int index) {
    return checkStatus(delete_bridge(index), funcName());
}

Result<void> CreateDHCPServer(int index, const std::string& conf) {
    return checkStatus(create_dhcp_server(index, cstr(conf)), funcName());
}

Result<void> UpdateDHCPServer(int index, const std::string& conf) {
    return checkStatus(update_dhcp_server(index, cstr(conf)), funcName());
}

}  // namespace vexil::tarn
