// Runs the host's configuration tool for firewall NAT rules and DNS services.
// Arguments go to the program as they are (no shell), so bridge names and
// addresses from the command line cannot change what is run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util.h"
#include "wrapper.h"

// The child receives the parent's environment unchanged.
extern char** environ;

namespace vexil::tarn {

namespace {

// Joined with single blanks only for the log and error text; the program itself gets the separate
// arguments.
std::string joinArgs(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); i++) {
        if (i > 0) out += ' ';
        out += args[i];
    }
    return out;
}

// Runs kwint, collecting standard output; the error describes why it failed.
std::expected<std::string, std::string> runKwint(const std::vector<std::string>& args) {
    const std::string program = "kwint";
    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the child after exec; only the dup2 copy on standard
    // output survives there.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the pipe; standard error and input are /dev/null, so kwint's error
    // text never reaches the caller.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    // argv borrows the strings of program and args, which stay alive until posix_spawnp returns;
    // argv[0] is "kwint" and a null pointer ends the list.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH for the program name.
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below would never see end of file after
    // the child exits.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        if (rc == ENOENT)
            return std::unexpected("exec: \"kwint\": executable file not found in $PATH");
        return std::unexpected("fork/exec kwint: " + std::string(std::strerror(rc)));
    }

    std::string output;
    char buf[4096];
    // Reads until end of file or a read error other than EINTR; such an error just ends the
    // collected output early.
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(pipefd[0]);

    int status = 0;
    // Retried on EINTR so a signal arriving in the parent does not leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected("wait: " + std::string(std::strerror(errno)));
    }
    // Example: kwint exiting with 2 gives "exit status 2", and whatever it printed is discarded.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return std::unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) {
        // The signal description gets a lowercase first letter to match the other error texts.
        std::string name = strsignal(WTERMSIG(status));
        if (!name.empty())
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return std::unexpected("signal: " + name);
    }
    return output;
}

}  // namespace

// Any failure becomes one VexilError holding the joined arguments and the reason; on success the
// arguments and the output, minus one trailing newline, are logged as two lines.
Result<void> execkwint(const std::vector<std::string>& args) {
    std::string joined = joinArgs(args);
    auto out = runKwint(args);
    if (!out) {
        return tavo::Fail(
            VexilError("kwint filed! parameters: " + joined + " (response: " + out.error() + ")"));
    }
    std::string output = trimOneNewline(*out);
    Logging({"[kwint]", "parameters:", joined});
    Logging({"[kwint]", "output:", output});
    return {};
}

Result<void> KwintIPTableRule(const std::string& command, const std::string& addr,
                              const std::string& bits, const std::string& inif) {
    return execkwint({command, "ip=" + addr, "netmask=" + bits, "incomingif=" + inif,
                      "outgoingif=all", "isvpn=0"});
}

Result<void> KwintDNS(const std::string& command, const std::string& addr) {
    return execkwint({command, "ip=" + addr});
}

}  // namespace vexil::tarn
