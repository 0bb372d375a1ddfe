#include "middleware/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "middleware/shared/strfmt.h"

namespace tavo {

namespace {

constexpr std::string_view kDefaultConfigDir = "/etc/tavo/";
constexpr std::string_view kDefaultVarDir = "/var/lib/tavo";
constexpr std::string_view kLogDir = "/var/log/harbela";
constexpr std::string_view kDefaultSocket = "/var/run/tavo.sock";

// All process-wide state of this file sits under one lock: handlers of the
// daemon ask for paths concurrently while nothing here does I/O under it
// except the one-time configuration read at start.
struct State {
    std::mutex mu;
    std::optional<std::string> latched_dir;  // TAVO_DIR once seen non-empty
    std::map<std::string, RemoteConfig> default_remotes = InitialRemotes();
    std::optional<Config> kept;

    static std::map<std::string, RemoteConfig> InitialRemotes() {
        // Not moved by TAVO_DIR: it names the system daemon's socket.
        return {{"localunix", RemoteConfig{std::string("unix:") + std::string(kDefaultSocket)}}};
    }
};

State& state() {
    static State s;
    return s;
}

std::string TavoDirEnv() {
    const char* v = std::getenv("TAVO_DIR");
    return v ? std::string(v) : std::string();
}

std::string ConfigDir() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.latched_dir) {
        std::string env = TavoDirEnv();
        if (!env.empty()) s.latched_dir = std::move(env);
    }
    return s.latched_dir ? *s.latched_dir : std::string(kDefaultConfigDir);
}

bool IsShellSpecial(char c) {
    switch (c) {
        case '*':
        case '#':
        case '$':
        case '@':
        case '!':
        case '?':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return true;
        default:
            return false;
    }
}

bool IsAlphaNum(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a '$' and how many bytes it used, with the shell's
// rules: "${...}", a special one-character name, or a run of [A-Za-z0-9_].
// An empty name with a non-zero width is bad syntax whose bytes are dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
    if (s[0] == '{') {
        if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
        for (size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '}') {
                if (i == 1) return {{}, 2};
                return {s.substr(1, i - 1), i + 1};
            }
        }
        return {{}, 1};
    }
    if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
    size_t i = 0;
    while (i < s.size() && IsAlphaNum(s[i])) ++i;
    return {s.substr(0, i), i};
}

std::string ExpandEnv(std::string_view s) {
    std::string out;
    size_t i = 0;
    for (size_t j = 0; j < s.size(); ++j) {
        if (s[j] != '$' || j + 1 >= s.size()) continue;
        out.append(s.substr(i, j - i));
        auto [name, w] = ShellName(s.substr(j + 1));
        if (name.empty() && w > 0) {
            // bad syntax such as "${": dropped
        } else if (name.empty()) {
            out += '$';
        } else {
            const char* v = std::getenv(std::string(name).c_str());
            if (v) out += v;
        }
        j += w;
        i = j + 1;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

std::string JoinClean(std::string_view base, std::initializer_list<std::string_view> elems) {
    std::string joined(base);
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return CleanPath(joined);
}

std::string_view NodeTag(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Sequence:
            return "!!seq";
        case YAML::NodeType::Map:
            return "!!map";
        default:
            return "!!str";
    }
}

Error KindError(const YAML::Node& n, std::string_view into) {
    return Error(
        Sprintf("yaml: line %d: cannot unmarshal %s into %s", n.Mark().line + 1, NodeTag(n), into));
}

// A text field: scalars give their text (numbers as written), null gives "".
Status DecodeText(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
        out.clear();
        return {};
    }
    if (!n.IsScalar()) return Fail(KindError(n, "string"));
    out = n.Scalar();
    return {};
}

Status DecodeRemotes(const YAML::Node& n, std::map<std::string, RemoteConfig>& out) {
    if (!n.IsMap()) return Fail(KindError(n, "map[string]RemoteConfig"));
    out.clear();
    for (const auto& kv : n) {
        std::string name;
        if (auto st = DecodeText(kv.first, name); !st) return st;
        RemoteConfig rc;
        const YAML::Node& v = kv.second;
        if (!v.IsNull()) {
            if (!v.IsMap()) return Fail(KindError(v, "RemoteConfig"));
            for (const auto& field : v) {
                if (!field.first.IsScalar() || field.first.Scalar() != "addr") continue;
                if (auto st = DecodeText(field.second, rc.Addr); !st) return st;
            }
        }
        out[name] = std::move(rc);
    }
    return {};
}

// yaml-cpp's parser recurses once per nesting level, on the caller's stack.
// The file is a few lines three levels deep; anything far larger or deeper is
// refused before the library sees it. (yaml-cpp 0.7 also stops near 1,000
// levels itself, with "bad file"; these bounds do not depend on its version.)
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr int kMaxConfigNesting = 64;

// An over-estimate of the nesting: flow brackets open at once (outside quoted
// scalars and comments) plus the block levels a line can open, which are at
// most its indentation plus its leading "- " and "? " indicators.
Status CheckConfigShape(std::string_view text) {
    if (text.size() > kMaxConfigBytes)
        return Fail(Sprintf("yaml: file of %d bytes, more than %d", text.size(), kMaxConfigBytes));
    int flow = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Start of a line: indentation and compact block indicators.
        int block = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i, ++block;
        while (i + 1 < text.size() && (text[i] == '-' || text[i] == '?') &&
               (text[i + 1] == ' ' || text[i + 1] == '\t')) {
            i += 2;
            block += 2;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i, ++block;
        }
        char prev = ' ';
        for (; i < text.size() && text[i] != '\n'; prev = text[i], ++i) {
            char c = text[i];
            bool at_token = prev == ' ' || prev == '\t' || prev == '[' || prev == '{' ||
                            prev == ',' || prev == ':';
            if (c == '#' && (prev == ' ' || prev == '\t')) {
                while (i < text.size() && text[i] != '\n') ++i;
                break;
            }
            if ((c == '"' || c == '\'') && at_token) {
                // A quoted scalar may run over lines; its brackets are text.
                for (++i; i < text.size(); ++i) {
                    if (c == '"' && text[i] == '\\') {
                        ++i;
                        continue;
                    }
                    if (text[i] == c) {
                        if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                            ++i;
                            continue;
                        }
                        break;
                    }
                }
                if (i >= text.size()) break;
                continue;
            }
            if (c == '[' || c == '{') ++flow;
            if ((c == ']' || c == '}') && flow > 0) --flow;
            if (flow + block > kMaxConfigNesting)
                return Fail(Sprintf("yaml: nesting deeper than %d levels", kMaxConfigNesting));
        }
        if (flow + block > kMaxConfigNesting)
            return Fail(Sprintf("yaml: nesting deeper than %d levels", kMaxConfigNesting));
        if (i < text.size()) ++i;  // the line end
    }
    return {};
}

// Decodes the document into `cfg`. `empty` reports a document that decoded
// nothing at all (no text, only comments, or a null document).
Status DecodeConfig(const std::string& text, Config& cfg, bool& empty, bool& has_remotes) {
    empty = false;
    has_remotes = false;
    if (auto st = CheckConfigShape(text); !st) return st;
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return Fail(e.what());
    }
    try {
        if (!root.IsDefined() || root.IsNull()) {
            empty = true;
            return {};
        }
        if (!root.IsMap()) return Fail(KindError(root, "Config"));
        for (const auto& kv : root) {
            if (!kv.first.IsScalar()) continue;
            const std::string& key = kv.first.Scalar();
            if (key == "remotes") {
                // A null value leaves the table unset, as an absent key does.
                if (kv.second.IsNull()) continue;
                if (auto st = DecodeRemotes(kv.second, cfg.Remotes); !st) return st;
                has_remotes = true;
            } else if (key == "listen-addr") {
                if (auto st = DecodeText(kv.second, cfg.ListenAddr); !st) return st;
            }
        }
    } catch (const YAML::Exception& e) {
        return Fail(e.what());
    }
    return {};
}

}  // namespace

std::string CleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t dotdot = 0;  // leading ".." elements that cannot be cancelled
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (parts.size() > dotdot) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
                ++dotdot;
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out;
    if (rooted) out = "/";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

std::string ConfigPath(std::string_view name) {
    return ExpandEnv(CleanPath(ConfigDir() + "/" + std::string(name)));
}

std::string VarPath(std::initializer_list<std::string_view> elems) {
    std::string env = TavoDirEnv();
    return JoinClean(env.empty() ? kDefaultVarDir : std::string_view(env), elems);
}

std::string LogPath(std::string_view name) {
    struct stat st;
    if (::stat(std::string(kLogDir).c_str(), &st) != 0 && errno == ENOENT) return ConfigPath(name);
    return JoinClean(kLogDir, {name});
}

std::string CertPath(std::string_view pair) {
    return JoinClean(ConfigPath("keys"), {std::string(pair) + ".crt"});
}

std::string KeyPath(std::string_view pair) {
    return JoinClean(ConfigPath("keys"), {std::string(pair) + ".key"});
}

std::string LocalSocketPath() {
    std::string env = TavoDirEnv();
    if (env.empty()) return std::string(kDefaultSocket);
    return env + "/tavo.sock";
}

Result<Config> DecodeConfigText(const std::string& text) {
    Config cfg;
    bool empty = false, has_remotes = false;
    if (auto st = DecodeConfig(text, cfg, empty, has_remotes); !st) return Fail(st.error());
    return cfg;
}

Result<Config> LoadConfig() {
    State& s = state();
    std::unique_lock lock(s.mu);
    if (s.kept) return *s.kept;
    lock.unlock();
    const std::string path = ConfigPath("tavo.conf");
    Result<std::string> text = ReadWholeFile(path);
    lock.lock();
    // Another caller may have loaded it meanwhile; the first kept one wins.
    if (s.kept) return *s.kept;

    s.default_remotes["local"] = RemoteConfig{"127.0.0.1:8081"};
    Config defaults{s.default_remotes, "127.0.0.1:8081"};

    if (!text) {
        if (text.error().sys_errno == ENOENT) {
            s.kept = defaults;
            return defaults;
        }
        return Fail(Wrap("cannot read config file", text.error()));
    }

    Config cfg;
    bool empty = false;
    bool has_remotes = false;
    if (auto st = DecodeConfig(*text, cfg, empty, has_remotes); !st)
        return Fail(Wrap("cannot parse configuration", st.error()));
    if (empty) {
        cfg = defaults;
    } else if (!has_remotes) {
        cfg.Remotes = s.default_remotes;
    }
    s.kept = cfg;
    return cfg;
}

void ResetConfigForTest() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.latched_dir.reset();
    s.default_remotes = State::InitialRemotes();
    s.kept.reset();
}

}  // namespace tavo
