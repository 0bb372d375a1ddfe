// Where the bus programs keep their files, and the configuration file.
//
// Four base locations: the configuration directory "/etc/tavo/", the
// variable-data directory "/var/lib/tavo", the log directory "/var/log/harbela"
// (used only while it exists) and the local socket "/var/run/tavo.sock".
// A non-empty TAVO_DIR moves the first, second and fourth into one directory.
//
// The configuration ("tavo.conf", YAML) is read once and kept for the life of
// the process; a change to the file takes effect at the next start.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"

namespace tavo {

// A path under the configuration directory: cleaned, then $NAME and ${NAME}
// expanded. Once TAVO_DIR has been seen non-empty, it stays the configuration
// directory even if the variable changes later.
std::string ConfigPath(std::string_view name);
// A path under the variable-data directory (cleaned, no expansion).
std::string VarPath(std::initializer_list<std::string_view> elems);
// A service log file: in "/var/log/harbela" unless that directory is missing.
std::string LogPath(std::string_view name);
// The ".crt" and ".key" files of a key pair in the key directory.
std::string CertPath(std::string_view pair);
std::string KeyPath(std::string_view pair);
// The daemon's unix socket; with TAVO_DIR its value + "/tavo.sock", uncleaned.
std::string LocalSocketPath();

// Lexical clean of a slash-separated path, as Go's path.Clean: repeated
// separators, "." and ".." elements and a trailing "/" removed; "" gives ".".
std::string CleanPath(std::string_view p);

struct RemoteConfig {
    std::string Addr;  // "unix:<socket path>" or "host:port" of a TLS listener
};

struct Config {
    std::map<std::string, RemoteConfig> Remotes;  // YAML "remotes"
    std::string ListenAddr;                       // YAML "listen-addr"; empty: no TCP listener
};

// Reads the configuration file once; later calls return the kept record.
// A missing file gives the defaults; a failed read or parse keeps nothing.
Result<Config> LoadConfig();

// The YAML decoding of LoadConfig alone, without the defaults it fills in
// (for tests and the fuzz target). Oversized or too deeply nested text fails
// before the YAML library sees it.
Result<Config> DecodeConfigText(const std::string& text);

// Tests only: forget the kept configuration, the default remote table and the
// latched TAVO_DIR.
void ResetConfigForTest();

}  // namespace tavo
