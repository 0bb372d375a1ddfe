/*
 * Owns one instance of each subcommand as a function-local static and serves them through a
 * name-keyed map built on the first call. It also provides the shared wrong-arguments error and
 * the write helpers, which discard write failures so that a closed reader does not fail a command.
 */
#include "tavo/command.h"

#include "middleware/shared/write_all.h"
#include "tavo/genkey.h"
#include "tavo/get.h"
#include "tavo/help.h"
#include "tavo/monitor.h"
#include "tavo/profile.h"
#include "tavo/service.h"
#include "tavo/version.h"

namespace tavo::cli {

// Both statics are built once, so every call returns the same Error object carrying the same tag
// address.
const Error& errWrongArgs() {
    static const int tag = 0;
    static const Error e("wrong number of subcommand arguments", &tag);
    return e;
}

// The eleven commands are constructed on first use, and later calls return the same map. Because
// std::map keeps its keys sorted, "delete" comes before "genkey" and so on, whatever order the
// initializer list uses.
const std::map<std::string, Command*>& Commands() {
    static profileCmd profile;
    static genkeyCmd genkey;
    static getCmd get;
    static postCmd post;
    static putCmd put;
    static deleteCmd del;
    static subscribeCmd subscribe;
    static monitorCmd monitor;
    static serviceCmd service;
    static helpCmd help;
    static versionCmd version;
    static const std::map<std::string, Command*> table = {
        {"profile", &profile},     {"genkey", &genkey},   {"get", &get},
        {"post", &post},           {"put", &put},         {"delete", &del},
        {"subscribe", &subscribe}, {"service", &service}, {"help", &help},
        {"version", &version},     {"monitor", &monitor},
    };
    return table;
}

// A closed standard output (tavo get | head) is not the command's failure.
void WriteFd(int fd, std::string_view text) {
    (void)WriteAll(fd, text);
}
// Descriptors 1 and 2 are fixed here; WriteFd takes any descriptor.
void WriteOut(std::string_view text) {
    WriteFd(1, text);
}
void WriteErr(std::string_view text) {
    WriteFd(2, text);
}

}  // namespace tavo::cli
