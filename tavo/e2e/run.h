// Runs a program with extra environment and collects its outputs and status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavo::e2e {

// Filled by Run with the child's standard output and standard error, as read back from the scratch
// files, and its exit code.
struct Outcome {
    std::string out, err;
    // Stays -1 when the spawn fails; a child ended by a signal gets 128 plus the signal number, as
    // shells report it.
    int status = -1;
};

// Reads the whole file as bytes; a file that can't be opened gives an empty string.
inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// env: variables to set (value) or remove (empty optional is spelled "\x01").
inline Outcome Run(const std::string& bin, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& scratch) {
    std::vector<std::string> envs;
    // The parent's environment is copied except for each variable named in env, so a name mapped
    // to "\x01" ends up unset in the child and any other name takes its new value.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (!env.count(k)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v != "\x01") envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so a child that reads input sees end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Outcome o;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int ws = 0;
        // Retries until waitpid succeeds, so an interrupted wait doesn't leave the status unread.
        while (waitpid(pid, &ws, 0) < 0) {
        }
        o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    posix_spawn_file_actions_destroy(&fa);
    o.out = Slurp(out_path);
    o.err = Slurp(err_path);
    return o;
}

}  // namespace tavo::e2e
