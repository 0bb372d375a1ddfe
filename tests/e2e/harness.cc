/*
 * Provides the process and file plumbing the end-to-end tests share. RunCmd forks a command with
 * its output captured and a time limit. Daemon builds a temporary TAVO_DIR with a config and a
 * server pair, starts tavod serve there and waits for its readiness line. Unix and Tls each send
 * one request through curl. Test pairs are made with openssl once per tag per process and then
 * copied, and a Daemon's destructor stops its process and deletes its directory.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace e2e {

// Binary paths are fixed at build time by these macros.
const char* kTavod = TAVOD_BIN;
const char* kTestSvc = TESTSVC_BIN;
const char* kEchoSvc = ECHO_BIN;
const char* kWeatherSvc = WEATHER_BIN;
const char* kTavo = TAVO_BIN;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // If the file cannot be opened, nothing is copied and the result is an empty string.
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string MakeTempDir() {
    char tmpl[] = "/tmp/tavo-e2e-XXXXXX";
    // mkdtemp fills in the X's in place; on failure the caller gets an empty string.
    char* d = mkdtemp(tmpl);
    return d ? d : "";
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a free loopback port, read back with getsockname;
    // the socket is closed so the daemon can bind that port.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

namespace {
std::string Slurp(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}
}  // namespace

Output RunCmd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int timeout_s) {
    Output o;
    // Output goes to temp files rather than pipes, so the child never blocks on a full pipe while
    // the parent only polls.
    char outp[] = "/tmp/e2e-out-XXXXXX", errp[] = "/tmp/e2e-err-XXXXXX";
    int ofd = mkstemp(outp), efd = mkstemp(errp);
    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(ofd, 1);
        dup2(efd, 2);
        // putenv keeps the pointer it is given, so each string is duplicated to outlive the loop's
        // temporaries until exec.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // 127 reports that exec itself failed.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int st = 0;
    for (;;) {
        // Polls every 5 ms; past the deadline the child is killed and a blocking wait reaps it.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A signal death is reported as 128 plus the signal, e.g. SIGKILL (9) gives 137.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The child's writes moved the shared file offsets to the end, so both are rewound before
    // reading.
    lseek(ofd, 0, SEEK_SET);
    lseek(efd, 0, SEEK_SET);
    o.out = Slurp(ofd);
    o.err = Slurp(efd);
    close(ofd);
    close(efd);
    unlink(outp);
    unlink(errp);
    return o;
}

namespace {
// Pairs made once per test process, kept in a folder that goes with the process.
struct PairCache {
    std::string dir;
    // Held as a function static in CopyTestPair, so the folder is made on first use and removed by
    // the destructor at process exit.
    PairCache() {
        char tmpl[] = "/tmp/tavo-e2e-pairs-XXXXXX";
        if (char* d = mkdtemp(tmpl)) dir = d;
    }
    ~PairCache() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};
}  // namespace

void CopyTestPair(const std::string& cert, const std::string& key, const std::string& tag) {
    static std::mutex mu;
    static PairCache cache;
    // Serialises generation, so two threads asking for the same tag do not both run openssl into
    // the same files.
    std::lock_guard lk(mu);
    std::string base = cache.dir + "/" + tag;
    struct stat st {};
    // Made only when <tag>.crt is absent. openssl writes the key to .tmp, and the second command
    // rewrites it in the traditional RSA format as .key.
    if (stat((base + ".crt").c_str(), &st) != 0) {
        RunCmd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                base + ".tmp", "-out", base + ".crt", "-days", "2", "-subj", "/O=e2e " + tag});
        RunCmd({"openssl", "rsa", "-in", base + ".tmp", "-out", base + ".key", "-traditional"});
        unlink((base + ".tmp").c_str());
    }
    WriteFile(cert, ReadFile(base + ".crt"));
    WriteFile(key, ReadFile(base + ".key"));
    // Copies lose the source mode, so the key is set to 0600 after writing.
    chmod(key.c_str(), 0600);
}

Daemon::Daemon(bool tls) {
    dir = MakeTempDir();
    mkdir((dir + "/keys").c_str(), 0755);
    mkdir((dir + "/services").c_str(), 0755);
    CopyTestPair(dir + "/keys/server.crt", dir + "/keys/server.key");
    // With TLS the config names a loopback listen address on a picked port; otherwise it names the
    // unix socket as a remote.
    if (tls) {
        port = FreePort();
        WriteFile(dir + "/tavo.conf", "listen-addr: \"127.0.0.1:" + std::to_string(port) + "\"\n");
    } else {
        WriteFile(dir + "/tavo.conf",
                  "remotes:\n  local:\n    addr: \"unix:" + dir + "/tavo.sock\"\n");
    }
}

Daemon::~Daemon() {
    Stop();
    RunCmd({"rm", "-rf", dir});
}

bool Daemon::Start(const std::vector<std::string>& extra_env) {
    pid = fork();
    if (pid == 0) {
        // The log is appended and takes both stdout and stderr, which Start then scans.
        int logfd = open((dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(logfd, 1);
        dup2(logfd, 2);
        setenv("TAVO_DIR", dir.c_str(), 1);
        for (const auto& e : extra_env) putenv(strdup(e.c_str()));
        execl(kTavod, kTavod, "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Polls the log 400 times at 25 ms, about 10 s. An early exit clears pid and fails. A timeout
    // also fails but leaves pid set, so Stop can still end the process.
    for (int i = 0; i < 400; ++i) {
        if (ReadFile(dir + "/daemon.log").find("Wait stop signal") != std::string::npos)
            return true;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void Daemon::Stop() {
    // pid <= 0 means not started or already reaped.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    // 1200 × 25 ms gives 30 s after SIGTERM before falling back to SIGKILL.
    for (int i = 0; i < 1200; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    pid = -1;
}

void Daemon::AddService(const std::string& name, const std::string& exec, int duration,
                        bool enable) {
    // Writes a unit file with Name, ExecStart and Enable under [Service], and Duration under
    // [Tavo].
    WriteFile(dir + "/services/" + name + ".service",
              "[Service]\nName = " + name + "\nExecStart = " + exec +
                  "\nEnable = " + (enable ? "yes" : "no") +
                  "\n[Tavo]\nDuration = " + std::to_string(duration) + "\n");
}

void Daemon::RemoveService(const std::string& name) {
    unlink((dir + "/services/" + name + ".service").c_str());
}

namespace {
HttpAnswer Curl(std::vector<std::string> args, const std::string& method, const std::string& url,
                const std::string& body, bool has_body) {
    // -o - sends the body to stdout, and -w adds a newline plus the status code after it.
    std::vector<std::string> a = {"curl",           "-s", "-S",  "-o", "-", "-w",
                                  "\n%{http_code}", "-X", method};
    a.insert(a.end(), args.begin(), args.end());
    if (has_body) {
        a.push_back("--data-binary");
        a.push_back(body);
    }
    a.push_back(url);
    auto o = RunCmd(a);
    HttpAnswer h;
    // Split at the last newline, e.g. "{...}\n200" gives body "{...}" and code 200; with no
    // newline a default answer is returned.
    auto nl = o.out.rfind('\n');
    if (nl == std::string::npos) return h;
    h.code = std::atoi(o.out.c_str() + nl + 1);
    h.body = o.out.substr(0, nl);
    return h;
}
}  // namespace

HttpAnswer Daemon::Unix(const std::string& method, const std::string& path, const std::string& body,
                        bool has_body) {
    // --unix-socket decides where curl connects, so the host "tavo" only fills the URL and Host
    // header.
    return Curl({"--unix-socket", Sock()}, method, "http://tavo" + path, body, has_body);
}

HttpAnswer Daemon::Tls(const std::string& method, const std::string& path, const std::string& cert,
                       const std::string& key, const std::string& body, bool has_body) {
    // -k skips checking the daemon's certificate, while --cert and --key present the client pair
    // that the trust table judges.
    return Curl({"-k", "--cert", cert, "--key", key}, method,
                "https://127.0.0.1:" + std::to_string(port) + path, body, has_body);
}

}  // namespace e2e
