// A stand-in for libFuzzer's driver where only g++ builds the tree: runs a
// target's seeds, then seeded mutations of them (byte flips, insertions,
// cuts, repeats and splices) until the time is up. No coverage guidance, but
// the plain and sanitizer trees put the target through the same checks on
// every test run. Each input is written to LAST_INPUT before it runs, so a
// crash leaves its input behind.
//   replay SEEDS_DIR SECONDS LAST_INPUT [SEED]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string Slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Run(const std::string& input, const std::string& last) {
    {
        std::ofstream f(last, std::ios::binary | std::ios::trunc);
        f << input;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Mutate(const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
    std::string s = seeds[pick(seeds.size())];
    for (int steps = 1 + static_cast<int>(pick(4)); steps > 0; --steps) {
        switch (pick(6)) {
            case 0:  // flip bytes
                for (int i = 0, n = 1 + static_cast<int>(pick(8)); i < n && !s.empty(); ++i)
                    s[pick(s.size())] = static_cast<char>(rng());
                break;
            case 1: {  // insert bytes, often the ones HTTP cares about
                static const std::string kBytes = "\r\n:; -0123456789ABCDEF\t\"{}[]\\/";
                std::string ins;
                for (size_t i = 0, n = 1 + pick(16); i < n; ++i)
                    ins += pick(2) ? kBytes[pick(kBytes.size())] : static_cast<char>(rng());
                s.insert(pick(s.size() + 1), ins);
                break;
            }
            case 2:  // cut a range
                if (!s.empty()) {
                    size_t at = pick(s.size());
                    s.erase(at, 1 + pick(s.size() - at));
                }
                break;
            case 3:  // repeat a range (requests back to back)
                if (!s.empty()) {
                    size_t at = pick(s.size()), len = 1 + pick(s.size() - at);
                    std::string r = s.substr(at, len);
                    for (size_t i = 0, n = 1 + pick(4); i < n && s.size() < 65536; ++i)
                        s.insert(at, r);
                }
                break;
            case 4: {  // splice another seed in
                const std::string& o = seeds[pick(seeds.size())];
                s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
                break;
            }
            default:  // truncate
                s.resize(pick(s.size() + 1));
                break;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SEEDS_DIR SECONDS LAST_INPUT [SEED]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> seeds;
    for (const auto& e : std::filesystem::directory_iterator(argv[1]))
        if (e.is_regular_file()) seeds.push_back(Slurp(e.path()));
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 2;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::random_device{}();
    std::printf("seed %llu (pass it as the fourth argument to repeat this run)\n",
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::mt19937_64 rng(seed);
    for (const auto& s : seeds) Run(s, argv[3]);
    size_t runs = seeds.size();
    while (std::chrono::steady_clock::now() < until) {
        Run(Mutate(seeds, rng), argv[3]);
        ++runs;
    }
    std::printf("%zu inputs, %zu of them seeds: no failure\n", runs, seeds.size());
    std::remove(argv[3]);
    return 0;
}
