// The MTD write of the flash step against the tools an operator would use, and the memory
// of a whole flash run.
// - BM_EraseWriteVerifyVsFlashcp: a 2 MiB image put on a partition of the flash simulator
//   (rd.gz, 4.25 MiB) by the engine's write step for that one partition (UPDTDoPatch:
//   resize request, unlock, erase in 512 KiB chunks, UPDTCopyFile with 16 KiB buffers,
//   UPDTVerifyFile with 8 KiB buffers, FIS entry) and by mtd-utils' flashcp (erase, write,
//   read back), erase included on both sides. Target: the engine at most 1.0 times flashcp.
// - BM_WriteVerifyVsDdCmp: the engine's write and verify (UPDTCopyFile, UPDTVerifyFile)
//   against dd bs=16384 followed by cmp; the erase before each is not timed. Target: the
//   engine at most 1.1 times dd and cmp.
//   Each round of a pair runs both sides in a random order; the counters are the medians of
//   the rounds (engine_ms, the tool's _ms) and their ratio. Every simulated flash request
//   is a round trip between the writer and the simulator's process: on two idle CPUs the
//   wake-ups dominate and the figure follows the machine's load, not the code. So the write
//   benchmarks, the simulator and the tools they start all run on one CPU (the label names
//   it): the one a single-CPU affinity gives (taskset -c N), else the one this process is
//   on when the simulator starts.
// - BM_FlashRunPeakMemory: peak resident memory (VmHWM at its exit) of the updater program
//   itself during a whole update run that writes kernel image, ramdisk and boot loader on
//   the MTD machine; the tools it starts (dd, cksum, xz) are processes of their own. Target:
//   at most 8 MB.
// Needs root (FUSE, a private mount namespace, the appliance sandbox).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "flash/updater_flash.h"
#include "vexo_appliance.hpp"
#include "vexo_flash_images.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"

namespace {

using vexo::flashsim::FlashLayout;
using vexo::flashsim::Simulator;

constexpr size_t kImageBytes = 2u << 20;
constexpr char kPartition[] = "rd.gz";
constexpr uint32_t kPartitionStart = 0xFF800000u + 0x340000;  // its flash address
constexpr uint32_t kPartitionSize = 0x440000;
constexpr char kDevice[] = "/run/flash-bench/mtd2";
constexpr char kDirectory[] = "/run/flash-bench/mtd5";  // the FIS directory
constexpr char kPatchDir[] = "/run";
constexpr char kImageName[] = "flash-bench-image";
constexpr char kImage[] = "/run/flash-bench-image";
constexpr char kFlashcp[] = "/usr/sbin/flashcp";
constexpr int kRounds = 150;

using vexo::test::PatternBytes;

// The simulator, seen at /run/flash-bench in this process's own mount namespace, whose /tmp
// (where the engine writes its progress record) is a private tmpfs.
struct Bench {
    Simulator sim;
    int cpu = -1;
    std::string error;
};

// Keeps this thread, and so the simulator and every tool started from it, on one CPU.
// Returns the CPU, or -1.
int PinToOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return -1;
    }
    int cpu = -1;
    if (CPU_COUNT(&set) == 1) {
        for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i) {
            if (CPU_ISSET(i, &set)) cpu = i;
        }
    } else {
        cpu = sched_getcpu();
    }
    if (cpu < 0) {
        return -1;
    }
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

Bench &Flash() {
    static Bench *bench = [] {
        auto *b = new Bench;
        if (geteuid() != 0) {
            b->error = "needs root";
            return b;
        }
        b->cpu = PinToOneCpu();
        if (b->cpu < 0) {
            b->error = std::string("cannot keep to one CPU: ") + std::strerror(errno);
            return b;
        }
        FlashLayout layout = FlashLayout::Standard();
        layout.unlocked = true;
        if (!b->sim.Start(layout, &b->error)) {
            return b;
        }
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "size=16m") != 0 ||
            mkdir("/run/flash-bench", 0755) != 0 ||
            mount(b->sim.MountDir().c_str(), "/run/flash-bench", nullptr, MS_BIND, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0) {
            b->error = std::string("mount namespace set-up failed: ") + std::strerror(errno);
            return b;
        }
        const std::string image = PatternBytes(7, kImageBytes);
        FILE *f = std::fopen(kImage, "w");
        if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() ||
            std::fclose(f) != 0) {
            b->error = "cannot write the image";
        }
        return b;
    }();
    return *bench;
}

int Run(const std::vector<const char *> &argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One side of a pair: prepare (not timed) sets up what the side starts from, work is timed.
// Each returns false when it failed.
struct Side {
    std::function<bool()> prepare;
    std::function<bool()> work;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Rounds of the engine and a tool, in a random order within each round, so that neither
// always runs after the other's work; the iteration time is the engine's.
void Pair(benchmark::State &state, const std::string &tool, const Side &engine,
          const Side &other) {
    Bench &b = Flash();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    std::mt19937 order(32);
    std::vector<double> engine_s, tool_s;
    for (auto _ : state) {
        const bool engineFirst = (order() & 1) != 0;
        double seconds[2] = {0, 0};  // engine, tool
        for (int k = 0; k < 2; ++k) {
            const bool isEngine = (k == 0) == engineFirst;
            const Side &side = isEngine ? engine : other;
            if (!side.prepare()) {
                state.SkipWithError("the partition could not be prepared");
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            if (!side.work()) {
                const std::string why = (isEngine ? "the engine" : tool) + " failed";
                state.SkipWithError(why.c_str());
                return;
            }
            seconds[isEngine ? 0 : 1] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        engine_s.push_back(seconds[0]);
        tool_s.push_back(seconds[1]);
        state.SetIterationTime(seconds[0]);
    }
    state.SetLabel("CPU " + std::to_string(b.cpu));
    state.counters["engine_ms"] = Median(engine_s) * 1e3;
    state.counters[tool + "_ms"] = Median(tool_s) * 1e3;
    state.counters["ratio"] = Median(engine_s) / Median(tool_s);
}

bool Nothing() { return true; }
bool Erase() { return VEXOMTDErasePartition(kDevice) == 0; }

// The write step's tables for the one partition, as the plan leaves them.
bool PlanOnePartition() {
    UPDTRunStateInit();
    UPDTFlashStateInit();
    std::snprintf(gUpdt.szPatchDir, sizeof gUpdt.szPatchDir, "%s", kPatchDir);
    gImageTable[0] = IMAGE_TABLE_ROW{kPartition, kImageName, kPartitionStart,
                                     static_cast<uint32_t>(kImageBytes), kPartitionSize, 0, 0,
                                     1, 0};
    gImageCount = 1;
    gPartitionDevTable[0] = PARTITION_DEV_ROW{kPartition, kDevice};
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", kDirectory);
    return true;
}

void BM_EraseWriteVerifyVsFlashcp(benchmark::State &state) {
    if (access(kFlashcp, X_OK) != 0) {
        state.SkipWithError("no /usr/sbin/flashcp: make deps installs mtd-utils");
        return;
    }
    const FIS_ENTRY records[1] = {};  // read only by the rollback
    const Side engine{PlanOnePartition, [&] { return UPDTDoPatch(records, 1) == 0; }};
    const Side flashcp{Nothing, [] { return Run({kFlashcp, kImage, kDevice, nullptr}) == 0; }};
    Pair(state, "flashcp", engine, flashcp);
}

void BM_WriteVerifyVsDdCmp(benchmark::State &state) {
    const std::string of = std::string("of=") + kDevice;
    const std::string n = "--bytes=" + std::to_string(kImageBytes);
    const Side engine{[] {
                          UPDTFlashStateInit();
                          gProgressTotal = 100ull * kImageBytes;
                          return Erase();
                      },
                      [] {
                          return UPDTCopyFile(kImage, kDevice, kImageBytes, 0x4000) == 0 &&
                                 UPDTVerifyFile(kImage, kDevice, kImageBytes, 0x2000) == 0;
                      }};
    const Side ddcmp{Erase, [&] {
                         return Run({"/bin/dd", "if=/run/flash-bench-image", of.c_str(),
                                     "bs=16384", nullptr}) == 0 &&
                                Run({"/usr/bin/cmp", n.c_str(), kImage, kDevice, nullptr}) == 0;
                     }};
    Pair(state, "ddcmp", engine, ddcmp);
}

// ---- Peak memory of a whole flash run ---------------------------------------------------------

// VmHWM of the program's own process (not of the tools it starts), read when it exits: the
// program runs traced and stops at its exit while its memory is still there. -1 on failure.
long PeakOfProgram(const std::string &program) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(vexo::test::kPatchDir) != 0) _exit(126);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long peak = -1;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
            char line[256];
            while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
                if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
            }
            if (f != nullptr) std::fclose(f);
        } else if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

void BM_FlashRunPeakMemory(benchmark::State &state) {
    const std::string why = vexo::test::Appliance::Unavailable();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        const FlashLayout layout = vexo::test::ShippedFlash();
        Simulator sim;
        std::string error;
        if (!sim.Start(layout, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        vexo::test::Fixture fx;
        vexo::test::Appliance appliance;
        vexo::test::PatchSpec patch;
        patch.noflash = false;
        for (const auto &[name, content] : vexo::test::SampleFlashImages()) {
            patch.files.push_back({name, content});
        }
        if (!appliance.Build(fx, {}, patch, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        vexo::test::BindFlash(fx, sim);
        fx.syscall405 = 0;
        const std::string program = appliance.Program();
        const auto r = vexo::test::Sandbox(fx).Run([program] {
            const long kb = PeakOfProgram(program);
            vexo::test::Sandbox::Note("maxrss_kb", std::to_string(kb));
            return kb > 0 ? 0 : 1;
        });
        if (!r.ok() || r.notes.count("maxrss_kb") == 0) {
            state.SkipWithError(("the run failed: " + r.Describe()).c_str());
            return;
        }
        state.counters["peak_rss_MB"] = std::stod(r.notes.at("maxrss_kb")) / 1024.0;
    }
}

}  // namespace

// The whole run first: the write benchmarks then move this process into a mount namespace
// of its own with a small private /tmp.
BENCHMARK(BM_FlashRunPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EraseWriteVerifyVsFlashcp)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteVerifyVsDdCmp)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
