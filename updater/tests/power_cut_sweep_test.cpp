// The whole-run power-cut sweep: a flash update run cut at each call that changes what a disk
// or the flash holds (the power-cut model of the test kit), on the MTD, USB and eMMC machines,
// the volume on ext4 and on btrfs, the system archive moved and decompressed, and over an
// update that waits for its reboot. After each cut the next boot must find one system: the
// old boot media with nothing installable, or the new ones with the new patch's whole staging
// that verifies; anything else only while the flash record says writing, within the window
// the record covers for the next run: the boot media's own write (they hold neither set
// whole), and, once the slow work is done, the short commits after it. New boot media while
// the slow work still goes on is the fault. The same patch then runs again: its exit status
// says what it left, and nothing of the patch is lost at any point.
//
// ctest runs a sample of stop points per layout, spread over the run's phases;
// VEXO_POWER_CUT_SWEEP=all (`make test-power-cut`) runs every one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_appliance.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

namespace fs = std::filesystem;
using vexo::test::Appliance;
using vexo::test::ApplianceSpec;
using vexo::test::BootMedium;
using vexo::test::BootSet;
using vexo::test::Fixture;
using vexo::test::ListedCall;
using vexo::test::PatchSpec;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr char kVolume[] = "/volume1";
// The earlier patch whose update waits for its reboot.
constexpr char kFirstDir[] = "/volume1/upd@te.first";

struct Layout {
    BootMedium medium;
    const char *fstype;  // the volume's
    bool decompress;     // the archive decompressed onto the volume, else moved
    bool waiting;        // an earlier patch's update waits for its reboot

    std::string Name() const {
        return std::string(vexo::test::MediumName(medium)) + "_" + fstype +
               (decompress ? "_decompressed" : "_moved") + (waiting ? "_over_a_waiting_update" : "");
    }
    // The cut run's patch: the second one over a waiting update.
    int Generation() const { return waiting ? 2 : 1; }
};

void PrintTo(const Layout &layout, std::ostream *out) { *out << layout.Name(); }

std::vector<Layout> Layouts() {
    std::vector<Layout> layouts;
    for (const BootMedium m : {BootMedium::Mtd, BootMedium::Usb, BootMedium::Emmc}) {
        for (const char *fstype : {"ext4", "btrfs"}) {
            for (const bool decompress : {false, true}) {
                layouts.push_back({m, fstype, decompress, false});
            }
        }
    }
    for (const BootMedium m : {BootMedium::Mtd, BootMedium::Usb, BootMedium::Emmc}) {
        layouts.push_back({m, "ext4", false, true});
    }
    return layouts;
}

// The patch of a generation: its own boot images, packages and index (so that whose they are
// shows), build 7400 and then 7500. A moved archive: the extract sizes ask for more room than
// the volume has.
PatchSpec SweepPatch(const Layout &layout, int generation) {
    PatchSpec patch = vexo::test::FlashPatch(layout.medium, generation);
    vexo::test::SetKey(patch.version, "buildnumber", std::to_string(7300 + 100 * generation));
    patch.archive_bytes += 4096u * static_cast<unsigned>(generation - 1);
    if (!layout.decompress) vexo::test::SetKey(patch.version, "packageextractsize", "400000");
    patch.packages = false;
    patch.indexdb = false;
    const std::string tag = "generation " + std::to_string(generation) + " ";
    patch.files.push_back({"packages/FooUpdater.spk", tag + std::string(3000, 'f')});
    patch.files.push_back({"packages/BarTool.spk", tag + std::string(5000, 'b')});
    patch.files.push_back({"indexdb.txz", tag + "index database\n"});
    return patch;
}

std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

bool IsRegular(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Inside: a patch as first fetched, kept outside every disk of the model (the sandbox's
// root), with its archive decompressed beside it: what "nothing lost" and "whose" compare
// with. The program itself is kept by its size.
std::string Pristine(int generation) {
    return std::string("/vexo-test/pristine-") + std::to_string(generation);
}

bool KeepPristine(const std::string &dir, int generation) {
    const std::string keep = Pristine(generation);
    // (Busybox's tools in the armv7 guest: no tar --exclude.)
    const std::string cmd = "mkdir -p '" + keep + "' && cp -a '" + dir + "/.' '" + keep +
                            "' && rm -f '" + keep + "/updater' && xz -dc '" + dir +
                            "/hda1.tgz' > '" + keep + ".tar'";
    return std::system(cmd.c_str()) == 0;
}

// The staged names of a file of the patch (relative to it) on the volume: where it is staged,
// prepared before the commit, or set aside while it waited for a reboot.
std::vector<std::string> StagedNames(const std::string &name) {
    std::string staged;
    if (name == "hda1.tgz") staged = "VexoUpgrade.tar.gz";
    if (name == "indexdb.txz") staged = "VexoUpgradeIndexdb.txz";
    if (name.rfind("packages/", 0) == 0) staged = "VexoUpgradePackages/" + name.substr(9);
    if (staged.empty()) return {};
    return {staged, ".VexoUpgrade.new/" + staged, ".VexoUpgrade.old/" + staged};
}

// Inside: what of the patch in dir is neither there nor staged whole on the volume ("" when
// nothing is lost).
std::string Lost(int generation, const std::string &dir) {
    const std::string keep = Pristine(generation);
    std::string lost;
    for (const auto &e : fs::recursive_directory_iterator(keep)) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), keep).string();
        const std::string bytes = FileText(e.path());
        bool found = FileText(dir + "/" + name) == bytes && IsRegular(dir + "/" + name);
        for (const std::string &staged : StagedNames(name)) {
            found = found || FileText(std::string(kVolume) + "/" + staged) == bytes;
        }
        if (name == "hda1.tgz") {
            for (const char *tar : {"/VexoUpgrade.tar", "/.VexoUpgrade.new/VexoUpgrade.tar",
                                    "/.VexoUpgrade.old/VexoUpgrade.tar"}) {
                found = found || FileText(std::string(kVolume) + tar) == FileText(keep + ".tar");
            }
        }
        if (!found) lost += " " + name;
    }
    struct stat program {}, copy {};
    if (::stat(vexo::test::kUpdaterProgram, &program) != 0 ||
        ::stat((dir + "/updater").c_str(), &copy) != 0 || program.st_size != copy.st_size) {
        lost += " updater";
    }
    return lost.empty() ? "" : "lost:" + lost;
}

// Inside: whose archive the volume's checksum line makes installable, as the next boot checks
// it, and whether that patch's packages and index are staged whole beside it: "nothing",
// "patch N", "patch N without its packages", or "an unknown archive".
std::string Staged(const std::vector<int> &generations) {
    if (VEXOChecksumFileVerify(kVolume, 0) != 0) return "nothing";
    std::istringstream line(FileText(std::string(kVolume) + "/checksum.vexo"));
    std::string crc, size, name;
    line >> crc >> size >> name;
    const std::string archive = FileText(std::string(kVolume) + "/" + name);
    for (const int g : generations) {
        const std::string keep = Pristine(g);
        if (archive != FileText(keep + "/hda1.tgz") && archive != FileText(keep + ".tar")) continue;
        bool whole = true;
        for (const char *file : {"packages/FooUpdater.spk", "packages/BarTool.spk", "indexdb.txz"}) {
            whole = whole && FileText(std::string(kVolume) + "/" + StagedNames(file)[0]) ==
                                 FileText(keep + "/" + file);
        }
        return "patch " + std::to_string(g) + (whole ? "" : " without its packages");
    }
    return "an unknown archive";
}

// Inside: whether the slow work of a patch is done: its archive (moved or decompressed), its
// packages and its index lie whole on the volume outside its patch directory, under whatever
// names.
bool SlowWorkDone(int generation) {
    const std::string keep = Pristine(generation);
    std::vector<std::string> wanted = {FileText(keep + "/packages/FooUpdater.spk"),
                                       FileText(keep + "/packages/BarTool.spk"),
                                       FileText(keep + "/indexdb.txz")};
    const std::string moved = FileText(keep + "/hda1.tgz"), tar = FileText(keep + ".tar");
    bool archive = false;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kVolume, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && it->is_directory() &&
            (name.rfind("upd@te", 0) == 0 || name == "lost+found")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const auto bytes = it->file_size();
        if (bytes == moved.size() || bytes == tar.size()) {
            const std::string text = FileText(it->path());
            archive = archive || text == moved || text == tar;
        }
        for (auto w = wanted.begin(); w != wanted.end(); ++w) {
            if (bytes == w->size() && FileText(it->path()) == *w) {
                wanted.erase(w);
                break;
            }
        }
    }
    return archive && wanted.empty();
}

// A text that changes with any byte or record of the simulated flash ("" without one).
std::string FlashPrint() {
    return std::to_string(std::hash<std::string>{}(FileText("/vexo-test/flash-image") +
                                                   FileText("/vexo-test/flash-state")));
}

// The appliance of a layout, its patch written into kPatchDir.
bool Build(const Layout &layout, Fixture &fx, Appliance &appliance, std::string *error) {
    ApplianceSpec spec;
    spec.medium = layout.medium;
    spec.system_mounted = true;
    spec.volume_fstype = layout.fstype;
    spec.volume_mib = layout.waiting ? 224 : 160;
    fx.instant_sleep = true;
    fx.timeout_seconds = 280;
    return appliance.Build(fx, spec, SweepPatch(layout, layout.Generation()), error);
}

// Inside, before the run that is listed or cut: the earlier patch's update run to success
// (over a waiting update), and the pristine copies. False when that fails.
bool Prepare(const Layout &layout) {
    if (layout.waiting) {
        vexo::test::WritePatch(kFirstDir, SweepPatch(layout, 1), vexo::test::kUpdaterProgram);
        if (!KeepPristine(kFirstDir, 1)) return false;
        const auto first = vexo::test::RunUpdater(std::string(kFirstDir) + "/updater", {});
        Sandbox::Note("first.exit", std::to_string(first.exit_code));
        if (first.exit_code != 0) return false;
    }
    // The patch was fetched a while ago: it is on its disk.
    ::sync();
    return KeepPristine(vexo::test::kPatchDir, layout.Generation());
}

// What a phase of the run is: the progress letter it runs under and what its call changes.
std::string Phase(const std::string &progress, const std::string &on) {
    const char letter = progress.empty() ? 'A' : progress[0];
    const char *when = letter == 'A'   ? "before the flash step"
                       : letter == 'P' ? "in the flash step"
                       : letter == 'C' ? "in the post-actions"
                                       : "at the end";
    const std::string what = on == "flash"                ? "the MTD flash"
                             : on == "/dev/md0"           ? "the system partition"
                             : on == "/dev/md2"           ? "the volume"
                             : on == "every disk"         ? "every disk"
                                                          : "the boot partition";
    return std::string(when) + ", on " + what;
}

// The state-changing calls of a clean run of the layout, or a failure.
std::vector<ListedCall> ListRun(const Layout &layout, std::string *error) {
    Fixture fx;
    Appliance appliance;
    if (!Build(layout, fx, appliance, error)) return {};
    const std::string program = appliance.Program();
    const Result r = Sandbox(fx).Run([&] {
        if (!Prepare(layout)) {
            Sandbox::Note("prepare", "failed");
            return 1;
        }
        const vexo::test::Listing listing =
            vexo::test::ListStateCalls(appliance.Devices(), program, {});
        Sandbox::Note("unavailable", listing.unavailable);
        Sandbox::Note("error", listing.error);
        Sandbox::Note("exit", std::to_string(listing.exit_code));
        std::string text;
        for (const auto &c : listing.calls) text += c.progress + "\t" + c.on + "\t" + c.call + "\n";
        Sandbox::Note("calls", text);
        return 0;
    });
    if (!r.unavailable.empty()) {
        *error = "unavailable: appliance sandbox: " + r.unavailable;
        return {};
    }
    if (!r.ok() || r.notes.count("calls") == 0) {
        *error = "the listing run failed: " + r.Describe();
        return {};
    }
    if (!r.notes.at("unavailable").empty()) {
        *error = "unavailable: " + r.notes.at("unavailable");
        return {};
    }
    if (!r.notes.at("error").empty() || r.notes.at("exit") != "0") {
        *error = "the clean run did not end with 0: " + r.Describe();
        return {};
    }
    std::vector<ListedCall> calls;
    std::istringstream lines(r.notes.at("calls"));
    for (std::string line; std::getline(lines, line);) {
        const auto a = line.find('\t'), b = line.find('\t', a + 1);
        calls.push_back({line.substr(b + 1), line.substr(0, a), line.substr(a + 1, b - a - 1)});
    }
    return calls;
}

// What the boot medium's first write changes: the flash, or the boot partition (an eMMC model
// writes it first).
std::string BootMediumTarget(BootMedium medium) {
    return medium == BootMedium::Mtd ? "flash"
           : medium == BootMedium::Usb ? SZ_BOOT_PARTITION_DEV
                                       : "/dev/sda4";
}

// The sample of ctest: per layout one stop point, the first call of a phase (the progress
// record the call comes under and what it changes), the phases taken in turn over the
// layouts, so that the sample spreads over the whole run without a listing run first. It
// stays this small for the armv7 system tier, where each whole run is emulated.
vexo::test::CutAt SamplePoint(const Layout &layout, size_t index) {
    struct SamplePhase {
        const char *progress;
        std::string on;
    };
    const std::vector<SamplePhase> phases = {
        {"P:*", "/dev/md2"},                      // the copies of the old boot images
        {"P:*", BootMediumTarget(layout.medium)},  // the boot medium's first write
        {"C:*", "/dev/md0"},                      // the recovery copy
        {"C:*", "/dev/md2"},                      // the staging
        {"P:*", "/dev/md0"},                      // the flash record
        {"[RS]:*", "/dev/md2"},                   // the end: the copies go
    };
    vexo::test::CutAt at = vexo::test::StateCallAt(1);
    at.progress = phases[index % phases.size()].progress;
    at.on = phases[index % phases.size()].on;
    return at;
}

// Names a random part of a path (mkdtemp, mkstemp) by its pattern, so that two runs' calls
// compare.
std::string Normalized(const std::string &call) {
    static const std::regex random(R"(\.[A-Za-z0-9]{6}(?=/|$| ))");
    return std::regex_replace(call, random, ".XXXXXX");
}

struct Verdict {
    int point;
    std::string phase, call, problem;
};

// One stop point: the cut, the next boot, the next run; "" when all is sound, or what is not.
std::string CutThenRunAgain(const Layout &layout, const vexo::test::CutAt &point,
                            const ListedCall *listed, std::string *seen) {
    Fixture fx;
    Appliance appliance;
    std::string error;
    if (!Build(layout, fx, appliance, &error)) return "the appliance was not built: " + error;
    const std::string program = appliance.Program();
    const int gen = layout.Generation();
    const bool flash = layout.medium != BootMedium::Usb;
    std::vector<BootSet> sets = {vexo::test::ShippedSet(layout.medium),
                                 vexo::test::PatchSet(layout.medium, 1)};
    if (layout.waiting) sets.push_back(vexo::test::PatchSet(layout.medium, 2));
    const std::vector<int> gens = layout.waiting ? std::vector<int>{1, 2} : std::vector<int>{1};
    const Result r = Sandbox(fx).Run([&] {
        if (!Prepare(layout)) {
            Sandbox::Note("prepare", "failed");
            return 1;
        }
        const auto cut = vexo::test::RunUntilCut(appliance.Devices(), program, {}, point);
        Sandbox::Note("unavailable", cut.unavailable);
        Sandbox::Note("cut", cut.cut ? cut.call : "");
        Sandbox::Note("cut.progress", vexo::test::ReadProgress());
        Sandbox::Note("cut.error", cut.error);
        Sandbox::Note("cut.exit", std::to_string(cut.exit_code));
        if (!cut.cut || !cut.error.empty()) return 1;
        const std::string before = flash ? FlashPrint() : "";
        std::string boot;
        if (!appliance.BootCopies(&boot)) {
            Sandbox::Note("boot", boot);
            return 1;
        }
        Sandbox::Note("flash.kept", flash && FlashPrint() != before ? "no" : "yes");
        const auto note = [&](const std::string &at) {
            Sandbox::Note(at + ".media", appliance.MediaHeld(sets));
            Sandbox::Note(at + ".staged", Staged(gens));
            Sandbox::Note(at + ".record", appliance.FlashRecordStage());
            Sandbox::Note(at + ".lost", Lost(gen, vexo::test::kPatchDir));
        };
        note("cut");
        Sandbox::Note("cut.slow", SlowWorkDone(gen) ? "done" : "not done");
        Sandbox::Note("next.exit", std::to_string(vexo::test::RunUpdater(program, {}).exit_code));
        note("next");
        return 0;
    });
    if (!r.unavailable.empty()) return "unavailable: appliance sandbox: " + r.unavailable;
    if (r.notes.count("unavailable") != 0 && !r.notes.at("unavailable").empty()) {
        return "unavailable: " + r.notes.at("unavailable");
    }
    if (r.notes.count("cut") != 0 && r.notes.at("cut").empty() && r.notes.at("cut.error").empty()) {
        return "the run never made the call (" + point.progress + " on " + point.on +
               "), it ended with " + r.notes.at("cut.exit");
    }
    if (!r.ok()) return "the scenario failed: " + r.Describe();
    *seen = r.notes.at("cut") + "\t" + r.notes.at("cut.progress");
    if (listed != nullptr && Normalized(r.notes.at("cut")) != Normalized(listed->call)) {
        return "the run was cut at " + r.notes.at("cut") + ", where the clean run made " +
               listed->call;
    }
    const auto at = [&](const std::string &key) { return r.notes.at(key); };
    const std::string oldMedia = layout.waiting ? "patch 1" : "shipped";
    const std::string oldStaged = layout.waiting ? "patch 1" : "nothing";
    const std::string newSet = "patch " + std::to_string(gen);
    std::string problem;
    if (at("flash.kept") != "yes") problem += "; the next boot changed the flash";
    // The next boot.
    const bool oldWhole = at("cut.media") == oldMedia && at("cut.staged") == oldStaged;
    const bool newWhole = at("cut.media") == newSet && at("cut.staged") == newSet;
    // The window the record covers for the next run: the boot media's own write (they hold
    // neither set whole), or, once the slow work is done, the short commits after it.
    const bool mixed = at("cut.media") != oldMedia && at("cut.media") != newSet;
    const bool window =
        at("cut.record") == "stage=writing" && (mixed || at("cut.slow") == "done");
    if (!oldWhole && !newWhole && !window) {
        problem += "; the next boot finds media " + at("cut.media") + " with " +
                   at("cut.staged") + " staged (record: " + at("cut.record") +
                   ", slow work " + at("cut.slow") + ")";
    }
    if (!at("cut.lost").empty()) problem += "; after the cut " + at("cut.lost");
    // The next run.
    const std::string exit = at("next.exit");
    if (exit == "0") {
        if (at("next.media") != newSet || at("next.staged") != newSet ||
            at("next.record") == "stage=writing") {
            problem += "; the next run ends with 0 leaving media " + at("next.media") + " with " +
                       at("next.staged") + " staged (record: " + at("next.record") + ")";
        }
    } else if (at("next.media") != oldMedia || at("next.staged") != oldStaged) {
        problem += "; the next run ends with " + exit + " leaving media " + at("next.media") +
                   " with " + at("next.staged") + " staged";
    }
    if (!at("next.lost").empty()) problem += "; after the next run " + at("next.lost");
    return problem.empty() ? "" : problem.substr(2);
}

class PowerCutSweep : public testing::TestWithParam<Layout> {};

TEST_P(PowerCutSweep, EveryCutLeavesOneSystemAndTheNextRunEndsTruly) {
    const Layout layout = GetParam();
    VEXO_REQUIRE_SANDBOX();
    const std::string why = Appliance::Unavailable(layout.medium);
    if (!why.empty()) GTEST_SKIP() << "whole flash runs: " << why;
    VEXO_REQUIRE_FILESYSTEM(std::string(layout.fstype));
    const char *sweep = std::getenv("VEXO_POWER_CUT_SWEEP");
    const bool all = sweep != nullptr && std::string(sweep) == "all";
    const auto all_layouts = Layouts();
    const size_t index = static_cast<size_t>(
        std::find_if(all_layouts.begin(), all_layouts.end(),
                     [&](const Layout &l) { return l.Name() == layout.Name(); }) -
        all_layouts.begin());
    // The cross build's runs are emulated (the armv7 system tier): every fourth layout there,
    // one of each medium and one over a waiting update.
    constexpr bool kCrossBuilt = sizeof(VEXO_EMULATOR) > 1;
    if (kCrossBuilt && !all && index % 4 != 0) {
        GTEST_SKIP() << "the armv7 system tier samples every fourth layout; x86_64 and the "
                        "sanitizers run them all";
    }
    std::vector<Verdict> failed;
    size_t cuts = 0;
    std::string summary;
    if (all) {
        std::string error;
        const std::vector<ListedCall> calls = ListRun(layout, &error);
        if (error.rfind("unavailable: ", 0) == 0) GTEST_SKIP() << error;
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_FALSE(calls.empty());
        std::map<std::string, int> phases;
        for (const ListedCall &c : calls) ++phases[Phase(c.progress, c.on)];
        summary = std::to_string(calls.size()) + " calls:";
        for (const auto &[phase, n] : phases) summary += " " + phase + " " + std::to_string(n) + ";";
        for (size_t i = 0; i < calls.size(); ++i) {
            std::string seen;
            const std::string problem = CutThenRunAgain(
                layout, vexo::test::StateCallAt(static_cast<int>(i + 1)), &calls[i], &seen);
            if (problem.rfind("unavailable: ", 0) == 0) GTEST_SKIP() << problem;
            ++cuts;
            if (!problem.empty()) {
                failed.push_back({static_cast<int>(i + 1), Phase(calls[i].progress, calls[i].on),
                                  calls[i].call, problem});
            }
        }
    } else {
        const vexo::test::CutAt at = SamplePoint(layout, index);
        std::string seen;
        const std::string problem = CutThenRunAgain(layout, at, nullptr, &seen);
        if (problem.rfind("unavailable: ", 0) == 0) GTEST_SKIP() << problem;
        cuts = 1;
        const auto tab = seen.find('\t');
        if (!problem.empty()) {
            failed.push_back({1, Phase(tab == std::string::npos ? "" : seen.substr(tab + 1), at.on),
                              seen.substr(0, tab), problem});
        }
        summary = "a sample";
    }
    // The faults, grouped by phase.
    std::map<std::string, std::vector<const Verdict *>> byPhase;
    for (const Verdict &v : failed) byPhase[v.phase].push_back(&v);
    std::string report;
    for (const auto &[phase, verdicts] : byPhase) {
        report += phase + ": " + std::to_string(verdicts.size()) + " stop points\n";
        for (const Verdict *v : verdicts) {
            report += "  " + std::to_string(v->point) + " " + v->call + ": " + v->problem + "\n";
        }
    }
    std::printf("%s: %s %zu stop points cut, %zu unsound\n%s", layout.Name().c_str(),
                summary.c_str(), cuts, failed.size(), report.c_str());
    EXPECT_TRUE(failed.empty()) << report;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutSweep, testing::ValuesIn(Layouts()),
                         [](const testing::TestParamInfo<Layout> &info) {
                             return info.param.Name();
                         });

}  // namespace
