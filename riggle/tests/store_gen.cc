// Writes the generated store cases into a directory, laid out like the
// committed fixtures (<case>/var/lib/docker/network/files/local-kv.db and
// <case>/expected.txt), for the end-to-end script.
//   riggle_store_gen DIR
#include <filesystem>
#include <fstream>
#include <iostream>

#include "riggle/tests/store_cases.h"

int main(int argc, char** argv) {
    // Exactly one argument is accepted; a wrong count exits with 2, kept apart from the 1 used for
    // filesystem and write failures.
    if (argc != 2) {
        std::cerr << "usage: riggle_store_gen DIR\n";
        return 2;
    }
    for (const auto& c : riggle::testing::GeneratedCases()) {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / c.name;
        const std::filesystem::path files = dir / "var/lib/docker/network/files";
        std::error_code ec;
        // create_directories also succeeds when the directories already exist, so a rerun into the
        // same DIR rewrites each case in place, the trunc opens below replacing the older files.
        std::filesystem::create_directories(files, ec);
        if (ec) {
            std::cerr << "riggle_store_gen: " << files.string() << ": " << ec.message() << "\n";
            return 1;
        }
        // Binary mode keeps the page bytes unchanged where text mode would translate newlines.
        std::ofstream db(files / "local-kv.db", std::ios::binary | std::ios::trunc);
        db.write(reinterpret_cast<const char*>(c.store.bytes.data()),
                 static_cast<std::streamsize>(c.store.bytes.size()));
        std::ofstream expected(dir / "expected.txt", std::ios::binary | std::ios::trunc);
        expected << c.expected;
        // A failed open or write leaves the stream in a failed state, which flush keeps and this
        // test then sees, so one check covers every step.
        if (!db.flush() || !expected.flush()) {
            std::cerr << "riggle_store_gen: cannot write " << dir.string() << "\n";
            return 1;
        }
    }
    return 0;
}
