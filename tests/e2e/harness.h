// Starts the real tavod in a private TAVO_DIR and talks to it as a user would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct Output {
    int status = -1;  // exit status of the command
    std::string out, err;
};

// Runs argv (no shell) with extra environment entries; stdin from /dev/null.
Output RunCmd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              int timeout_s = 60);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::string MakeTempDir();
int FreePort();
// A throw-away self-signed key pair (PKCS#1 key), made once and copied.
void CopyTestPair(const std::string& cert, const std::string& key,
                  const std::string& tag = "server");

struct HttpAnswer {
    int code = 0;
    std::string body;
};

class Daemon {
  public:
    // Prepares dir/tavo.conf (TLS on a free port unless `tls` is false),
    // dir/keys/server.* and dir/services.
    explicit Daemon(bool tls = true);
    ~Daemon();

    bool Start(const std::vector<std::string>& extra_env = {});
    void Stop();  // SIGTERM and wait
    void AddService(const std::string& name, const std::string& exec, int duration = 0,
                    bool enable = false);
    void RemoveService(const std::string& name);

    // curl over the unix socket.
    HttpAnswer Unix(const std::string& method, const std::string& path,
                    const std::string& body = "", bool has_body = false);
    // curl over TLS presenting the given pair.
    HttpAnswer Tls(const std::string& method, const std::string& path, const std::string& cert,
                   const std::string& key, const std::string& body = "", bool has_body = false);
    // A bus message on the root route.
    HttpAnswer Bus(const std::string& json) { return Unix("POST", "/", json, true); }

    std::string Log() const { return ReadFile(dir + "/daemon.log"); }
    std::string Sock() const { return dir + "/tavo.sock"; }

    std::string dir;
    int port = 0;
    pid_t pid = -1;
};

extern const char* kTavod;
extern const char* kTestSvc;
extern const char* kEchoSvc;
extern const char* kWeatherSvc;
extern const char* kTavo;

}  // namespace e2e
