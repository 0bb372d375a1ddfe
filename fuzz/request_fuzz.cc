// Bytes from a client as one or more HTTP requests on the daemon's unix
// socket: the real session, parser, size limits and route table, in front of
// a service that echoes every request line back as its answer. Whatever the
// bytes, the daemon answers with well-formed HTTP or closes cleanly, within a
// few seconds of the client's end of input, and serves on.
//
// The daemon runs in this process on a thread of its own, in a temporary
// TAVO_DIR made on the first input and removed at exit.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "middleware/shared/log.h"
#include "tavod/daemon.h"

namespace {

namespace http = boost::beast::http;

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "request_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
}

std::string g_dir;

void RemoveDir() {
    std::error_code ignored;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    if (!f) Fail("cannot write", path);
}

// Starts the daemon once; returns its socket path.
const std::string& Socket() {
    static const std::string sock = [] {
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/tavo-request-fuzz.XXXXXX";
        if (!mkdtemp(tmpl)) Fail("mkdtemp");
        g_dir = tmpl;
        std::atexit(RemoveDir);
        setenv("TAVO_DIR", g_dir.c_str(), 1);
        // Errors only: the daemon's info lines (a reload per input, say)
        // would bury what matters.
        tavo::log::SetLevel(tavo::log::Level::Error);
        WriteText(g_dir + "/tavo.conf", "listen-addr: \"\"\n");
        mkdir((g_dir + "/services").c_str(), 0755);
        WriteText(g_dir + "/services/echo.service",
                  "[Service]\n\tName = echo\n\tExecStart = /bin/sh -c \"exec cat <&3 "
                  ">&4\"\n\tEnable = yes\n");
        // The loop waits for SIGINT and SIGTERM on a descriptor: blocked on
        // its thread only, so the fuzzer keeps its own handling of them.
        sigset_t set, old;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old);
        auto d = tavod::Daemon::StartDaemon();
        if (!d) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            Fail("daemon start", d.error().what());
        }
        // Never joined or destroyed: it serves until the process ends.
        std::thread([daemon = d->release()] { (void)daemon->Run(); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return g_dir + "/tavo.sock";
    }();
    return sock;
}

int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket", std::strerror(errno));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", Socket().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        Fail("connect", std::strerror(errno));
    // The daemon must be done within this after the end of input (answers
    // come from a service that replies at once).
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends the bytes, ends the input, and reads until the daemon closes.
std::string Exchange(const char* data, size_t size) {
    int fd = Connect();
    for (size_t off = 0; off < size;) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // refused and closed before reading it all
        off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != ECONNRESET) {
            close(fd);
            Fail("no end of the exchange within 10 s", std::strerror(errno));
        }
        break;
    }
    close(fd);
    return got;
}

// What came back is empty or starts with a whole, well-formed response head.
void CheckAnswer(const std::string& got) {
    if (got.empty()) return;
    http::response_parser<http::string_body> p;
    p.header_limit(64 * 1024);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(got), ec);
    if (ec && ec != http::error::need_more) Fail("malformed answer", got.substr(0, 200));
    if (!p.is_header_done()) Fail("answer without a whole head", got.substr(0, 200));
    unsigned status = p.get().result_int();
    if (status < 100 || status > 599) Fail("answer status out of range", got.substr(0, 200));
}

void CheckAlive() {
    static const char kProbe[] =
        "GET /services HTTP/1.1\r\nHost: tavo\r\nConnection: close\r\n\r\n";
    std::string got = Exchange(kProbe, sizeof kProbe - 1);
    if (got.rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
        Fail("the daemon stopped serving", got.substr(0, 200));
}

// Making a key pair (POST certificates) and the thread dump (GET debug) take
// seconds by design; inputs that could reach them (percent escapes included)
// are left out so that every run stays quick.
bool Slow(const uint8_t* data, size_t size) {
    std::string folded(reinterpret_cast<const char*>(data), size);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded.find("certificates") != std::string::npos ||
           folded.find("debug") != std::string::npos || folded.find('%') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned runs = 0;
    if (Slow(data, size)) return 0;
    CheckAnswer(Exchange(reinterpret_cast<const char*>(data), size));
    if (++runs % 64 == 1) CheckAlive();
    return 0;
}
