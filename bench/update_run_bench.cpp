// A whole update run of a noflashupdate patch with a 200 MB system archive (decompressed
// variant) against the same child work run directly (xz -cd onto the volume, cksum of the
// result, the recovery copy's cp, each synced), side by side in one sandbox; and the program's peak
// resident memory (wait4) for a 20 MB and a 200 MB archive. Needs root (appliance sandbox).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_appliance.hpp"

namespace {

using namespace vexo::test;

constexpr int kRounds = 5;

// The same work as the run's children, as one shell script, made durable as the run makes
// its staging and its recovery copy: what it wrote is synced before it ends, so that the
// ratio shows the tool's own overhead rather than the cost of the disk. The archive is
// checked against the patch's line before it is staged, as the run must.
constexpr char kDirect[] =
    "set -e; cd /volume1/upd@te; "
    "/usr/bin/cksum -o 3 hda1.tgz > /dev/null; "
    "/usr/bin/xz -cd hda1.tgz > /volume1/VexoUpgrade.tar; "
    "/usr/bin/cksum -o 3 /volume1/VexoUpgrade.tar > /dev/null; "
    "sync -f /volume1/VexoUpgrade.tar; "
    "mkdir -p /tmpRoot; mount /dev/md0 /tmpRoot; rm -rf /tmpRoot/.vexo/direct; "
    "mkdir -p -m 0755 /tmpRoot/.vexo/direct; cp -f updater VERSION noflashupdate "
    "/tmpRoot/.vexo/direct/; sync -f /tmpRoot/.vexo/direct; umount /tmpRoot";

struct Measures {
    std::string error;
    std::vector<double> run_s, direct_s;
    long rss_kb = 0;
};

double Seconds(const std::function<int()> &work, int *exitCode) {
    const auto start = std::chrono::steady_clock::now();
    *exitCode = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One sandbox per archive size: the rounds alternate the run and the direct work.
const Measures &Measure(unsigned mib) {
    static std::map<unsigned, Measures> cache;
    auto found = cache.find(mib);
    if (found != cache.end()) return found->second;
    Measures &m = cache[mib];
    m.error = Appliance::Unavailable();
    if (!m.error.empty()) return m;
    ApplianceSpec spec;
    spec.system_mib = 256;
    spec.volume_mib = mib * 2 + 256;
    PatchSpec patch;
    patch.archive_bytes = uint64_t{mib} << 20;
    Fixture fx;
    fx.syscall405 = ENOSYS;
    fx.timeout_seconds = 1800;
    Appliance appliance;
    if (!appliance.Build(fx, spec, patch, &m.error)) return m;
    const Result r = Sandbox(fx).Run([&] {
        std::ostringstream runs, directs;
        long rss = 0;
        for (int i = 0; i < kRounds; ++i) {
            int code = 0;
            long roundRss = 0;
            runs << Seconds([&] {
                const auto run = RunUpdater(appliance.Program(), {"-x"});
                roundRss = run.max_rss_kb;
                return run.exit_code;
            }, &code) << " ";
            if (code != 0) return 10 + i;
            rss = std::max(rss, roundRss);
            directs << Seconds([] {
                const int status = std::system(kDirect);
                return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }, &code) << " ";
            if (code != 0) return 20 + i;
        }
        Sandbox::Note("run", runs.str());
        Sandbox::Note("direct", directs.str());
        Sandbox::Note("rss", std::to_string(rss));
        return 0;
    });
    if (!r.ok()) {
        m.error = "sandbox run failed: " + r.Describe();
        return m;
    }
    std::istringstream runs(r.notes.at("run")), directs(r.notes.at("direct"));
    for (double s; runs >> s;) m.run_s.push_back(s);
    for (double s; directs >> s;) m.direct_s.push_back(s);
    m.rss_kb = std::stol(r.notes.at("rss"));
    return m;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The fastest round: the one least disturbed by the rest of the machine.
double Fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void Report(benchmark::State &state, bool updater) {
    const unsigned mib = static_cast<unsigned>(state.range(0));
    const Measures &m = Measure(mib);
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    const std::vector<double> &times = updater ? m.run_s : m.direct_s;
    std::size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(times[i++ % times.size()]);
    }
    if (updater) {
        state.counters["ratio_median"] = Median(m.run_s) / Median(m.direct_s);
        state.counters["ratio_fastest"] = Fastest(m.run_s) / Fastest(m.direct_s);
        state.counters["peak_rss_kb"] = static_cast<double>(m.rss_kb);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{mib} << 20));
}

void BM_UpdateRun(benchmark::State &state) { Report(state, true); }
void BM_DirectChildWork(benchmark::State &state) { Report(state, false); }

}  // namespace

BENCHMARK(BM_UpdateRun)->Arg(20)->Arg(200)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectChildWork)->Arg(20)->Arg(200)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
