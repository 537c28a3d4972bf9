// `make demo`: an update run of a sample patch on an appliance in the sandbox, watched as
// the appliance's interface watches it: a live progress bar from /tmp/update.progress, then
// the update log, the staged files and the verified checksum line. Nothing stays on the host.
// By default the appliance is the MTD machine and the patch carries flash images: the run
// writes them, and the demo ends with the FIS directory and the partitions' checksums
// before and after. "--noflash" runs a noflashupdate patch instead.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "vexo_flash_images.hpp"
#include "vexo_appliance.hpp"
#include "vexodev.h"

namespace {

namespace fs = std::filesystem;
using namespace vexo::test;

const char *PhaseName(char letter) {
    switch (letter) {
    case 'A': return "analysis";
    case 'P': return "flash";
    case 'C': return "staging";
    case 'R':
    case 'S': return "done";
    default: return "";
    }
}

void DrawBar(const std::string &record) {
    if (record.size() < 3) return;
    const int value = std::stoi(record.substr(2));
    // The end record carries 0 for success: the whole run is done.
    const bool ended = (record[0] == 'R' || record[0] == 'S') && value == 0;
    const int shown = ended ? 100 : value < 0 ? 0 : value;
    std::string bar(40, ' ');
    for (int i = 0; i < shown * 40 / 100; ++i) bar[static_cast<std::size_t>(i)] = '#';
    std::printf("\r  %c %-8s [%s] %4d%%   ", record[0], PhaseName(record[0]), bar.c_str(),
                ended ? 100 : value);
    std::fflush(stdout);
}

void Section(const char *title) { std::printf("\n== %s ==\n", title); }

int Watch(const Appliance &appliance, bool flash) {
    std::printf("updater %s (%s patch of a 128 MiB system archive)\n\n",
                appliance.Program().c_str(),
                flash ? "an MTD flash" : "a noflashupdate");
    std::atomic<bool> done = false;
    int exitCode = -1;
    std::thread run([&] {
        exitCode = RunUpdater(appliance.Program(), {}).exit_code;
        done = true;
    });
    std::string last;
    while (!done) {
        const std::string record = ReadProgress();
        if (!record.empty() && record != last) DrawBar(last = record);
        ::usleep(100 * 1000);
    }
    run.join();
    DrawBar(ReadProgress());
    std::printf("\n\nexit status %d\n", exitCode);

    Section("/var/log/vexoupdate.log");
    std::ifstream log("/var/log/vexoupdate.log");
    std::cout << log.rdbuf();

    Section("staged on /volume1");
    for (const auto &e : fs::directory_iterator("/volume1")) {
        const std::string name = e.path().filename().string();
        if (name == "lost+found" || name == "upd@te") continue;
        if (e.is_directory()) {
            std::printf("  %-32s %12s\n", (name + "/").c_str(), "");
            for (const auto &f : fs::directory_iterator(e.path())) {
                std::printf("    %-30s %12ju\n", f.path().filename().c_str(),
                            static_cast<uintmax_t>(f.file_size()));
            }
        } else {
            std::printf("  %-32s %12ju\n", name.c_str(), static_cast<uintmax_t>(e.file_size()));
        }
    }

    Section("/volume1/checksum.vexo");
    std::ifstream sums("/volume1/checksum.vexo");
    std::cout << sums.rdbuf();
    const int verified = VEXOChecksumFileVerify("/volume1", 0);
    std::printf("verified against the staged archive: %s\n",
                verified == 0 ? "yes" : ("no, code " + std::to_string(verified)).c_str());
    return exitCode == 0 && verified == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool flash = !(argc > 1 && std::string(argv[1]) == "--noflash");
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
    vexo::test::Simulator sim;
    if (flash) {
        patch.noflash = false;
        for (const auto &[name, content] : vexo::test::SampleFlashImages()) {
            patch.files.push_back({name, content});
        }
        if (!sim.Start(vexo::test::ShippedFlash(), &error)) {
            std::fprintf(stderr, "demo: the flash simulator: %s\n", error.c_str());
            return 1;
        }
        fx.syscall405 = 0;  // the kernel grants the MTD driver buffer
    }
    if (!appliance.Build(fx, spec, patch, &error)) {
        std::fprintf(stderr, "demo: %s\n", error.c_str());
        return 1;
    }
    if (flash) BindFlash(fx, sim);
    const auto before = flash ? vexo::test::FlashTable(sim) : std::vector<std::string>{};
    const Result r = Sandbox(fx).Run([&] { return Watch(appliance, flash); });
    if (flash) vexo::test::PrintFlashTables(before, vexo::test::FlashTable(sim));
    if (!r.error.empty()) {
        std::fprintf(stderr, "demo: %s\n", r.error.c_str());
        return 1;
    }
    return r.exit_code();
}
