// What the nesting bound and the NUL check cost ParseJSON on a typical service
// line (about 150 bytes), against the library's own parse.
#include <benchmark/benchmark.h>

#include "middleware/shared/json.h"

namespace {

const std::string kLine =
    R"({"id":4711,"code":200,"result":{"name":"weather","city":"Oslo","temp":-3.5,"wind":[12,15,9],)"
    R"("alerts":[{"level":2,"text":"ice <roads>"}],"ok":true}})";

void BM_ParseJSON(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tavo::ParseJSON(kLine));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_ParseJSON);

void BM_LibraryParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tavo::Json::parse(kLine.begin(), kLine.end()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_LibraryParse);

}  // namespace

BENCHMARK_MAIN();
