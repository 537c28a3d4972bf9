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
// Leaves nothing in the host's /tmp, whether it ends normally, fails or is interrupted
// (SIGINT, SIGTERM, SIGHUP end the benchmark under way and skip the rest): the write
// benchmarks' simulator lives in the private /tmp of their mount namespace, which goes with
// the process however it ends; the whole run's simulator and appliance are taken away
// when their benchmark returns. At its end the program looks through the host's /tmp for
// scratch directories it made and fails, naming them, when there are any; what a run
// killed outright left there, the next one takes away.
#include <benchmark/benchmark.h>

#include <dirent.h>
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
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "flash/updater_flash.h"
#include "vexo_appliance.hpp"
#include "vexo_flash_images.hpp"
#include "vexo_owners.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexo_scratch_owner.hpp"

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

// The termination signal that arrived, 0 for none: the benchmark under way ends at its next
// step, the others are skipped, and main ends the process by it once all is taken away.
volatile sig_atomic_t gSignal = 0;

void OnSignal(int signo) { gSignal = signo; }

// The simulator of the write benchmarks, seen at /run/flash-bench in this process's own
// mount namespace, whose /tmp (the simulator's directory, the engine's progress record) is
// a private tmpfs.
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

// Made by the first write benchmark, stopped by main before its check of /tmp.
std::unique_ptr<Bench> gFlash;

// The private /tmp comes before the simulator, so that its directory (an 8 MiB image) and
// its mount are never in the host's /tmp: they go with the namespace when the process
// ends, however it ends. Its daemon, started from here, runs in that namespace too.
void PrepareFlash(Bench *b) {
    if (geteuid() != 0) {
        b->error = "needs root";
        return;
    }
    b->cpu = PinToOneCpu();
    if (b->cpu < 0) {
        b->error = std::string("cannot keep to one CPU: ") + std::strerror(errno);
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        b->error = std::string("mount namespace set-up failed: ") + std::strerror(errno);
        return;
    }
    // A checkout under /tmp or /run (the simulator's daemon, the updater the sandbox binds)
    // stays reachable at its own path over the private trees: each is bound back from a
    // descriptor taken before they cover it.
    std::vector<std::pair<std::string, vexo::UniqueFd>> trees;
    for (const std::string &tree : vexo::test::BuildTrees()) {
        if (tree.rfind("/tmp/", 0) == 0 || tree.rfind("/run/", 0) == 0) {
            trees.emplace_back(tree, open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "size=16m") != 0) {
        b->error = std::string("mount namespace set-up failed: ") + std::strerror(errno);
        return;
    }
    for (const auto &[tree, fd] : trees) {
        std::error_code ec;
        std::filesystem::create_directories(tree, ec);
        const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
        if (!fd || ec || mount(source.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            b->error = "cannot keep " + tree + " reachable: " + std::strerror(errno);
            return;
        }
    }
    FlashLayout layout = FlashLayout::Standard();
    layout.unlocked = true;
    if (!b->sim.Start(layout, &b->error)) {
        return;
    }
    if (mkdir("/run/flash-bench", 0755) != 0 ||
        mount(b->sim.MountDir().c_str(), "/run/flash-bench", nullptr, MS_BIND, nullptr) != 0) {
        b->error = std::string("cannot bind the simulator: ") + std::strerror(errno);
        return;
    }
    const std::string image = PatternBytes(7, kImageBytes);
    FILE *f = std::fopen(kImage, "w");
    if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() ||
        std::fclose(f) != 0) {
        b->error = "cannot write the image";
    }
}

Bench &Flash() {
    if (!gFlash) {
        gFlash = std::make_unique<Bench>();
        PrepareFlash(gFlash.get());
    }
    return *gFlash;
}

// Stops the write benchmarks' simulator, unmounted and its directory removed.
void EndFlash() {
    if (gFlash) {
        umount2("/run/flash-bench", MNT_DETACH);
        gFlash.reset();
    }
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
    if (gSignal != 0) {
        state.SkipWithError("interrupted");
        return;
    }
    Bench &b = Flash();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    std::mt19937 order(32);
    std::vector<double> engine_s, tool_s;
    for (auto _ : state) {
        if (gSignal != 0) {
            state.SkipWithError("interrupted");
            return;
        }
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
        if (gSignal != 0) {
            state.SkipWithError("interrupted");
            return;
        }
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
        if (gSignal != 0) {
            state.SkipWithError("interrupted");
            return;
        }
        if (!r.ok() || r.notes.count("maxrss_kb") == 0) {
            state.SkipWithError(("the run failed: " + r.Describe()).c_str());
            return;
        }
        state.counters["peak_rss_MB"] = std::stod(r.notes.at("maxrss_kb")) / 1024.0;
    }
}

// ---- Nothing left in /tmp -------------------------------------------------------------------

// The scratch directories in the host's /tmp (open at tmpFd, whichever /tmp the process
// sees by now) whose owner record names this process: what the run would leave behind. Only
// root's own private directories holding root's own record count; nothing there is
// followed.
std::vector<std::string> MadeByThisProcess(int tmpFd) {
    std::vector<std::string> made;
    const std::string mine = vexo::test::ScratchOwnerLine();
    std::vector<std::string> names;
    {
        vexo::UniqueDir dir(fdopendir(dup(tmpFd)));
        while (const dirent *e = dir ? readdir(dir.get()) : nullptr) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
    }
    for (const std::string &name : names) {
        const vexo::UniqueFd d(
            openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!d || fstat(d.get(), &st) != 0 || st.st_uid != geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            continue;
        }
        const vexo::UniqueFd f(openat(d.get(), vexo::test::kScratchOwnerFile,
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        char buf[256];
        const ssize_t n = f && fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                                  st.st_uid == geteuid()
                              ? read(f.get(), buf, sizeof buf)
                              : -1;
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == mine) {
            made.push_back("/tmp/" + name);
        }
    }
    return made;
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

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
    // The host's /tmp, open before the write benchmarks cover it with their own.
    const vexo::UniqueFd hostTmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (geteuid() == 0) {
        for (const char *prefix : {"flashsim.", "vexo-blockdev."}) {
            for (const std::string &path : vexo::test::RemoveOrphanedScratch("/tmp", prefix)) {
                std::fprintf(stderr, "bench_flash: removed %s, left by a process that is gone\n",
                             path.c_str());
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    EndFlash();
    int rc = 0;
    if (!hostTmp) {
        std::fprintf(stderr, "bench_flash: cannot open /tmp to check it: %s\n",
                     std::strerror(errno));
        rc = 1;
    } else {
        for (const std::string &path : MadeByThisProcess(hostTmp.get())) {
            std::fprintf(stderr, "bench_flash: %s is left behind in the host's /tmp\n",
                         path.c_str());
            rc = 1;
        }
        if (rc == 0) std::printf("bench_flash: the host's /tmp holds nothing of this run\n");
    }
    if (gSignal != 0) {
        // Everything is taken away by now: end as the signal would have.
        const int signo = gSignal;
        std::fprintf(stderr, "bench_flash: stopped by signal %d (%s)\n", signo,
                     strsignal(signo));
        signal(signo, SIG_DFL);
        raise(signo);
    }
    return rc;
}
