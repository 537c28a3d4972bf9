// SZLIST append: the block doubles, so the time per item stays flat as the list grows.
#include <benchmark/benchmark.h>

#include "kovac.h"

namespace {

// Each iteration starts from an empty list allocated with zero capacity, so every growth of its
// block falls inside the timed loop.
void BM_SzListAppend(benchmark::State &state) {
    const auto nItems = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SZLIST *list = KOVACSzListAlloc(0);
        for (int i = 0; i < nItems; ++i) {
            if (KOVACSzListAppend(&list, "/volume1/share/item") < 0) {
                state.SkipWithError("append failed");
                // Only the append loop is left: the partial list is still freed below.
                break;
            }
        }
        benchmark::DoNotOptimize(list);
        KOVACSzListFree(list);
    }
    state.SetItemsProcessed(state.iterations() * nItems);
    // The rate is multiplied by the iterations and then inverted into seconds per item: 1000 items
    // taking 2 ms per iteration give 2 µs.
    state.counters["time_per_item"] = benchmark::Counter(
        static_cast<double>(nItems), benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_SzListAppend)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace
