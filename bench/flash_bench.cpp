// The MTD write of the flash step against the plain tools, and the memory of a whole flash
// run.
// - BM_WriteVerifyEngine / BM_WriteVerifyDdCmp: a 2 MiB image written to a partition of the
//   flash simulator and read back for comparison, by the engine (UPDTCopyFile and
//   UPDTVerifyFile, 16 KiB and 8 KiB buffers) and by dd bs=16384 followed by cmp, side by
//   side in one run. The erase before each write is not timed. Target: the engine at most
//   1.1 times dd and cmp.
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

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "updater_flash.h"
#include "vexo_appliance.hpp"
#include "vexo_flash_images.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"

namespace {

using vexo::flashsim::FlashLayout;
using vexo::flashsim::Simulator;

constexpr size_t kImageBytes = 2u << 20;
constexpr char kDevice[] = "/run/flash-bench/mtd2";  // rd.gz, 4.25 MiB
constexpr char kImage[] = "/run/flash-bench-image";

using vexo::test::PatternBytes;

// The simulator, seen at /run/flash-bench in this process's own mount namespace, whose /tmp
// (where the engine writes its progress record) is a private tmpfs.
struct Bench {
    Simulator sim;
    std::string error;
};

Bench &Flash() {
    static Bench *bench = [] {
        auto *b = new Bench;
        if (geteuid() != 0) {
            b->error = "needs root";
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

template <typename Write>
void WriteVerify(benchmark::State &state, Write write) {
    Bench &b = Flash();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (VEXOMTDErasePartition(kDevice) != 0) {
            state.SkipWithError("erase failed");
            return;
        }
        state.ResumeTiming();
        if (!write()) {
            state.SkipWithError("write or verify failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

void BM_WriteVerifyEngine(benchmark::State &state) {
    UPDTFlashStateInit();
    gProgressTotal = 100ull * kImageBytes;
    WriteVerify(state, [] {
        return UPDTCopyFile(kImage, kDevice, kImageBytes, 0x4000) == 0 &&
               UPDTVerifyFile(kImage, kDevice, kImageBytes, 0x2000) == 0;
    });
}

void BM_WriteVerifyDdCmp(benchmark::State &state) {
    const std::string of = std::string("of=") + kDevice;
    const std::string n = "--bytes=" + std::to_string(kImageBytes);
    WriteVerify(state, [&] {
        return Run({"/bin/dd", "if=/run/flash-bench-image", of.c_str(), "bs=16384", nullptr}) ==
                   0 &&
               Run({"/usr/bin/cmp", n.c_str(), kImage, kDevice, nullptr}) == 0;
    });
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
BENCHMARK(BM_WriteVerifyEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteVerifyDdCmp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
