// FSInfoGetAll on a mount table of 200 entries: one pass over the table serves every path,
// so the time grows with the paths asked (one statfs each), not with paths x entries.
// Needs root: the mounts are made in the benchmark's own mount namespace.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vexodev.h"

namespace {

constexpr int kTableEntries = 200;
constexpr char kBase[] = "/run/fsinfo-bench";

int MountCount() {
    FILE *f = setmntent("/proc/self/mounts", "r");
    if (f == nullptr) {
        return -1;
    }
    int n = 0;
    while (getmntent(f) != nullptr) {
        ++n;
    }
    endmntent(f);
    return n;
}

// The mount directories made for the benchmark, or an empty list with the reason.
struct Table {
    std::vector<std::string> dirs;
    std::string error;
};

const Table &MountTable() {
    static const Table table = [] {
        Table t;
        if (geteuid() != 0) {
            t.error = "needs root for a private mount namespace";
            return t;
        }
        // Private namespace: nothing mounted here is seen outside this process.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0 || mkdir(kBase, 0755) != 0) {
            t.error = std::string("mount namespace set-up failed: ") + std::strerror(errno);
            return t;
        }
        for (int i = 0, have = MountCount(); have < kTableEntries; ++i, ++have) {
            std::string dir = std::string(kBase) + "/m" + std::to_string(i);
            if (mkdir(dir.c_str(), 0755) != 0 ||
                mount("bench", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
                t.error = std::string("mount failed: ") + std::strerror(errno);
                t.dirs.clear();
                return t;
            }
            t.dirs.push_back(dir);
        }
        return t;
    }();
    return table;
}

void BM_FSInfoGetAll(benchmark::State &state) {
    const Table &table = MountTable();
    if (!table.error.empty()) {
        state.SkipWithError(table.error.c_str());
        return;
    }
    const auto want = static_cast<std::size_t>(state.range(0));
    if (table.dirs.size() < want) {
        state.SkipWithError("the mount table already holds too many entries");
        return;
    }
    // Paths spread over the table, asked in reverse table order.
    SZLIST *paths = KOVACSzListAlloc(4096);
    const std::size_t step = table.dirs.size() / want;
    for (std::size_t i = want; i-- > 0;) {
        KOVACSzListAppend(&paths, table.dirs[i * step].c_str());
    }
    for (auto _ : state) {
        FS_INFO **infos = nullptr;
        const int found = FSInfoGetAll(paths, &infos);
        if (found != static_cast<int>(want)) {
            state.SkipWithError("FSInfoGetAll missed a mount");
        }
        for (std::size_t i = 0; infos != nullptr && i < want; ++i) {
            VEXOFSInfoFree(infos[i]);
        }
        std::free(infos);
    }
    KOVACSzListFree(paths);
    state.counters["entries"] = MountCount();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(want));
}

// The floor: one read of the same mount table without any path.
void BM_MountTableRead(benchmark::State &state) {
    const Table &table = MountTable();
    if (!table.error.empty()) {
        state.SkipWithError(table.error.c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(MountCount());
    }
}

BENCHMARK(BM_MountTableRead);
BENCHMARK(BM_FSInfoGetAll)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
