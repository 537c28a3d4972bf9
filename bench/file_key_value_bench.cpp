// KOVACFileGetKeyValue of the last key of a 10 MB file against a plain getline scan of it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kovac.h"

namespace {

constexpr std::size_t kFileBytes = 10u << 20;

// A 10 MB key=value file in a private directory, removed at exit.
struct BigFile {
    // Made by mkdtemp in the constructor and removed whole by the destructor at exit.
    std::string dir;
    std::string path;
    std::string lastKey;
    BigFile() {
        char szTemplate[] = "/tmp/kovac-bench.XXXXXX";
        if (::mkdtemp(szTemplate) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = szTemplate;
        path = dir + "/big.conf";
        FILE *f = std::fopen(path.c_str(), "w");
        std::size_t written = 0;
        char line[128];
        // Each line is 32 bytes, so the loop stops after exactly 327680 lines, when written
        // reaches 10485760. The last key is then setting_0327679.
        for (int i = 0; written < kFileBytes; ++i) {
            const int n = std::snprintf(line, sizeof line, "setting_%07d=\"value %07d\"\n", i, i);
            std::fputs(line, f);
            written += static_cast<std::size_t>(n);
            // Skips the 8 bytes of "setting_" and takes the 7 digits, so the line for i = 42 gives
            // setting_0000042. The value kept is the one from the last line written.
            lastKey = "setting_" + std::string(line + 8, 7);
        }
        std::fclose(f);
    }
    ~BigFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const BigFile &File() {
    // A function-local static, so both benchmarks share one file built on first use.
    static const BigFile file;
    return file;
}

void BM_GetKeyValueLastKey(benchmark::State &state) {
    const BigFile &file = File();
    char buffer[64];
    for (auto _ : state) {
        // The key sits on the final line, so a scan from the start reads the whole file before it
        // finds it.
        const int n = KOVACFileGetKeyValue(file.path.c_str(), file.lastKey.c_str(), buffer,
                                           sizeof buffer, 0);
        if (n <= 0) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    // Counts the whole file on every iteration, so both benchmarks report comparable throughput.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_GetKeyValueLastKey)->Unit(benchmark::kMillisecond);

// The floor: read every line with getline and look for the key at its start.
void BM_GetlineScan(benchmark::State &state) {
    const BigFile &file = File();
    const std::size_t cchKey = file.lastKey.size();
    for (auto _ : state) {
        FILE *f = std::fopen(file.path.c_str(), "r");
        char *line = nullptr;
        std::size_t cap = 0;
        const char *found = nullptr;
        while (::getline(&line, &cap, f) != -1) {
            // The '=' right after the key rules out longer keys that share the prefix. The loop
            // never stops early, so found keeps the last match.
            if (std::strncmp(line, file.lastKey.c_str(), cchKey) == 0 && line[cchKey] == '=') {
                found = line;
            }
        }
        benchmark::DoNotOptimize(found);
        std::free(line);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_GetlineScan)->Unit(benchmark::kMillisecond);

}  // namespace
