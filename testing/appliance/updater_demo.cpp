// `make demo`: an update run of a sample patch on an appliance in the sandbox, watched live:
// a progress bar that draws every record the run writes to /tmp/update.progress, in order
// (a line per phase), then the update log, the staged files and the verified checksum line.
// Nothing stays on the host, also when Ctrl-C or SIGTERM ends the demo early; what a demo
// killed outright (SIGKILL) left in /tmp, the next one takes away.
// By default the appliance is the MTD machine and the patch carries flash images: the run
// writes them, and the demo ends with the FIS directory and the partitions' checksums
// before and after. "--noflash" runs a noflashupdate patch instead.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "vexo_appliance.hpp"
#include "vexo_demo_view.hpp"
#include "vexo_flash_images.hpp"
#include "vexo_scratch_owner.hpp"
#include "vexodev.h"

namespace {

using namespace vexo::test;

void Usage(FILE *out) {
    std::fputs(
        "usage: updater_demo [--noflash]\n"
        "Runs an update of a sample patch on an appliance in the sandbox (as root) and shows\n"
        "its progress bar, update log, staged files and checksum line; nothing stays on the\n"
        "host, also after Ctrl-C.\n"
        "  (default)   the MTD machine and a patch with flash images; at the end the FIS\n"
        "              directory and the partitions' checksums before and after\n"
        "  --noflash   a noflashupdate patch instead\n"
        "  --help      this text\n",
        out);
}

// The termination signal that arrived, 0 for none.
volatile sig_atomic_t g_signal = 0;
// Set while the update run is on: a signal then stops the run, whose output is not shown.
volatile sig_atomic_t g_running = 0;
// The flash simulator's daemon, which its own Stop ends in order.
volatile pid_t g_daemon = -1;

// SIGINT, SIGTERM, SIGHUP: the sandbox's first process is killed at once (its namespace, and
// with it every process, mount and loop device user inside, goes with it), so the demo's own
// run returns and everything on the host is taken away as after a normal end. Only
// async-signal-safe calls: it reads the children of the main thread (whose pid is the
// process's) from /proc.
void OnSignal(int signo) {
    g_signal = signo;
    const int saved = errno;
    char path[64] = "/proc/self/task/";
    char digits[16];
    int n = 0;
    for (pid_t v = ::getpid(); v > 0 && n < 15; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
    }
    std::size_t at = std::char_traits<char>::length(path);
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/children";
    for (const char c : tail) path[at++] = c;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[512];
        const ssize_t got = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        pid_t pid = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
            } else {
                if (pid > 0 && pid != g_daemon) ::kill(pid, SIGKILL);
                pid = 0;
            }
        }
    }
    errno = saved;
}

void Section(const char *title) { std::printf("\n== %s ==\n", title); }

int Watch(const Appliance &appliance, bool flash) {
    std::printf("updater %s (%s patch of a 128 MiB system archive)\n\n",
                appliance.Program().c_str(),
                flash ? "an MTD flash" : "a noflashupdate");
    ProgressView view;
    const auto draw = [&view](const std::string &record) {
        if (g_signal != 0) return;
        std::fputs(view.Frame(record).c_str(), stdout);
        std::fflush(stdout);
    };
    int exitCode = -1;
    if (ProgressTraced()) {
        // Every record the run writes, in order, as it writes it.
        exitCode = WatchUpdater(appliance.Program(), {}, draw).exit_code;
    } else {
        // Untraced (sanitizer build): the file sampled as the interface samples it, which
        // may miss a short phase.
        std::atomic<bool> done = false;
        std::thread run([&] {
            exitCode = RunUpdater(appliance.Program(), {}).exit_code;
            done = true;
        });
        std::string last;
        while (!done) {
            const std::string record = ReadProgress();
            if (!record.empty() && record != last) draw(last = record);
            ::usleep(100 * 1000);
        }
        run.join();
        if (const std::string record = ReadProgress(); record != last) draw(record);
    }
    // A signal stopped the run (its processes got it too): what it left is no result.
    if (g_signal != 0) return 1;
    std::printf("\n\nexit status %d\n", exitCode);
    Sandbox::Note("exit", std::to_string(exitCode));

    Section("/var/log/vexoupdate.log");
    std::ifstream log("/var/log/vexoupdate.log");
    std::cout << log.rdbuf();

    Section("staged on /volume1");
    for (const std::string &line : StagedListing("/volume1", {"lost+found", "upd@te"})) {
        std::printf("%s\n", line.c_str());
    }

    Section("/volume1/checksum.vexo");
    std::ifstream sums("/volume1/checksum.vexo");
    std::cout << sums.rdbuf();
    const int verified = VEXOChecksumFileVerify("/volume1", 0);
    std::printf("verified against the staged archive: %s\n",
                verified == 0 ? "yes" : ("no, code " + std::to_string(verified)).c_str());
    Sandbox::Note("verified", std::to_string(verified));
    std::fflush(stdout);
    return exitCode == 0 && verified == 0 ? 0 : 1;
}

// Takes away what demos killed outright left in /tmp: the flash simulator's directory and
// the appliance's loop images, only where the process that made them is gone.
void RemoveLeftovers() {
    for (const char *prefix : {"flashsim.", "vexo-blockdev."}) {
        for (const std::string &path : RemoveOrphanedScratch("/tmp", prefix)) {
            std::printf("demo: removed %s, left by a process that is gone\n", path.c_str());
        }
    }
}

int Demo(bool flash) {
    const std::string why = Appliance::Unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "demo: cannot build the appliance sandbox here: %s\n", why.c_str());
        return 77;
    }
    std::printf("Preparing the appliance and the sample patch...\n");
    ApplianceSpec spec;
    spec.system_mib = 256;
    spec.volume_mib = 640;
    PatchSpec patch;
    patch.archive_bytes = 128u << 20;
    patch.hdpack = true;
    Fixture fx;
    fx.syscall405 = ENOSYS;
    fx.timeout_seconds = 600;
    Appliance appliance;
    std::string error;
    Simulator sim;
    if (flash) {
        patch.noflash = false;
        for (const auto &[name, content] : SampleFlashImages()) {
            patch.files.push_back({name, content});
        }
        const bool started = sim.Start(ShippedFlash(), &error);
        g_daemon = sim.DaemonPid();
        if (g_signal != 0) return 1;
        if (!started) {
            std::fprintf(stderr, "demo: the flash simulator: %s\n", error.c_str());
            return 1;
        }
        fx.syscall405 = 0;  // the kernel grants the MTD driver buffer
    }
    const bool built = appliance.Build(fx, spec, patch, &error);
    if (g_signal != 0) return 1;
    if (!built) {
        std::fprintf(stderr, "demo: %s\n", error.c_str());
        return 1;
    }
    if (flash) BindFlash(fx, sim);
    const auto before = flash ? FlashTable(sim) : std::vector<FlashRow>{};
    g_running = 1;
    const Result r = Sandbox(fx).Run([&] { return Watch(appliance, flash); });
    if (g_signal != 0) return 1;
    g_running = 0;
    if (flash) {
        std::printf("\n== FIS directory and partition checksums, before and after the run ==\n%s",
                    FlashTableText(before, FlashTable(sim)).c_str());
    }
    if (!r.error.empty()) {
        std::fprintf(stderr, "demo: %s\n", r.error.c_str());
        return 1;
    }
    const auto note = [&r](const char *key) {
        const auto it = r.notes.find(key);
        return it == r.notes.end() ? -1 : std::atoi(it->second.c_str());
    };
    std::printf("\n%s\n", RunVerdict(note("exit"), note("verified")).c_str());
    return r.exit_code();
}

}  // namespace

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &sa, nullptr);
    bool flash = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg != "--noflash") {
            std::fprintf(stderr, "updater_demo: unknown argument \"%s\"\n", argv[i]);
            Usage(stderr);
            return 2;
        }
        flash = false;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "updater_demo: the demo needs root: it builds an appliance in a sandbox "
                     "(namespaces, loop devices, a FUSE flash simulator); run it as root\n");
        return 77;
    }
    RemoveLeftovers();
    const int rc = Demo(flash);
    if (g_signal != 0) {
        // Everything is taken away by now: end as the signal would have ended the demo.
        const int signo = g_signal;
        if (g_running != 0) {
            std::fprintf(stderr,
                         "\ndemo: signal %d (%s) stopped the update run before its end: "
                         "there is no result to show; nothing is left on the host\n",
                         signo, strsignal(signo));
        } else {
            std::fprintf(stderr, "\ndemo: stopped by signal %d (%s); nothing is left on the host\n",
                         signo, strsignal(signo));
        }
        ::signal(signo, SIG_DFL);
        ::raise(signo);
    }
    return rc;
}
