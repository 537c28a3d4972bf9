// SZHASH set and get from a thousand to a million keys: the work per operation stays flat
// (counter "probe": mean distance from the home bucket). Past the processor's caches a
// scattered lookup also pays for memory misses; BM_HashGetHot asks for a working set of a
// thousand keys in tables of every size.
//
// The home bucket is the sum of the key's 32-bit words (the listing order depends on it),
// so keys that differ only in a few digits share few sums and build long probe runs:
// BM_HashSetNumbered shows that cost of the hash function for a dense numbered family.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kovac.h"

namespace {

// Configuration-like names: a dotted prefix and a varied tail, fixed seed.
std::vector<std::string> MakeKeys(int n) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
    std::uniform_int_distribution<int> length(8, 20);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::string key = "ha.";
        for (int c = length(gen); c > 0; --c) {
            key += kChars[pick(gen)];
        }
        keys.push_back(key);
    }
    return keys;
}

std::vector<std::string> MakeNumberedKeys(int n) {
    std::vector<std::string> keys;
    char key[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(key, sizeof key, "key.%07d", i);
        keys.emplace_back(key);
    }
    return keys;
}

void Fill(benchmark::State &state, const std::vector<std::string> &keys) {
    for (auto _ : state) {
        SZHASH *hash = KOVACSzHashAlloc(0);
        for (const std::string &k : keys) {
            benchmark::DoNotOptimize(KOVACSzHashSetValue(&hash, k.c_str(), "value"));
        }
        KOVACSzHashFree(hash);
    }
    const double sets = static_cast<double>(state.iterations()) * static_cast<double>(keys.size());
    state.counters["per_set"] = benchmark::Counter(
        sets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One iteration fills a new hash with n keys: growth of buckets and string area included.
void BM_HashSet(benchmark::State &state) { Fill(state, MakeKeys(static_cast<int>(state.range(0)))); }

void BM_HashSetNumbered(benchmark::State &state) {
    Fill(state, MakeNumberedKeys(static_cast<int>(state.range(0))));
}

// Mean distance of the keys from their home buckets: the probe work of a lookup.
double MeanProbe(const SZHASH *hash) {
    double total = 0;
    for (int i = 0; i < hash->nBucket; ++i) {
        if (const char *key = hash->rgBucket[i].szKey; key != nullptr) {
            total += (i - KOVAISzHashIndex(key, hash->nBucket) + hash->nBucket) % hash->nBucket;
        }
    }
    return hash->nKey > 0 ? total / hash->nKey : 0;
}

// One iteration is one lookup in a hash of n keys; `hot` keys are asked for over and over
// (a working set that stays in the caches), 0 means all of them in a scattered order.
void Lookups(benchmark::State &state, std::size_t hot) {
    const std::vector<std::string> keys = MakeKeys(static_cast<int>(state.range(0)));
    SZHASH *hash = KOVACSzHashAlloc(0);
    for (const std::string &k : keys) {
        KOVACSzHashSetValue(&hash, k.c_str(), "value");
    }
    const std::size_t span = hot == 0 ? keys.size() : hot;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KOVACSzHashGetValue(hash, keys[i].c_str()));
        i = (i + 7919) % span;
    }
    state.counters["probe"] = MeanProbe(hash);
    KOVACSzHashFree(hash);
}

void BM_HashGet(benchmark::State &state) { Lookups(state, 0); }
void BM_HashGetHot(benchmark::State &state) { Lookups(state, 1000); }

BENCHMARK(BM_HashSet)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashGet)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_HashGetHot)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_HashSetNumbered)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace
