// Helpers shared by riggle's tests: fixture paths (tests/fixtures/ in the
// repository), whole-file I/O and self-removing temporary directories.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace riggle::testing {

inline std::string FixtureDir() {
    return RIGGLE_FIXTURES;
}

// The store file of one fixture case.
inline std::string FixtureStore(const std::string& name) {
    return FixtureDir() + "/" + name + "/var/lib/docker/network/files/local-kv.db";
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    const std::string s = ReadText(path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "riggle-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Copies a fixture's store file into `dir` (made writable, as a real store is).
    std::string PlaceStore(const std::string& fixture, const std::string& sub = "") const {
        return PlaceBytes(ReadBytes(FixtureStore(fixture)), sub);
    }

    // Writes a store file image (from the test writer) into `dir`.
    std::string PlaceBytes(const std::vector<std::uint8_t>& store,
                           const std::string& sub = "") const {
        const std::string dir = sub.empty() ? path_ : path_ + "/" + sub;
        std::filesystem::create_directories(dir);
        WriteBytes(dir + "/local-kv.db", store);
        return dir;
    }

  private:
    std::string path_;
};

}  // namespace riggle::testing
