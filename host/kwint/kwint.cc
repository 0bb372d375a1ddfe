// Stand-in for the host's configuration tool `kwint`: it keeps the firewall
// NAT rules and DNS services it is given in a state directory
// ($KWINT_STATE_DIR, default /var/lib/kwint) instead of touching the host's
// firewall. Malformed command lines end with status 2, refused changes
// (a rule added twice, a missing rule deleted) with status 1.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Command names are matched whole against argv[1] in main. The add and delete NAT names share one
// handler, which tells them apart by comparing against kAddNAT.
const char* kAddNAT = "NetworkService.firewall.nat.AddNATrule";
const char* kDelNAT = "NetworkService.firewall.nat.DelNATrule";
const char* kListNAT = "NetworkService.firewall.nat.ListNATrules";
const char* kAddDNS = "NetworkService.external_dev.add_dns_service";
const char* kListDNS = "NetworkService.external_dev.list_dns_services";

// Prints the reason and the full synopsis to stderr. Every caller returns this value, so a
// malformed command line ends with status 2, while refusals and write failures return 1 instead.
int usage(const std::string& why) {
    std::cerr << "kwint: " << why << "\n"
              << "usage: kwint " << kAddNAT << "|" << kDelNAT
              << " ip=<a.b.c.d> netmask=<0-32> incomingif=<if> outgoingif=<if|all> isvpn=<0|1>\n"
              << "       kwint " << kAddDNS << " ip=<a.b.c.d>\n"
              << "       kwint " << kListNAT << "|" << kListDNS << "\n";
    return 2;
}

// An unset KWINT_STATE_DIR and an empty one both fall back to the default. The variable is read
// anew on every call.
std::string stateDir() {
    const char* dir = std::getenv("KWINT_STATE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/lib/kwint";
}

// Creates each prefix in turn and tolerates those that already exist: "/a/b" tries "/a/" and then
// "/a/b/". A leading "/" is kept so an absolute path stays absolute, and empty segments from
// doubled slashes are skipped.
bool makeDirs(const std::string& path) {
    std::string partial = path.starts_with("/") ? "/" : "";
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        partial += part + "/";
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A missing or unreadable file gives an empty list, and blank lines are dropped, so an empty state
// file and no file read the same.
std::vector<std::string> readLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(stateDir() + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

bool writeLines(const std::string& file, const std::vector<std::string>& lines) {
    if (!makeDirs(stateDir())) return false;
    std::string path = stateDir() + "/" + file;
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool validIPv4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Rejects names that are empty, IFNAMSIZ bytes or longer, "." or "..", or that contain control
// bytes, blanks, '/', ':' or DEL.
bool validIfName(const std::string& s) {
    if (s.empty() || s.size() >= IFNAMSIZ || s == "." || s == "..") return false;
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= ' ' || c == '/' || c == ':' || u == 0x7f;
    });
}

// Accepts one or two decimal digits from 0 to 32 with no leading zero: "0" and "24" pass, while
// "08", "33" and "-1" fail.
bool validPrefix(const std::string& s) {
    if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    return std::stoi(s) <= 32 && !(s.size() == 2 && s[0] == '0');
}

// "key=value" with the expected key; the value goes to *out.
bool keyed(const std::string& arg, const std::string& key, std::string* out) {
    if (!arg.starts_with(key + "=")) return false;
    *out = arg.substr(key.size() + 1);
    return true;
}

// The five arguments must come in this fixed order, each with its key. The rule is then rebuilt as
// canonical text so that stored lines compare exactly, which means a delete must give the same
// five values the add gave.
int natRule(const std::string& command, const std::vector<std::string>& args) {
    std::string ip, netmask, inif, outif, vpn;
    if (args.size() != 5 || !keyed(args[0], "ip", &ip) || !keyed(args[1], "netmask", &netmask) ||
        !keyed(args[2], "incomingif", &inif) || !keyed(args[3], "outgoingif", &outif) ||
        !keyed(args[4], "isvpn", &vpn))
        return usage("malformed NAT rule arguments");
    if (!validIPv4(ip)) return usage("bad ip: " + ip);
    if (!validPrefix(netmask)) return usage("bad netmask: " + netmask);
    if (!validIfName(inif)) return usage("bad incomingif: " + inif);
    if (outif != "all" && !validIfName(outif)) return usage("bad outgoingif: " + outif);
    if (vpn != "0" && vpn != "1") return usage("bad isvpn: " + vpn);

    std::string rule = "ip=" + ip + " netmask=" + netmask + " incomingif=" + inif +
                       " outgoingif=" + outif + " isvpn=" + vpn;
    // A duplicate is refused on add and a missing rule on delete, both with status 1 and with the
    // file left untouched.
    auto rules = readLines("nat_rules");
    auto it = std::find(rules.begin(), rules.end(), rule);
    if (command == kAddNAT) {
        if (it != rules.end()) {
            std::cerr << "kwint: NAT rule exists: " << rule << "\n";
            return 1;
        }
        rules.push_back(rule);
    } else {
        if (it == rules.end()) {
            std::cerr << "kwint: no such NAT rule: " << rule << "\n";
            return 1;
        }
        rules.erase(it);
    }
    if (!writeLines("nat_rules", rules)) {
        std::cerr << "kwint: cannot write state in " << stateDir() << "\n";
        return 1;
    }
    std::cout << "success\n";
    return 0;
}

// Adding an address that is already listed is not an error: it prints success without rewriting
// the file.
int addDNS(const std::vector<std::string>& args) {
    std::string ip;
    if (args.size() != 1 || !keyed(args[0], "ip", &ip))
        return usage("malformed DNS service arguments");
    if (!validIPv4(ip)) return usage("bad ip: " + ip);
    auto services = readLines("dns_services");
    if (std::find(services.begin(), services.end(), ip) == services.end()) {
        services.push_back(ip);
        if (!writeLines("dns_services", services)) {
            std::cerr << "kwint: cannot write state in " << stateDir() << "\n";
            return 1;
        }
    }
    std::cout << "success\n";
    return 0;
}

// Prints the stored lines one per line. An absent file prints nothing and still succeeds.
int list(const std::string& file, const std::vector<std::string>& args) {
    if (!args.empty()) return usage("list takes no arguments");
    for (const auto& l : readLines(file)) std::cout << l << "\n";
    return 0;
}

}  // namespace

// argv[1] chooses the command, and the remaining arguments go to its handler as strings. An
// unknown command is a usage error.
int main(int argc, char** argv) {
    if (argc < 2) return usage("missing command");
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == kAddNAT || command == kDelNAT) return natRule(command, args);
    if (command == kAddDNS) return addDNS(args);
    if (command == kListNAT) return list("nat_rules", args);
    if (command == kListDNS) return list("dns_services", args);
    return usage("unknown command: " + command);
}
