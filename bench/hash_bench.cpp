// SZHASH set and get from a thousand to a million keys: the time per operation stays flat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kovac.h"

namespace {

std::vector<std::string> MakeKeys(int n) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(n));
    char key[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(key, sizeof key, "cluster.key.%07d", i);
        keys.emplace_back(key);
    }
    return keys;
}

// One iteration fills a new hash with n keys: growth of buckets and string area included.
void BM_HashSet(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> keys = MakeKeys(n);
    for (auto _ : state) {
        SZHASH *hash = KOVACSzHashAlloc(0);
        for (const std::string &k : keys) {
            benchmark::DoNotOptimize(KOVACSzHashSetValue(&hash, k.c_str(), "value"));
        }
        KOVACSzHashFree(hash);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["per_set"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
}

// One iteration is one lookup in a hash of n keys.
void BM_HashGet(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> keys = MakeKeys(n);
    SZHASH *hash = KOVACSzHashAlloc(0);
    for (const std::string &k : keys) {
        KOVACSzHashSetValue(&hash, k.c_str(), "value");
    }
    // A fixed pseudo-random walk over the keys, so caches are not flattered.
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KOVACSzHashGetValue(hash, keys[i].c_str()));
        i = (i + 7919) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
    KOVACSzHashFree(hash);
}

BENCHMARK(BM_HashSet)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashGet)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace
