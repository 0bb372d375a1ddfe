/*
 * Implements vexil's command line. DefineOptions binds each option to a field of Options, and Run
 * parses the words after the program name and runs the action named by -act from a fixed table. A
 * bad command line prints the reason and usage to err and returns 2. A failed action is appended
 * to the log file and returns 1, while a missing or unknown action is only logged and returns 0.
 * If the log file cannot be opened, the reason goes to err with a timestamp and the status is 1.
 */
#include "vexil_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "flags.h"
#include "libvexil/drivers/tarn/log_line.h"
#include "libvexil/libvexil.h"
#include "middleware/shared/write_all.h"

namespace vexil::cli {

namespace {

using libvexil::Result;

// Pairs an -act value with a call that passes on only the Options fields its libvexil function
// takes.
struct Action {
    const char* name;
    std::function<Result<void>(const Options&)> run;
};

// Built once on first use as a function-local static. Its order sets both the lookup order in Run
// and the order of names in the -act help text.
const std::vector<Action>& actions() {
    static const std::vector<Action> table = {
        {"create_vswitch",
         [](const Options& o) {
             return libvexil::CreateVswitch(o.bridge, o.addr, o.mask, o.dhcprange, o.display);
         }},
        {"update_vswitch",
         [](const Options& o) {
             return libvexil::UpdateVswitch(o.bridge, o.addr, o.mask, o.dhcprange, o.display);
         }},
        {"delete_vswitch", [](const Options& o) { return libvexil::DeleteVswitch(o.bridge); }},
        {"create_dhcpd",
         [](const Options& o) {
             // create_dhcpd and update_dhcpd share SetDHCPd and differ only in the mode word
             // passed last.
             return libvexil::SetDHCPd(o.bridge, o.addr, o.mask, o.dhcprange, o.dnsservers,
                                       "create");
         }},
        {"update_dhcpd",
         [](const Options& o) {
             return libvexil::SetDHCPd(o.bridge, o.addr, o.mask, o.dhcprange, o.dnsservers,
                                       "update");
         }},
        {"create_physical_bridge",
         [](const Options& o) { return libvexil::CreatePhyBridge(o.ifname, o.bridge); }},
    };
    return table;
}

// Joins the names with "/" and no trailing slash, giving "action list:
// create_vswitch/update_vswitch/.../create_physical_bridge", the -act usage text that flags_test
// compares exactly.
std::string actionList() {
    std::string out = "action list: ";
    for (size_t i = 0; i < actions().size(); i++) {
        if (i > 0) out += "/";
        out += actions()[i].name;
    }
    return out;
}

// Reports a failure to log before any log handle exists, on standard error.
int reportLogFailure(std::ostream& err, const std::string& message) {
    err << tarn::LogTimestamp(std::time(nullptr)) << " " << message << "\n";
    return 1;
}

}  // namespace

void DefineOptions(FlagSet& flags, Options& opts) {
    flags.String(&opts.act, "act", actionList());
    flags.String(&opts.bridge, "bridge", "bridge name");
    flags.String(&opts.addr, "addr", "IPv4 address");
    flags.String(&opts.mask, "mask", "subnet mask");
    flags.String(&opts.dhcprange, "dhcprange", "dhcp IP range splited by a comma without space");
    flags.String(&opts.dnsservers, "dnsservers",
                 "dhcp server list splited by a comma without space");
    flags.Bool(&opts.display, "display", "display in TARN");
    flags.String(&opts.ifname, "ifname", "interface name");
}

tavo::Status logging(std::initializer_list<std::string_view> values) {
    // The file is opened and closed around every line, in append mode. Only a failed open becomes
    // an error; the line then reads "<timestamp> [vexil_cli] <values>".
    int fd = ::open(tarn::kLogPath, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return tavo::Fail("error opening file for logging: " +
                          tarn::OpenErrorText(tarn::kLogPath, errno));
    }
    std::string line = tarn::LogTimestamp(std::time(nullptr)) + " [vexil_cli]";
    for (std::string_view v : values) {
        line += ' ';
        line += v;
    }
    line += '\n';
    // A log line that cannot be written has nowhere else to go.
    (void)tavo::WriteAll(fd, line);
    ::close(fd);
    return {};
}

int Run(const std::vector<std::string>& args, std::ostream& err) {
    Options opts;
    FlagSet flags;
    DefineOptions(flags, opts);
    // An empty args vector falls back to the name "vexil" and an empty rest instead of reading
    // args[0].
    std::string program = args.empty() ? "vexil" : args[0];
    std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    if (auto parsed = flags.Parse(rest); !parsed) {
        // For -h or -help the message is skipped, so only the usage is printed.
        if (!parsed.error().Is(HelpRequested())) err << parsed.error().message << "\n";
        err << flags.Usage(program);
        return 2;
    }

    // The first entry whose name equals opts.act runs, and every outcome returns, so at most one
    // action runs.
    for (const auto& action : actions()) {
        if (opts.act != action.name) continue;
        auto result = action.run(opts);
        if (result) return 0;
        // The log line reads e.g. "<timestamp> [vexil_cli] delete_vswitch failed: <message>".
        if (auto logged = logging({opts.act, "failed:", result.error().message}); !logged)
            return reportLogFailure(err, logged.error().message);
        return 1;
    }
    // Reached when -act is empty or matches no name; the case is logged but still exits 0.
    if (auto logged = logging({"Undefined action!"}); !logged)
        return reportLogFailure(err, logged.error().message);
    return 0;
}

}  // namespace vexil::cli
