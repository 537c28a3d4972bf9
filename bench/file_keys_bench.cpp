// KOVACFileSetKeys of 100 keys into files of 1k, 10k and 100k lines: one pass over the
// file, so the time grows linearly with its size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovac.h"

namespace {

void BM_FileSetKeys(benchmark::State &state) {
    const int lines = static_cast<int>(state.range(0));
    char dir[] = "/tmp/kovac-bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = std::string(dir) + "/conf";
    {
        std::ofstream out(path);
        for (int i = 0; i < lines; ++i) {
            out << "section_" << (i / 50) << ".key_" << i << "=\"value of line " << i << "\"\n";
        }
    }
    // 100 keys spread over the file, replaced in every pass.
    const int step = lines / 100;
    for (auto _ : state) {
        SZHASH *set = KOVACSzHashAlloc(0);
        for (int k = 0; k < 100; ++k) {
            const int line = k * step;
            const std::string key =
                "section_" + std::to_string(line / 50) + ".key_" + std::to_string(line);
            KOVACSzHashSetValue(&set, key.c_str(), "new value");
        }
        if (KOVACFileSetKeys(path.c_str(), set, nullptr, "%s=\"%s\"\n") != 100) {
            state.SkipWithError("KOVACFileSetKeys did not replace 100 lines");
        }
        KOVACSzHashFree(set);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["per_line"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * lines,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_FileSetKeys)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
