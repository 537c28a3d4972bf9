// A whole update run of the updater program killed at chosen points of the MTD flash write
// (the simulator signals the caller of the chosen erase, write or request), on the strict
// MTD machine. After a SIGKILL the next run restores the old flash from the backups the
// killed one left before it does its own work: run again without a fault it ends with the
// new images verified; run again with a fault that forces a rollback it leaves the flash
// byte for byte, window for window and record for record as it was before the killed run.
// A SIGTERM at the same points is held: the run ends by itself, failed and undone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_appliance.hpp"
#include "vexo_owners.hpp"
#include "vexo_test_support.hpp"

namespace {

using namespace updt::test;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr char kControl[] = "/vexo-test/flash-control";
// The simulator's whole flash, bound in: its bytes as the FIS directory places them, whatever
// windows a run leaves.
constexpr char kFlashImage[] = "/vexo-test/flash-image";
// The fault of a second run that forces a rollback: the read-back of the grown zImage's
// last block never matches. Neither the restore nor the backups read there.
constexpr char kRollbackFault[] = "corrupt mtd1 0x300000 16 3";

struct KillPoint {
    const char *what;
    std::vector<std::string> rules;  // simulator commands before the killed run; SIG is
                                     // replaced by the signal's name
    bool directoryImage = false;     // the patch carries the FIS directory's own image too
};

// The sample patch writes RedBoot (mtd0), zImage grown by two blocks (mtd1), rd.gz moved
// up (mtd2), and their three entries in the directory (mtd5), in that order.
const std::vector<KillPoint> &Points() {
    static const std::vector<KillPoint> points = {
        // The write's request: the plan's, which puts the window in step, comes first.
        {"after the backups, at the write's first partition-size request",
         {"kill mtd0 0x40084D16 2 SIG"}},
        {"inside the first erase (RedBoot, its third block)", {"kill mtd0 erase 1 SIG block=2"}},
        {"inside the write of RedBoot", {"kill mtd0 write 1 SIG block=1"}},
        {"inside the erase of the grown zImage", {"kill mtd1 erase 1 SIG block=5"}},
        {"inside the write of zImage", {"kill mtd1 write 1 SIG block=20"}},
        {"inside the write of the moved rd.gz", {"kill mtd2 write 1 SIG block=2"}},
        {"after the directory update, at its last entry", {"kill mtd5 0x401C4D17 3 SIG"}},
        // Written last: the directory partition is erased, the other partitions' entries
        // with it.
        {"inside the write of the directory partition's own image",
         {"kill mtd5 write 1 SIG block=0"}, true},
        // rd.gz never writes, the rollback restores RedBoot and then erases zImage: the
        // second erase that reaches zImage's sixth block.
        {"inside the rollback", {"fail mtd2 write 1 EIO 3", "kill mtd1 erase 2 SIG block=5"}},
    };
    return points;
}

std::string WithSignal(std::string rule, const char *sig) {
    if (const size_t at = rule.find(" SIG"); at != std::string::npos) {
        rule.replace(at + 1, 3, sig);
    }
    return rule;
}

void Notes(const std::string &prefix, const vexo::test::UpdaterRun &run) {
    Sandbox::Note(prefix + "exit", std::to_string(run.exit_code));
    Sandbox::Note(prefix + "last", vexo::test::ReadProgress());
    struct stat st {};
    Sandbox::Note(prefix + "backups",
                  ::stat((std::string(kPatchDir) + "/b@ckup").c_str(), &st) == 0 ? "kept"
                                                                                  : "removed");
}

// The killed run and, unless second is "none", a second run with the simulator commands
// of second ("" for none) inside the same appliance. before runs before the first run,
// between after it; onRecord watches the first run's progress records.
Result Runs(Machine &m, const std::vector<std::string> &rules, const std::string &second,
            std::function<void()> before = nullptr, bool directoryImage = false,
            std::function<void()> between = nullptr,
            std::function<void(const std::string &)> onRecord = nullptr) {
    Fixture fx;
    vexo::test::Appliance appliance;
    vexo::test::ApplianceSpec spec;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    for (const auto &[name, content] : vexo::test::SampleFlashImages()) {
        patch.files.push_back({name, content});
    }
    if (directoryImage) {
        // The directory's block as the flash holds it: the records as the patch was built.
        const auto image = m.sim.Image();
        patch.files.push_back(
            {"FIS Directory", std::string(image.begin() + 0x7F0000, image.begin() + 0x800000)});
    }
    Result failed;
    if (!appliance.Build(fx, spec, patch, &failed.error)) return failed;
    vexo::test::BindFlash(fx, m.sim);
    fx.Bind(m.sim.Path("control"), kControl);
    fx.syscall405 = 0;
    for (const std::string &c : rules) {
        if (m.sim.Control(c) != 0) {
            failed.error = "the simulator refused " + c;
            return failed;
        }
    }
    const std::string program = appliance.Program();
    return Sandbox(fx).Run([program, second, before, between, onRecord] {
        if (before) before();
        Notes("first.", onRecord ? vexo::test::WatchUpdater(program, {}, onRecord)
                                 : vexo::test::RunUpdater(program, {}));
        if (between) between();
        if (second == "none") return 0;
        std::ofstream(kControl) << "clear\n" << second << (second.empty() ? "" : "\n");
        Notes("second.", vexo::test::RunUpdater(program, {}));
        return 0;
    });
}

// The patch's three images are on the flash, each in the window and record it was given.
std::string PatchOnFlash(const Simulator &sim) {
    const auto files = vexo::test::SampleFlashImages();
    return ImagesOnFlash(sim, {{"RedBoot", files[0].second},
                               {"zImage", files[1].second},
                               {"rd.gz", files[2].second}});
}

enum class Second { Clean, Rollback };

void KillThenRunAgain(Second second) {
    VEXO_REQUIRE_APPLIANCE();
    for (const KillPoint &p : Points()) {
        SCOPED_TRACE(p.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        std::vector<std::string> rules;
        for (const std::string &r : p.rules) rules.push_back(WithSignal(r, "KILL"));
        const Result r = Runs(m, rules, second == Second::Clean ? "" : kRollbackFault, nullptr,
                              p.directoryImage);
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        // The kill came: the first run never ended by itself.
        EXPECT_EQ(r.notes.at("first.exit"), "-1") << r.Describe();
        EXPECT_EQ(r.notes.at("first.backups"), "kept");
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        EXPECT_TRUE(st.violations.empty());
        EXPECT_TRUE(r.Logged("the old flash is restored from " + std::string(kPatchDir) +
                             "/b@ckup"))
            << r.Describe();
        m.sim.Control("clear");
        if (second == Second::Clean) {
            EXPECT_EQ(r.notes.at("second.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("second.last"), "R:0");
            EXPECT_EQ(PatchOnFlash(m.sim), "");
        } else {
            EXPECT_EQ(r.notes.at("second.exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("second.last"), "P:-20");
            const FlashSnapshot after = Snap(m.sim);
            EXPECT_TRUE(after == before) << Diff(before, after);
        }
        EXPECT_EQ(r.notes.at("second.backups"), "removed");
    }
}

TEST(FlashKill, KilledThenRunAgainEndsWithTheNewImages) { KillThenRunAgain(Second::Clean); }
TEST(FlashKill, KilledThenRolledBackIsTheFlashOfBefore) { KillThenRunAgain(Second::Rollback); }

// SIGTERM at the same points is held until the run's outcome is settled: the run ends by
// itself with its failure record, the flash undone to the old set.
TEST(FlashKill, TerminatedRunEndsItselfUndone) {
    VEXO_REQUIRE_APPLIANCE();
    for (const KillPoint &p : Points()) {
        SCOPED_TRACE(p.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        std::vector<std::string> rules;
        for (const std::string &r : p.rules) rules.push_back(WithSignal(r, "TERM"));
        const Result r = Runs(m, rules, "none", nullptr, p.directoryImage);
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.notes.at("first.exit"), "20") << r.Describe();
        EXPECT_EQ(r.notes.at("first.last"), "P:-20");
        EXPECT_EQ(r.notes.at("first.backups"), "removed");
        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        EXPECT_TRUE(st.violations.empty());
    }
}

// What a run finds decides whether it may start: copies without a record never completed
// before any erase and are discarded; a record that does not say writing (complete: killed
// before the first erase; settled) restores nothing and goes, whatever became of the
// directory it names, also in a run without a flash update; a record that cannot be read
// might vouch for the only copy of the old flash, so the run ends (20) with the flash and
// the backups untouched. A record with a NUL byte is refused at its first read: kept, it
// could never be written back as it reads.
TEST(FlashKill, ARecordThatDoesNotSayWritingGoesAndAnUnreadableOneStopsTheRun) {
    VEXO_REQUIRE_APPLIANCE();
    using namespace std::string_literals;
    struct Case {
        const char *what;
        std::string state;  // empty: no record
        bool noflash;
        const char *exit;
        const char *backups;
    } cases[] = {
        {"copies without a record", "", false, "0", "removed"},
        {"a complete record naming a directory that is gone",
         "stage=complete\nmtddir=/volume1/gone/b@ckup\n", true, "0", "removed"},
        {"a settled record", "stage=settled\nmtddir=/volume1/upd@te/b@ckup\n", false, "0",
         "removed"},
        {"a record that does not parse", "stage=writing\nrecord=garbage\n", false, "20", "kept"},
        {"a record with a NUL byte", "stage=writing\nrestore=rd.gz\0 tail\nrestore=zImage\n"s,
         false, "20", "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const std::string dir = std::string(kPatchDir) + "/b@ckup";
        const std::string state = c.state;
        const bool noflash = c.noflash;
        const Result r = Runs(
            m, {}, "none",
            [dir, state, noflash] {
                ::mkdir(dir.c_str(), 0755);
                std::ofstream(dir + "/mtd_zImage") << "half a copy";
                if (noflash) std::ofstream(std::string(kPatchDir) + "/noflashupdate") << "";
                if (!state.empty()) {
                    ::mkdir("/.vexo", 0755);
                    ::mkdir(SZ_FLASH_RECORD_DIR, 0700);
                    std::ofstream(std::string(SZ_FLASH_RECORD_DIR) + "/record") << state;
                }
            },
            false, [] { Sandbox::Note("record", RecordStage()); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.notes.at("first.exit"), c.exit) << r.Describe();
        EXPECT_EQ(r.notes.at("first.backups"), c.backups);
        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        if (std::string(c.exit) == "20") {
            EXPECT_TRUE(r.Logged("cannot be read: the backups are kept")) << r.Describe();
            EXPECT_EQ(r.notes.at("record"), "stage=writing");
            EXPECT_TRUE(after == before) << Diff(before, after);
        } else if (c.noflash) {
            EXPECT_EQ(r.notes.at("record"), "gone");
            EXPECT_TRUE(after == before) << Diff(before, after);
        } else {
            EXPECT_EQ(r.notes.at("record"), "gone");
            EXPECT_EQ(PatchOnFlash(m.sim), "");
        }
    }
}

// A patch without a flash update after a killed flash update: the run still finds the
// unsettled backups and puts the old flash back before it goes on.
TEST(FlashKill, APatchWithoutAFlashUpdateStillRepairsAKilledOne) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const FlashSnapshot before = Snap(m.sim);
    const Result r = Runs(m, {"kill mtd2 write 1 KILL block=2"}, "", nullptr, false, [] {
        std::ofstream(std::string(kPatchDir) + "/noflashupdate") << "";
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(r.notes.at("first.exit"), "-1") << r.Describe();
    EXPECT_EQ(r.notes.at("second.exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("second.last"), "R:0");
    EXPECT_TRUE(r.Logged("==== Skip flash update ===="));
    EXPECT_TRUE(r.Logged("the old flash is restored from " + std::string(kPatchDir) + "/b@ckup"))
        << r.Describe();
    EXPECT_EQ(r.notes.at("second.backups"), "removed");
    m.sim.Control("clear");
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == before) << Diff(before, after);
}

// b@ckup is made by the run with mode 0700, never over something found at its name: another
// user's directory or a link there fails the backup with 15, the flash untouched and the
// plant as it was.
TEST(FlashKill, APlantAtTheBackupDirectoryIsRefused) {
    VEXO_REQUIRE_APPLIANCE();
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a directory of root's" : "another user's directory");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const std::string dir = std::string(kPatchDir) + "/b@ckup";
        const std::string seen = link ? "/volume1/elsewhere" : dir;
        const Result r = Runs(
            m, {}, "none",
            [dir, link] {
                if (link) {
                    ::mkdir("/volume1/elsewhere", 0700);
                    (void)!::symlink("/volume1/elsewhere", dir.c_str());
                } else {
                    ::mkdir(dir.c_str(), 0777);
                    (void)!::chown(dir.c_str(), 65534, 65534);
                }
            },
            false,
            [dir, seen, link] {
                struct stat st {};
                const bool kept = ::lstat(dir.c_str(), &st) == 0 &&
                                  (link ? S_ISLNK(st.st_mode) : st.st_uid == 65534u);
                struct stat copy {};
                Sandbox::Note("plant", !kept ? "changed"
                                       : ::stat((seen + "/mtd_zImage").c_str(), &copy) == 0
                                           ? "written"
                                           : "as it was");
            });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.notes.at("first.exit"), "15") << r.Describe();
        EXPECT_EQ(r.notes.at("first.last"), "P:-15");
        EXPECT_EQ(r.notes.at("plant"), "as it was");
        const std::string refused = "directory " + dir + " refused: ";
        EXPECT_TRUE(r.Logged(link ? refused + "fail to open " + dir +
                                        " [Too many levels of symbolic links]"
                                  : refused + dir + " is not root's own (owner 65534"))
            << r.Describe();
        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

// The record is settled before the success record. On a full system partition it is
// removed all the same, and the run succeeds; where it can be neither removed nor rewritten
// (a read-only one) the run is undone and fails: it never reports success while the record
// says writing.
TEST(FlashKill, ASettledRecordThatCannotBeWrittenNeverLeavesASuccessOverWriting) {
    VEXO_REQUIRE_APPLIANCE();
    if (!vexo::test::ProgressTraced()) {
        GTEST_SKIP() << "the run's progress writes cannot be watched here";
    }
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "a read-only volume" : "a full volume");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const std::string dir = SZ_FLASH_RECORD_DIR;
        // At the last record before the outcome, the record's directory moves onto a small
        // filesystem of its own, which then has no room left or cannot be written at all.
        auto onRecord = [dir, readOnly](const std::string &record) {
            if (record == "C:100") {
                Sandbox::Note("moved",
                              MoveOntoAFilesystemThatCannotBeWritten(dir, readOnly) ? "yes" : "no");
            }
        };
        const Result r = Runs(
            m, {}, "none", nullptr, false, [] { Sandbox::Note("state", RecordStage()); },
            onRecord);
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        ASSERT_EQ(r.notes.at("moved"), "yes") << r.Describe();
        m.sim.Control("clear");
        if (readOnly) {
            EXPECT_EQ(r.notes.at("first.exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("first.last"), "C:-20");
            EXPECT_FALSE(r.Logged("Congratulations"));
            EXPECT_TRUE(r.Logged("fail to remove the flash record")) << r.Describe();
            // Undone, and the record says so to the next run as well.
            EXPECT_EQ(r.notes.at("state"), "stage=writing");
            const FlashSnapshot after = Snap(m.sim);
            EXPECT_TRUE(after == before) << Diff(before, after);
        } else {
            EXPECT_EQ(r.notes.at("first.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("first.last"), "R:0");
            EXPECT_EQ(r.notes.at("state"), "gone");
            EXPECT_EQ(PatchOnFlash(m.sim), "");
        }
    }
}

// The repair's settle, too: on a full system partition the record goes and the old flash is
// back; the run's own staging then needs its record, which finds no room, and is undone
// (26). Where the record can be neither removed nor rewritten the repair fails (20)
// with the backups kept. Either way the old flash is back.
TEST(FlashKill, ARepairWhoseSettledRecordCannotBeWrittenRemovesItOrFails) {
    VEXO_REQUIRE_APPLIANCE();
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "a read-only volume" : "a full volume");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const std::string dir = SZ_FLASH_RECORD_DIR;
        const Result r =
            Runs(m, {"kill mtd2 write 1 KILL block=2"}, "", nullptr, false, [dir, readOnly] {
                std::ofstream(std::string(kPatchDir) + "/noflashupdate") << "";
                Sandbox::Note("moved",
                              MoveOntoAFilesystemThatCannotBeWritten(dir, readOnly) ? "yes" : "no");
            });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        ASSERT_EQ(r.notes.at("moved"), "yes") << r.Describe();
        EXPECT_EQ(r.notes.at("first.exit"), "-1") << r.Describe();
        if (readOnly) {
            EXPECT_EQ(r.notes.at("second.exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("second.backups"), "kept");
            EXPECT_TRUE(r.Logged("fail to remove the flash record")) << r.Describe();
            EXPECT_FALSE(r.Logged("the old flash is restored from"));
        } else {
            EXPECT_EQ(r.notes.at("second.exit"), "26") << r.Describe();
            EXPECT_TRUE(r.Logged("the old flash is restored from")) << r.Describe();
            EXPECT_TRUE(r.Logged("fail to write the flash record /.vexo/flash/record [No space "
                                 "left on device]"))
                << r.Describe();
        }
        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

}  // namespace

namespace {

// A run killed inside the write of the moved rd.gz leaves zImage grown in its window and its
// record, and rd.gz moved in its window but not in its record, which now overlaps zImage's
// by two blocks. The patch fetched afresh (no b@ckup beside it) cannot repair that: its run
// refuses the directory with 19 before any backup and leaves the flash as the kill left it.
TEST(FlashKill, KilledThenRunFromAFreshPatchLeavesTheFlashAsTheKillLeftIt) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const Result killed = Runs(m, {"kill mtd2 write 1 KILL block=2"}, "none");
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(killed);
    ASSERT_TRUE(killed.error.empty()) << killed.Describe();
    ASSERT_EQ(killed.notes.at("first.exit"), "-1") << killed.Describe();
    m.sim.Control("clear");
    const FlashSnapshot left = Snap(m.sim);
    const std::vector<vexo::flashsim::JournalEntry> earlier = m.sim.Journal();
    const uint64_t last = earlier.empty() ? 0 : earlier.back().seq;

    // Each run builds its appliance afresh: the patch directory holds no backups.
    const Result r = Runs(m, {}, "none");
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(r.notes.at("first.exit"), "19") << r.Describe();
    EXPECT_EQ(r.notes.at("first.last"), "P:-19");
    EXPECT_EQ(r.notes.at("first.backups"), "removed");
    EXPECT_FALSE(r.Logged("the old flash is restored from"));
    EXPECT_TRUE(r.Logged("FIS records [zImage] (0xFF840000, size 0x00320000) and [rd.gz] "
                         "(0xFFB40000, size 0x00440000) overlap"))
        << r.Describe();
    EXPECT_FALSE(r.Logged("Congratulations"));
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == left) << Diff(left, after);
    // Not one change was even tried.
    for (const auto &e : m.sim.Journal()) {
        if (e.seq <= last) continue;
        for (const char *op : {"MEMERASE", "write", "PARTSIZE", "FISENTRY"}) {
            EXPECT_NE(e.op, op) << e.device << " " << e.args;
        }
    }
}

}  // namespace

// ---- The boot partitions: USB and eMMC -----------------------------------------------------
//
// Whole runs of the updater program killed at each step of the USB and eMMC paths, then run
// again: each medium ends with one whole, verified set, and on an eMMC model the eMMC
// partition and the MTD flash hold the same one. A kill leaves every image on a boot
// partition whole (the old or the new file, never a cut one).

namespace {

constexpr char kProgressFile[] = "/tmp/update.progress";
constexpr char kScratchFile[] = "/tmp/checksum.vexo.tmp";
// While this file exists, the cksum stand-in kills its caller when asked about a file of
// the boot partition: a kill inside the verification.
constexpr char kKillInVerify[] = "/tmp/kill-in-verify";
// While this file exists, the cksum stand-in gives a wrong checksum for the boot
// partition's files once the images are installed (P:60): every verification of the new
// images fails, the repair's of the old ones before them does not.
constexpr char kLie[] = "/tmp/cksum-lies";
// While this file exists, the cksum stand-in lies about the boot partition's files at
// every verification, the repair's included.
constexpr char kLieAlways[] = "/tmp/cksum-lies-always";
// Once: the first verification fails, the next ones pass.
constexpr char kLieOnce[] = "/tmp/cksum-lies-once";
// The fault of a second run on the eMMC model that forces a rollback: every write of the new
// zImage fails at its fourth block. The restore of the old zImage reaches that block too: a
// repair before it (after a kill in the MTD write) takes the first turn, the rollback's the
// last.
std::string EmmcRollbackFault(bool afterRepair) {
    return afterRepair ? "fail mtd1 write 2 EIO 3 block=3\n" : "fail mtd1 write 1 EIO 3 block=3\n";
}

// The parent of a process, from /proc (0 when it is gone).
pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Where a run is killed: at the nth open (FAN_OPEN_PERM) or read (FAN_ACCESS_PERM) of file
// that comes while the progress record last written is during.
struct Trap {
    std::string file;
    uint64_t mask = 0;
    std::string during;
    int nth = 1;
};

// A watcher process with fanotify permission events on the trap's file: every open or read
// of it waits until the watcher lets it go, and at the chosen one the watcher kills the
// process that made it and its parents up to the scenario, as a power cut would, before the
// call returns. The pid, or -1 with why.
pid_t StartTrap(const Trap &trap, std::string *why) {
    int ready[2];
    if (::pipe(ready) != 0) {
        *why = "pipe";
        return -1;
    }
    const pid_t scenario = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto fail = [&](const char *what) {
            const std::string text = std::string(what) + ": " + std::strerror(errno);
            (void)!::write(ready[1], text.data(), text.size());
            ::_exit(1);
        };
        const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fan < 0) fail("fanotify_init");
        // Opened before the mark: the watcher never waits on itself.
        const int progress = ::open(kProgressFile, O_RDONLY | O_CLOEXEC);
        if (progress < 0) fail("progress file");
        if (::fanotify_mark(fan, FAN_MARK_ADD, trap.mask, AT_FDCWD, trap.file.c_str()) != 0) {
            fail("fanotify_mark");
        }
        (void)!::write(ready[1], "R", 1);
        ::close(ready[1]);
        const std::string during = trap.during + ":";
        int seen = 0;
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fan, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(0);
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                char record[16] = {};
                (void)!::pread(progress, record, sizeof(record) - 1, 0);
                if (std::strncmp(record, during.c_str(), during.size()) == 0 &&
                    ++seen == trap.nth) {
                    std::vector<pid_t> chain;
                    for (pid_t p = event->pid; p > 1 && p != scenario; p = ParentOf(p)) {
                        chain.push_back(p);
                    }
                    for (const pid_t p : chain) ::kill(p, SIGKILL);
                }
                const fanotify_response answer{event->fd, FAN_ALLOW};
                (void)!::write(fan, &answer, sizeof(answer));
                ::close(event->fd);
            }
        }
    }
    ::close(ready[1]);
    char text[256] = {};
    const ssize_t n = ::read(ready[0], text, sizeof(text) - 1);
    ::close(ready[0]);
    if (pid < 0 || n != 1 || text[0] != 'R') {
        *why = pid < 0 ? "fork" : text;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

enum class Medium { Usb, Emmc };

struct BootKillPoint {
    const char *what;
    Medium medium;
    Trap trap;                       // file empty: no trap
    std::string flashRule = "";      // a simulator kill rule instead
    bool inVerify = false;           // killed inside the verification
    bool retry = false;              // the first verification fails
};

std::string Patch(const std::string &name) { return std::string(kPatchDir) + "/" + name; }

// A kill at the nth read of a patch file (or the scratch file of the checksum lines) while
// the progress record last written is during.
BootKillPoint InRead(const char *what, Medium medium, const std::string &file,
                     const char *during, int nth = 2) {
    return {what, medium, {file, FAN_ACCESS_PERM, during, nth}};
}

// A kill when the progress record after during is about to be written.
BootKillPoint AfterRecord(const char *what, Medium medium, const char *during) {
    return {what, medium, {kProgressFile, FAN_OPEN_PERM, during, 1}};
}

const std::vector<BootKillPoint> &BootPoints() {
    const auto usb = Medium::Usb, emmc = Medium::Emmc;
    static const std::vector<BootKillPoint> points = {
        // USB: install at P:40, the settling unmount and the verification at P:60, the
        // final unmount at P:70.
        InRead("USB: inside the copy of zImage", usb, Patch("zImage"), "P:40"),
        InRead("USB: inside the copy of rd.bin", usb, Patch("rd.bin"), "P:40"),
        InRead("USB: inside the copy of vendor", usb, Patch("vendor"), "P:40"),
        InRead("USB: before the checksum file", usb, kScratchFile, "P:40", 1),
        {"USB: inside the verification", usb, {}, "", true},
        {"USB: inside the retry's copy of rd.bin", usb,
         {Patch("rd.bin"), FAN_ACCESS_PERM, "P:60", 2}, "", false, true},
        AfterRecord("USB: before the final unmount", usb, "P:60"),
        AfterRecord("USB: after the final unmount", usb, "P:70"),
        // eMMC: install at P:30, verification at P:40, unmount at P:50, then the MTD flash.
        InRead("eMMC: inside the copy of zImage", emmc, Patch("zImage"), "P:30"),
        InRead("eMMC: inside the copy of rd.bin", emmc, Patch("rd.bin"), "P:30"),
        InRead("eMMC: inside the copy of vendor", emmc, Patch("vendor"), "P:30"),
        InRead("eMMC: before the checksum file", emmc, kScratchFile, "P:30", 1),
        {"eMMC: inside the verification", emmc, {}, "", true},
        AfterRecord("eMMC: after the verification", emmc, "P:40"),
        AfterRecord("eMMC: after the unmount", emmc, "P:50"),
        {"eMMC: inside the MTD write of zImage", emmc, {}, "kill mtd1 write 1 KILL block=2"},
        {"eMMC: inside the MTD write of rd.gz", emmc, {}, "kill mtd2 write 1 KILL block=2"},
    };
    return points;
}

// Images large enough that each copy reads its file in several pieces.
Images BootOld() {
    return {{"zImage", Bytes(60, 0x30000)}, {"rd.gz", Bytes(61, 0x50000)},
            {"vendor", Bytes(62, 0x22000)}};
}
Images BootNew() {
    return {{"zImage", Bytes(70, 0x38000)}, {"rd.gz", Bytes(71, 0x48000)},
            {"vendor", Bytes(72, 0x23000)}};
}

// The cksum stand-in behind one that kills its caller or lies about the boot partition's
// files while the scenario asks it to.
void CksumOnCall(Fixture &fx) {
    WrapCksumOnBootFiles(fx, std::string("  if [ -e ") + kKillInVerify +
                                 " ]; then kill -KILL $PPID; exit 1; fi\n"
                                 "  if [ -e " + kLieOnce + " ]; then rm -f " + kLieOnce +
                                 "; echo 1 1 \"$a\"; exit 0; fi\n"
                                 "  if [ -e " + kLieAlways + " ]; then echo 1 1 \"$a\"; exit 0; fi\n"
                                 "  if [ -e " + kLie + " ] && grep -q '^P:60' " + kProgressFile +
                                 "; then echo 1 1 \"$a\"; exit 0; fi");
}

// The flash images the eMMC model's MTD path writes: the boot images, rd.bin as rd.gz.
std::string BootImagesOnFlash(const Simulator &sim, const Images &images) {
    return ImagesOnFlash(sim, {images.begin(), images.end()});
}

// The boot machine of the kill rows: the appliance with the boot images' patch, its boot
// partition holding the old images, and on an eMMC model the MTD simulator m (started).
// "" when built, or what failed.
std::string BuildBootMachine(Medium medium, const Machine &m, Fixture &fx,
                             vexo::test::Appliance &appliance,
                             unsigned volumeMib = vexo::test::ApplianceSpec{}.volume_mib) {
    const bool usb = medium == Medium::Usb;
    vexo::test::ApplianceSpec spec;
    spec.volume_mib = volumeMib;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    patch.checksum = false;  // the boot images' own: the ramdisk's line names rd.gz
    for (const auto &[name, content] : BootPatch(BootNew())) {
        patch.files.push_back({name, content});
    }
    if (!usb) spec.defaults.push_back({"support_emmc_boot", "yes"});
    std::string error;
    if (!appliance.Build(fx, spec, patch, &error) ||
        !appliance.Devices().Block(fx,
                                   {.node = usb ? SZ_BOOT_PARTITION_DEV : SZ_EMMC_BOOT_DEV,
                                    .fstype = "ext2",
                                    .mib = 4,
                                    .files = PartitionFiles(BootOld())},
                                   &error)) {
        return error.empty() ? "the boot machine was not built" : error;
    }
    if (usb) {
        fx.Kernel("vexo_dyn_module", "1\n").Kernel("vexo_install_flag", "0\n");
        fx.syscall405 = ENOSYS;
    } else {
        vexo::test::BindFlash(fx, m.sim);
        fx.Bind(m.sim.Path("control"), kControl);
        fx.Bind(m.sim.Path("image"), kFlashImage);
        fx.syscall405 = 0;
    }
    fx.instant_sleep = true;
    fx.timeout_seconds = 120;
    CksumOnCall(fx);
    return "";
}

void BootKillThenRunAgain(Medium medium, Second second) {
    VEXO_REQUIRE_APPLIANCE();
    for (const BootKillPoint &p : BootPoints()) {
        if (p.medium != medium) continue;
        SCOPED_TRACE(p.what);
        const bool usb = p.medium == Medium::Usb;
        const char *device = usb ? SZ_BOOT_PARTITION_DEV : SZ_EMMC_BOOT_DEV;
        Machine m;
        if (!usb) {
            VEXO_REQUIRE_FLASH(m.Start());
        }
        Fixture fx;
        vexo::test::Appliance appliance;
        ASSERT_EQ(BuildBootMachine(p.medium, m, fx, appliance), "");
        if (!usb && !p.flashRule.empty()) {
            ASSERT_EQ(m.sim.Control(p.flashRule), 0);
        }
        const FlashSnapshot before = usb ? FlashSnapshot{} : Snap(m.sim);
        const std::string program = appliance.Program();
        const BootKillPoint point = p;
        const std::string fault = EmmcRollbackFault(!p.flashRule.empty());
        const Result r = Sandbox(fx).Run([program, point, usb, device, second, fault] {
            vexo::test::WriteFile(kProgressFile, "");
            vexo::test::WriteFile(kScratchFile, "");
            if (point.inVerify) vexo::test::WriteFile(kKillInVerify, "");
            if (point.retry) vexo::test::WriteFile(kLieOnce, "");
            pid_t trap = -1;
            if (!point.trap.file.empty()) {
                std::string why;
                trap = StartTrap(point.trap, &why);
                if (trap < 0) {
                    Sandbox::Note("untrapped", why);
                    return 0;
                }
            }
            Notes("first.", vexo::test::RunUpdater(program, {}));
            if (trap > 0) {
                ::kill(trap, SIGKILL);
                ::waitpid(trap, nullptr, 0);
            }
            ::unlink(kKillInVerify);
            ::unlink(kLieOnce);
            Sandbox::Note("killed", ReadBack(device, BootOld(), BootNew()));
            // A USB boot partition stays mounted after a kill: a run cannot mount it again
            // until it is let go (on the appliance, at the next boot), so it cannot repair it
            // either.
            if (MountedOnBootDir() == device) {
                if (usb) {
                    Notes("busy.", vexo::test::RunUpdater(program, {}));
                    Sandbox::Note("busy", ReadBack(device, BootOld(), BootNew()));
                    ::umount2(SZ_BOOT_PARTITION_DIR, MNT_DETACH);
                }
            }
            if (!usb) {
                std::ofstream(kControl)
                    << "clear\n" << (second == Second::Rollback ? fault : "");
            } else if (second == Second::Rollback) {
                vexo::test::WriteFile(kLie, "");
            }
            Notes("second.", vexo::test::RunUpdater(program, {}));
            ::unlink(kLie);
            Sandbox::Note("after", ReadBack(device, BootOld(), BootNew()));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        if (r.notes.count("untrapped") != 0) {
            GTEST_SKIP() << "no fanotify permission events here: " << r.notes.at("untrapped");
        }
        EXPECT_EQ(r.notes.at("first.exit"), "-1") << r.Describe();
        // Every image the kill left is whole: the old file or the new one.
        EXPECT_EQ(r.notes.at("killed").find("other"), std::string::npos) << r.notes.at("killed");
        EXPECT_EQ(r.notes.at("killed").find("gone"), std::string::npos) << r.notes.at("killed");
        if (r.notes.count("busy.exit") != 0) {
            EXPECT_EQ(r.notes.at("busy.exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("busy.backups"), "kept");
            EXPECT_TRUE(r.Logged("fail to restore the old boot images: the backups are kept"));
            EXPECT_EQ(r.notes.at("busy"), r.notes.at("killed"));
        }
        if (second == Second::Clean) {
            EXPECT_EQ(r.notes.at("second.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("second.last"), "R:0");
            EXPECT_EQ(r.notes.at("after"), "rd.gz=new vendor=new zImage=new verifies")
                << r.Describe();
            if (!usb) {
                m.sim.Control("clear");
                EXPECT_EQ(BootImagesOnFlash(m.sim, BootNew()), "");
            }
        } else {
            EXPECT_EQ(r.notes.at("second.exit"), usb ? "21" : "20") << r.Describe();
            EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies")
                << r.Describe();
            if (!usb) {
                m.sim.Control("clear");
                const FlashSnapshot after = Snap(m.sim);
                EXPECT_TRUE(after == before) << Diff(before, after);
            }
        }
        if (!usb) {
            vexo::flashsim::State st;
            ASSERT_TRUE(m.sim.ReadState(&st));
            EXPECT_TRUE(st.violations.empty());
        }
    }
}

TEST(FlashKillBoot, UsbKilledThenRunAgainEndsWithTheNewImages) {
    BootKillThenRunAgain(Medium::Usb, Second::Clean);
}
TEST(FlashKillBoot, UsbKilledThenFailedEndsWithTheOldImages) {
    BootKillThenRunAgain(Medium::Usb, Second::Rollback);
}
TEST(FlashKillBoot, EmmcKilledThenRunAgainEndsWithTheNewImagesOnBothMedia) {
    BootKillThenRunAgain(Medium::Emmc, Second::Clean);
}
TEST(FlashKillBoot, EmmcKilledThenFailedEndsWithTheOldImagesOnBothMedia) {
    BootKillThenRunAgain(Medium::Emmc, Second::Rollback);
}

}  // namespace

// ---- One unsettled flash update per machine: runs from two patch directories ---------------
//
// A is the patch directory, B the same patch fetched afresh beside it (no b@ckup there).
// Whichever directory a run starts from, it finds the update another directory's run left
// unsettled and repairs it before it backs up anything of its own; a copy that was cut or
// changed after it was recorded is never put back (20, backups kept, nothing written), and
// once the copy is whole again the next run repairs from it. After each row's last run
// every medium holds one whole, verified set, on an eMMC model both media the same one.

namespace {

constexpr char kFresh[] = "/volume1/upd@te.fresh";
constexpr char kKept[] = "/volume1/kept-copy";
// A volume that holds both patch directories and what a run stages.
constexpr unsigned kTwoPatchesMib = 160;

struct DirRun {
    bool fresh = false;          // from B
    std::string flashRule = "";  // the simulator's rule for this run ("" none)
    bool killInVerify = false;   // killed inside the verification of the boot partition
    std::function<void()> before = nullptr;
};

// The copy at path put aside and replaced by a cut (half) or changed (one byte) version.
std::function<void()> Spoil(const std::string &path, bool cut) {
    return [path, cut] {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string bytes = s.str();
        vexo::test::WriteFile(kKept, bytes);
        if (cut) {
            bytes.resize(bytes.size() / 2);
        } else if (!bytes.empty()) {
            bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x5A);
        }
        // Written in place: the copy keeps its owner, mode and name.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
}

std::function<void()> PutBack(const std::string &path) {
    return [path] { (void)!std::system(("cat " + std::string(kKept) + " > '" + path + "'").c_str()); };
}

// A text that changes with any byte of the flash (not with a window alone: a run may put a
// window a killed run left back in step with its FIS entry).
std::string FlashSums() {
    struct stat st {};
    if (::stat(kFlashImage, &st) != 0) return "no flash";  // a USB machine
    std::ifstream in(kFlashImage, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().empty()) Sandbox::Note("fetched", "the flash image cannot be read");
    return std::to_string(std::hash<std::string>{}(s.str()));
}

// The runs of a row inside one appliance; notes "<i>.exit", "<i>.last", "<i>.backups", and
// with a boot device "<i>.boot" (what it holds) and "<i>.flash" (FlashSums on MTD machines).
std::function<int()> DirRuns(const std::string &program, const std::vector<DirRun> &runs,
                             const char *device, bool mtd) {
    return [program, runs, device, mtd] {
        vexo::test::WriteFile(kProgressFile, "");
        if (std::system(("cp -a '" + std::string(kPatchDir) + "' '" + kFresh + "'").c_str()) != 0) {
            Sandbox::Note("fetched", "no");
            return 0;
        }
        const std::string fresh = kFresh + program.substr(std::strlen(kPatchDir));
        for (size_t i = 0; i < runs.size(); ++i) {
            const DirRun &run = runs[i];
            const std::string prefix = std::to_string(i) + ".";
            if (run.before) run.before();
            if (mtd) std::ofstream(kControl) << "clear\n" << run.flashRule << "\n";
            if (run.killInVerify) vexo::test::WriteFile(kKillInVerify, "");
            Notes(prefix, vexo::test::RunUpdater(run.fresh ? fresh : program, {}));
            ::unlink(kKillInVerify);
            if (device != nullptr) {
                Sandbox::Note(prefix + "boot", ReadBack(device, BootOld(), BootNew()));
                // A killed run leaves a USB boot partition mounted until the next boot.
                if (MountedOnBootDir() == device) ::umount2(SZ_BOOT_PARTITION_DIR, MNT_DETACH);
            }
            if (mtd) Sandbox::Note(prefix + "flash", FlashSums());
        }
        return 0;
    };
}

// The MTD appliance with the sample flash patch; starts in the running system or not. With
// move, the volume has too little room to decompress the system archive: it is moved.
bool BuildFlashAppliance(Machine &m, Fixture &fx, vexo::test::Appliance &appliance,
                         bool running, std::string *error, bool move = false,
                         unsigned systemMib = vexo::test::ApplianceSpec{}.system_mib) {
    vexo::test::ApplianceSpec spec;
    spec.running = running;
    spec.volume_mib = kTwoPatchesMib;
    spec.system_mib = systemMib;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    if (move) vexo::test::SetKey(patch.version, "packageextractsize", "200000");
    for (const auto &[name, content] : vexo::test::SampleFlashImages()) {
        patch.files.push_back({name, content});
    }
    if (!appliance.Build(fx, spec, patch, error)) return false;
    vexo::test::BindFlash(fx, m.sim);
    fx.Bind(m.sim.Path("control"), kControl);
    fx.Bind(m.sim.Path("image"), kFlashImage);
    fx.syscall405 = 0;
    return true;
}

constexpr char kRestoredFromA[] = "the old flash is restored from /volume1/upd@te/b@ckup";
constexpr char kRestoredFromB[] = "the old flash is restored from /volume1/upd@te.fresh/b@ckup";

// The MTD model: A killed inside the write of rd.gz; B refuses A's cut copy of zImage; with
// the copy whole again B repairs A's update, backs up the old flash and is killed inside its
// own write of zImage; A repairs B's update and writes the patch.
TEST(FlashKillTwoDirectories, MtdModel) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    Fixture fx;
    vexo::test::Appliance appliance;
    std::string error;
    ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, true, &error)) << error;
    const std::string copy = std::string(kPatchDir) + "/b@ckup/mtd_zImage";
    const std::vector<DirRun> runs = {
        {.flashRule = "kill mtd2 write 1 KILL block=2"},
        {.fresh = true, .before = Spoil(copy, true)},
        // The repair's restore of zImage is its first write there, the run's own the second.
        {.fresh = true, .flashRule = "kill mtd1 write 2 KILL block=20", .before = PutBack(copy)},
        {},
    };
    const Result r = Sandbox(fx).Run(DirRuns(appliance.Program(), runs, nullptr, true));
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ASSERT_EQ(r.notes.count("fetched"), 0u);
    EXPECT_EQ(r.notes.at("0.exit"), "-1") << r.Describe();
    // The cut copy: nothing written, nothing removed.
    EXPECT_EQ(r.notes.at("1.exit"), "20") << r.Describe();
    EXPECT_EQ(r.notes.at("1.last"), "P:-20");
    EXPECT_EQ(r.notes.at("1.backups"), "kept");
    EXPECT_EQ(r.notes.at("1.flash"), r.notes.at("0.flash"));
    EXPECT_TRUE(r.Logged("the backup of [zImage] is not whole: the backups are kept"))
        << r.Describe();
    EXPECT_EQ(r.notes.at("2.exit"), "-1") << r.Describe();
    EXPECT_TRUE(r.Logged(kRestoredFromA)) << r.Describe();
    EXPECT_EQ(r.notes.at("3.exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("3.last"), "R:0");
    EXPECT_TRUE(r.Logged(kRestoredFromB)) << r.Describe();
    m.sim.Control("clear");
    EXPECT_EQ(PatchOnFlash(m.sim), "");
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    EXPECT_TRUE(st.violations.empty());
}

// A flash whose boot loader spells the directory's record "FIS directory": a patch with
// the directory's own image killed while that image is written; the next run in the same
// directory finds the copies by the flash's spelling, puts the old flash back and writes.
TEST(FlashKillTwoDirectories, ADirectorySpelledAnotherWayIsRepaired) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    m.layout.records.back().name = "FIS directory";
    ASSERT_EQ(m.layout.partitions.size(), m.layout.records.size());
    VEXO_REQUIRE_FLASH(m.Start());
    const Result r = Runs(m, {"kill mtd5 write 1 KILL block=0"}, "", nullptr, true);
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(r.notes.at("first.exit"), "-1") << r.Describe();
    EXPECT_EQ(r.notes.at("second.exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("second.last"), "R:0");
    EXPECT_TRUE(r.Logged(kRestoredFromA)) << r.Describe();
    m.sim.Control("clear");
    EXPECT_EQ(PatchOnFlash(m.sim), "");
}

// The boot media. USB: A killed inside its verification, then its zImage on the partition
// cut, so the partition holds neither set; B refuses A's changed copy of zImage; with the
// copy whole again B repairs and installs; A without a flash update succeeds over B's
// verified set. eMMC: A killed inside the MTD write of zImage; B refuses
// A's cut copy of rd.gz; with the copy whole B repairs both media and writes them; A runs
// clean over B's set.
void BootTwoDirectories(Medium medium) {
    VEXO_REQUIRE_APPLIANCE();
    const bool usb = medium == Medium::Usb;
    const char *device = usb ? SZ_BOOT_PARTITION_DEV : SZ_EMMC_BOOT_DEV;
    Machine m;
    if (!usb) {
        VEXO_REQUIRE_FLASH(m.Start());
    }
    Fixture fx;
    vexo::test::Appliance appliance;
    ASSERT_EQ(BuildBootMachine(medium, m, fx, appliance, kTwoPatchesMib), "");
    const std::string copy = std::string("/volume1/vexob@ckup/") + (usb ? "zImage" : "rd.gz");
    std::vector<DirRun> runs;
    if (usb) {
        // A repair whose partition does not verify afterwards never says "restored".
        runs = {{.killInVerify = true},
                {.fresh = true,
                 .before =
                     [copy] {
                         Spoil(copy, false)();
                         ::mkdir("/tmp/cut", 0700);
                         if (::mount(SZ_BOOT_PARTITION_DEV, "/tmp/cut", "ext2", 0, nullptr) == 0) {
                             ::truncate("/tmp/cut/zImage", 0x1000);
                             ::umount("/tmp/cut");
                         }
                     }},
                {.fresh = true,
                 .before =
                     [copy] {
                         PutBack(copy)();
                         vexo::test::WriteFile(kLieAlways, "");
                     }},
                {.fresh = true, .before = [] { ::unlink(kLieAlways); }},
                {.before = [] { std::ofstream(std::string(kPatchDir) + "/noflashupdate") << ""; }}};
    } else {
        runs = {{.flashRule = "kill mtd1 write 1 KILL block=2"},
                {.fresh = true, .before = Spoil(copy, true)},
                {.fresh = true, .before = PutBack(copy)},
                {}};
    }
    const Result r = Sandbox(fx).Run(DirRuns(appliance.Program(), runs, device, !usb));
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ASSERT_EQ(r.notes.count("fetched"), 0u);
    EXPECT_EQ(r.notes.at("0.exit"), "-1") << r.Describe();
    EXPECT_EQ(r.notes.at("1.exit"), "20") << r.Describe();
    EXPECT_EQ(r.notes.at("1.backups"), "kept");
    EXPECT_EQ(r.notes.at("1.boot"),
              usb ? "rd.gz=new vendor=new zImage=other fails" : r.notes.at("0.boot"))
        << r.Describe();
    if (!usb) {
        EXPECT_EQ(r.notes.at("1.flash"), r.notes.at("0.flash"));
    }
    EXPECT_TRUE(r.Logged(std::string("the backup of [") + (usb ? "zImage" : "rd.gz") +
                         "] is not whole: the backups are kept"))
        << r.Describe();
    EXPECT_FALSE(r.Logged(kRestoredFromB));
    const std::string whole = "rd.gz=new vendor=new zImage=new verifies";
    size_t next = 2;
    if (usb) {
        EXPECT_EQ(r.notes.at("2.exit"), "20") << r.Describe();
        EXPECT_EQ(r.notes.at("2.backups"), "kept");
        EXPECT_TRUE(r.Logged("the boot partition does not verify after the restore"))
            << r.Describe();
        next = 3;
    }
    const std::string clean = std::to_string(next) + ".", last = std::to_string(next + 1) + ".";
    EXPECT_EQ(r.notes.at(clean + "exit"), "0") << r.Describe();
    EXPECT_TRUE(r.Logged(kRestoredFromA)) << r.Describe();
    EXPECT_EQ(r.notes.at(clean + "boot"), whole);
    EXPECT_EQ(r.notes.at(last + "exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at(last + "last"), "R:0");
    EXPECT_EQ(r.notes.at(last + "boot"), whole) << r.Describe();
    if (!usb) {
        m.sim.Control("clear");
        EXPECT_EQ(BootImagesOnFlash(m.sim, BootNew()), "");
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        EXPECT_TRUE(st.violations.empty());
    }
}

TEST(FlashKillTwoDirectories, UsbModel) { BootTwoDirectories(Medium::Usb); }
TEST(FlashKillTwoDirectories, EmmcModel) { BootTwoDirectories(Medium::Emmc); }

}  // namespace

namespace {

// A run killed between the archive's move and its checksum line (while it prepares its
// staging, before any flash is written), then a run from the same directory whose flash
// fails: the repair of the killed run's record puts the patch's archive back into the patch,
// whole, never removes it as a staged output; a third run then stages it, verified.
TEST(FlashKill, ARunFailedBeforeItsStagingKeepsAKilledRunsMovedArchive) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    Fixture fx;
    vexo::test::Appliance appliance;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    // Too little room on the volume to decompress: the archive is moved.
    vexo::test::SetKey(patch.version, "packageextractsize", "60000");
    for (const auto &[name, content] : vexo::test::SampleFlashImages()) {
        patch.files.push_back({name, content});
    }
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
    vexo::test::BindFlash(fx, m.sim);
    fx.Bind(m.sim.Path("control"), kControl);
    fx.syscall405 = 0;
    const std::string program = appliance.Program();
    const Result r = Sandbox(fx).Run([program] {
        const std::string archive = std::string(kPatchDir) + "/hda1.tgz";
        const std::string before = vexo::test::ReadFile(archive);
        vexo::test::CksumFailsOnceAtTheMovedArchive("kill -9 $PPID");
        Notes("first.", vexo::test::RunUpdater(program, {}));
        Sandbox::Note("first.volume", vexo::test::Names("/volume1"));
        std::ofstream(kControl) << "clear\n" << kRollbackFault << "\n";
        Notes("second.", vexo::test::RunUpdater(program, {}));
        Sandbox::Note("second.archive",
                      vexo::test::ReadFile(archive) == before ? "the patch's" : "other");
        std::ofstream(kControl) << "clear\n";
        Notes("third.", vexo::test::RunUpdater(program, {}));
        Sandbox::Note("third.verify", std::to_string(VEXOChecksumFileVerify("/volume1", 0)));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    ASSERT_EQ(r.notes.at("first.exit"), "-1") << r.Describe();
    EXPECT_EQ(r.notes.at("first.volume"), ".VexoUpgrade.new lost+found upd@te");
    EXPECT_EQ(r.notes.at("second.exit"), "20") << r.Describe();
    EXPECT_EQ(r.notes.at("second.archive"), "the patch's");
    EXPECT_TRUE(r.Logged("/volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz is moved back to "
                         "/volume1/upd@te/hda1.tgz",
                         LOG_ERR))
        << r.Describe();
    EXPECT_EQ(r.notes.at("third.exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("third.last"), "R:0");
    EXPECT_EQ(r.notes.at("third.verify"), "0");
}

}  // namespace

// ---- Reboots between runs --------------------------------------------------------------------
//
// The machine rebooted between runs, into the running system or into the installation
// environment. In the running system "/" is the system partition: its /.vexo is the
// partition's (bound there from /dev/md0). The installation environment's "/" is a ramdisk
// that starts empty: no /.vexo, no /initrd; a run there reaches the partition by mounting
// it. The flash and the volume keep what the runs left; nothing stays mounted.

namespace {

constexpr char kSystemMount[] = "/sysroot";
// Outside the model: the patch as first fetched, for fetching it again.
constexpr char kPristine[] = "/pristine-patch";

bool MountedAt(const char *dir) {
    std::ifstream mounts("/proc/mounts");
    for (std::string dev, at, rest; mounts >> dev >> at && std::getline(mounts, rest);) {
        if (at == dir) return true;
    }
    return false;
}

// A reboot into the running system (running) or the installation environment.
void Reboot(bool running) {
    for (const char *dir : {"/tmpRoot", "/.vexo", kSystemMount}) {
        while (MountedAt(dir)) ::umount2(dir, MNT_DETACH);
    }
    (void)!std::system("rm -rf /.vexo /initrd");
    if (!running) return;
    ::mkdir("/initrd", 0755);
    ::mkdir(kSystemMount, 0700);
    ::mkdir("/.vexo", 0755);
    if (::mount("/dev/md0", kSystemMount, "ext4", 0, nullptr) != 0 ||
        ::mount((std::string(kSystemMount) + "/.vexo").c_str(), "/.vexo", nullptr, MS_BIND,
                nullptr) != 0) {
        Sandbox::Note("reboot", "the system partition could not be mounted");
    }
}

// The patch directory deleted and fetched again from the copy taken before the first run;
// with noflash the fetched patch carries "noflashupdate".
void FetchAgain(const std::string &dir, bool noflash) {
    const std::string cmd = "rm -rf '" + dir + "' && cp -a " + kPristine + " '" + dir + "'" +
                            (noflash ? " && touch '" + dir + "/noflashupdate'" : "");
    if (std::system(cmd.c_str()) != 0) Sandbox::Note("fetched", "no");
}

// One step of a reboot scenario: reboot into a system (unless kept), optionally fetch the
// patch directory again, then run from it with the simulator rule given.
struct Step {
    bool reboot = true;
    bool running = true;
    std::string dir = kPatchDir;
    bool fetch = false;
    bool noflash = false;
    std::string flashRule = "";
    std::function<void()> before = nullptr;
};

// The steps of a scenario; notes "<i>.exit", "<i>.last" and "<i>.flash" (FlashSums).
std::function<int()> Steps(const std::string &program, bool running,
                           const std::vector<Step> &steps) {
    return [program, running, steps] {
        Reboot(running);
        vexo::test::WriteFile(kProgressFile, "");
        if (std::system(("cp -a '" + std::string(kPatchDir) + "' " + kPristine).c_str()) != 0) {
            Sandbox::Note("fetched", "no");
        }
        const std::string name = program.substr(std::strlen(kPatchDir));
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step &s = steps[i];
            const std::string prefix = std::to_string(i) + ".";
            if (s.reboot && i > 0) Reboot(s.running);
            if (s.fetch) FetchAgain(s.dir, s.noflash);
            if (s.before) s.before();
            std::ofstream(kControl) << "clear\n" << s.flashRule << "\n";
            Notes(prefix, vexo::test::RunUpdater(s.dir + name, {}));
            Sandbox::Note(prefix + "flash", FlashSums());
        }
        return 0;
    };
}

// A run killed inside the write of zImage (RedBoot new, zImage cut, rd.gz old), a reboot,
// then a patch fetched afresh into another directory, with and without "noflashupdate":
// the old flash comes back from the recorded copies, whichever systems the two runs were
// in, and the fresh run ends with the old set (no flash update) or the new set written
// whole; never with success over a mix.
TEST(FlashKillReboot, AFreshPatchAfterAKillAndARebootEndsWithOneWholeSet) {
    VEXO_REQUIRE_APPLIANCE();
    const struct {
        bool killedRunning, thenRunning;
    } rows[] = {{true, true}, {false, false}, {true, false}, {false, true}};
    for (const auto &row : rows) {
        for (const bool noflash : {true, false}) {
            SCOPED_TRACE(std::string(row.killedRunning ? "running" : "installation") + " -> " +
                         (row.thenRunning ? "running" : "installation") +
                         (noflash ? ", noflashupdate" : ", with the flash update"));
            Machine m;
            VEXO_REQUIRE_FLASH(m.Start());
            const FlashSnapshot before = Snap(m.sim);
            Fixture fx;
            vexo::test::Appliance appliance;
            std::string error;
            ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, row.killedRunning, &error)) << error;
            const std::vector<Step> steps = {
                {.running = row.killedRunning, .flashRule = "kill mtd1 write 1 KILL block=20"},
                {.running = row.thenRunning, .dir = kFresh, .fetch = true, .noflash = noflash},
            };
            const Result r =
                Sandbox(fx).Run(Steps(appliance.Program(), row.killedRunning, steps));
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            ASSERT_TRUE(r.error.empty()) << r.Describe();
            ASSERT_EQ(r.notes.count("fetched") + r.notes.count("reboot"), 0u) << r.Describe();
            EXPECT_EQ(r.notes.at("0.exit"), "-1") << r.Describe();
            EXPECT_EQ(r.notes.at("1.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("1.last"), "R:0");
            EXPECT_TRUE(r.Logged(kRestoredFromA)) << r.Describe();
            m.sim.Control("clear");
            if (noflash) {
                const FlashSnapshot after = Snap(m.sim);
                EXPECT_TRUE(after == before) << Diff(before, after);
            } else {
                EXPECT_EQ(PatchOnFlash(m.sim), "");
            }
        }
    }
}

// Across reboots into the installation environment: A killed inside RedBoot's write; B, a
// fresh fetch, repairs A's update, backs up the old flash and is killed inside zImage's
// write; A repairs B's and writes the patch; B without a flash update then finds nothing
// to restore and ends with the new set whole.
TEST(FlashKillReboot, TwoDirectoriesAcrossInstallationReboots) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    Fixture fx;
    vexo::test::Appliance appliance;
    std::string error;
    ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, false, &error)) << error;
    const std::vector<Step> steps = {
        {.running = false, .flashRule = "kill mtd0 write 1 KILL block=1"},
        // The repair's restore of zImage is its first write there, the run's own the second.
        {.running = false, .dir = kFresh, .fetch = true,
         .flashRule = "kill mtd1 write 2 KILL block=20"},
        {.running = false},
        {.running = false, .dir = kFresh,
         .before = [] { std::ofstream(std::string(kFresh) + "/noflashupdate") << ""; }},
    };
    const Result r = Sandbox(fx).Run(Steps(appliance.Program(), false, steps));
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ASSERT_EQ(r.notes.count("fetched"), 0u) << r.Describe();
    EXPECT_EQ(r.notes.at("0.exit"), "-1") << r.Describe();
    EXPECT_EQ(r.notes.at("1.exit"), "-1") << r.Describe();
    EXPECT_TRUE(r.Logged(kRestoredFromA)) << r.Describe();
    EXPECT_EQ(r.notes.at("2.exit"), "0") << r.Describe();
    EXPECT_TRUE(r.Logged(kRestoredFromB)) << r.Describe();
    EXPECT_EQ(r.notes.at("3.exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("3.flash"), r.notes.at("2.flash")) << "B wrote over A's new set";
    m.sim.Control("clear");
    EXPECT_EQ(PatchOnFlash(m.sim), "");
}

// A kill while the flash is whole (at the first partition-size request, nothing written; or
// once the flash holds the whole new set, before the record is settled), then the patch
// directory deleted and fetched again: its copies are gone, the flash read back is the whole
// old or the whole new set, so the record is settled and the run ends with the new set.
// Cut inside zImage's write instead, the flash is neither: the run ends with 20, writes
// nothing, and the log names the partition, where its copy was and how to go on. On the
// boot models the boot images' copies go too, and the boot partition is read back: killed
// before any image is written, or once every medium holds its new set.
TEST(FlashKillReboot, AfterTheCopiesAreGoneTheFlashDecides) {
    VEXO_REQUIRE_APPLIANCE();
    enum class Model { Mtd, Usb, Emmc };
    const struct {
        const char *what;
        Model model;
        std::string flashRule;  // "": killed by the trap at the progress record given
        const char *trap;
        bool whole;
    } rows[] = {
        {"at the write's first partition-size request", Model::Mtd,
         "kill mtd0 0x40084D16 2 KILL", "",
         true},
        {"once the flash holds the whole new set", Model::Mtd, "", "P:100", true},
        {"inside the write of zImage", Model::Mtd, "kill mtd1 write 1 KILL block=20", "", false},
        {"USB, before any boot image is written", Model::Usb, "", "P:30", true},
        {"USB, once the boot images are whole new", Model::Usb, "", "P:100", true},
        {"eMMC, before any boot image is written", Model::Emmc, "", "P:20", true},
        {"eMMC, once both media are whole new", Model::Emmc, "", "P:100", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const bool boot = row.model != Model::Mtd;
        const char *device = row.model == Model::Usb ? SZ_BOOT_PARTITION_DEV
                             : boot                  ? SZ_EMMC_BOOT_DEV
                                                     : nullptr;
        Machine m;
        if (row.model != Model::Usb) {
            VEXO_REQUIRE_FLASH(m.Start());
        }
        Fixture fx;
        vexo::test::Appliance appliance;
        std::string error;
        if (boot) {
            ASSERT_EQ(BuildBootMachine(row.model == Model::Usb ? Medium::Usb : Medium::Emmc, m,
                                       fx, appliance, kTwoPatchesMib),
                      "");
        } else {
            ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, true, &error)) << error;
        }
        pid_t trap = -1;
        Step killed{.flashRule = row.flashRule};
        if (row.flashRule.empty()) {
            const std::string during = row.trap;
            killed.before = [&trap, during] {
                std::string why;
                trap = StartTrap({kProgressFile, FAN_OPEN_PERM, during, 1}, &why);
                if (trap < 0) Sandbox::Note("untrapped", why);
            };
        }
        const std::vector<Step> steps = {
            killed,
            {.reboot = true, .fetch = true, .before = [&trap, boot] {
                 if (trap > 0) {
                     ::kill(trap, SIGKILL);
                     ::waitpid(trap, nullptr, 0);
                 }
                 if (!boot) return;
                 // The reboot lets go of a partition the killed run held; the boot images'
                 // copies go with the patch.
                 while (MountedAt(SZ_BOOT_PARTITION_DIR)) {
                     ::umount2(SZ_BOOT_PARTITION_DIR, MNT_DETACH);
                 }
                 (void)!std::system("rm -rf /volume1/vexob@ckup");
             }},
        };
        const auto run = Steps(appliance.Program(), true, steps);
        const Result r = Sandbox(fx).Run([run, device] {
            const int rc = run();
            if (device != nullptr) Sandbox::Note("boot", ReadBack(device, BootOld(), BootNew()));
            return rc;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        if (r.notes.count("untrapped") != 0) {
            GTEST_SKIP() << "no fanotify permission events here: " << r.notes.at("untrapped");
        }
        ASSERT_EQ(r.notes.count("fetched") + r.notes.count("reboot"), 0u) << r.Describe();
        EXPECT_EQ(r.notes.at("0.exit"), "-1") << r.Describe();
        EXPECT_FALSE(r.Logged("cannot be read")) << r.Describe();
        EXPECT_FALSE(r.Logged("the old flash is restored"));
        if (boot) {
            EXPECT_TRUE(r.Logged("the backup of [zImage] is gone from /volume1/vexob@ckup"))
                << r.Describe();
        }
        if (row.whole) {
            EXPECT_EQ(r.notes.at("1.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("1.last"), "R:0");
            EXPECT_TRUE(r.Logged("the flash holds the whole")) << r.Describe();
            if (device != nullptr) {
                EXPECT_EQ(r.notes.at("boot"), "rd.gz=new vendor=new zImage=new verifies");
            }
            if (row.model != Model::Usb) {
                m.sim.Control("clear");
                EXPECT_EQ(boot ? BootImagesOnFlash(m.sim, BootNew()) : PatchOnFlash(m.sim), "");
            }
        } else {
            EXPECT_EQ(r.notes.at("1.exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("1.flash"), r.notes.at("0.flash"));
            EXPECT_TRUE(r.Logged("the flash partition [zImage] is neither its old nor its new "
                                 "image; its copy was /volume1/upd@te/b@ckup/mtd_zImage"))
                << r.Describe();
            EXPECT_TRUE(r.Logged("put the copies back where they were and run the update "
                                 "again, or remove /.vexo/flash/record"))
                << r.Describe();
            EXPECT_FALSE(r.Logged("the flash partition [RedBoot]")) << r.Describe();
        }
    }
}

}  // namespace

// ---- What a killed run staged goes with its flash -----------------------------------------

namespace {

constexpr char kCksumArmed[] = "/vexo-cksum-armed";

// The cksum stand-in kills its caller at its nth call for a file called name, while
// kCksumArmed exists.
void CksumKillsAt(const std::string &name, int nth) {
    if (::rename("/usr/bin/cksum", "/usr/bin/cksum.appliance") != 0) {
        Sandbox::Note("fetched", "no cksum to wrap");
        return;
    }
    vexo::test::WriteFile("/usr/bin/cksum",
                          "#!/bin/sh\n"
                          "case \"$3\" in " + name + "|*/" + name + ")\n"
                          "  if [ -e " + kCksumArmed + " ]; then\n"
                          "    n=$(($(cat /vexo-cksum-count 2>/dev/null || echo 0) + 1))\n"
                          "    echo $n > /vexo-cksum-count\n"
                          "    if [ $n = " + std::to_string(nth) + " ]; then kill -9 $PPID; exit 1; fi\n"
                          "  fi ;;\n"
                          "esac\n"
                          "exec /usr/bin/cksum.appliance \"$@\"\n");
    ::chmod("/usr/bin/cksum", 0755);
    vexo::test::WriteFile(kCksumArmed, "");
}

// What the volume holds of a staging, by name ("" for nothing).
std::string StagedOnVolume() {
    std::string out;
    for (const char *name : {"VexoUpgrade.tar", "VexoUpgrade.tar.gz", "checksum.vexo",
                             "VexoUpgradePackages", "VexoUpgradeIndexdb.txz",
                             "VexoUpgradeVexohdpackImg.txz", "sas_fw_upgrade_tool"}) {
        struct stat st {};
        if (::lstat((std::string("/volume1/") + name).c_str(), &st) == 0) out += std::string(name) + " ";
    }
    return out;
}

// A run killed at each phase of its staging: while it prepares it (the archive moved into the
// prepared directory, no flash written yet), once the boot media are written (before its
// commits), and with everything committed, at the settle. A run from another directory then
// repairs from the killed run's record and fails its analysis (its patch is an older build):
// the flash is as before, nothing is staged, and everything the killed run moved is back in
// its own patch directory. The record is gone.
TEST(FlashKillStaging, ARepairThatPutsTheOldFlashBackTakesTheStagingAway) {
    VEXO_REQUIRE_APPLIANCE();
    const struct {
        const char *what;
        std::string cksumName;  // killed at the nth cksum of this file ("": by the trap)
        int nth;
        const char *stage;   // the record's stage at the kill
        const char *staged;  // what the killed run left at the staged names
        const char *logged;
    } rows[] = {
        {"preparing: the archive moved, without its checksum line", "VexoUpgrade.tar.gz", 1,
         "stage=complete\n", "",
         "an earlier run's staging on /volume1 was never committed: it goes back to "
         "/volume1/upd@te"},
        {"the boot media written, before the commits", "patch.new/VERSION", 1,
         "stage=writing\n", "",
         "the staging on /volume1 goes with the unsettled update of /volume1/upd@te"},
        {"everything committed, at the settle", "", 0, "stage=writing\n",
         "VexoUpgrade.tar.gz checksum.vexo VexoUpgradePackages VexoUpgradeIndexdb.txz ",
         "the staging on /volume1 goes with the unsettled update of /volume1/upd@te"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        Fixture fx;
        vexo::test::Appliance appliance;
        std::string error;
        // Room for a recovery copy: its exchange comes first after the boot media.
        ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, true, &error, true, 160)) << error;
        pid_t trap = -1;
        const std::string name = row.cksumName;
        const int nth = row.nth;
        Step killed{.reboot = false, .before = [&trap, name, nth] {
                        Sandbox::Note("patch", vexo::test::Names(kPatchDir));
                        if (!name.empty()) {
                            CksumKillsAt(name, nth);
                            return;
                        }
                        std::string why;
                        // The preparation's last record, then the commits' own before the
                        // open for C:100.
                        trap = StartTrap({kProgressFile, FAN_OPEN_PERM, "C:70", 2}, &why);
                        if (trap < 0) Sandbox::Note("untrapped", why);
                    }};
        Step other{.reboot = false, .dir = kFresh, .fetch = true, .before = [&trap] {
                       if (trap > 0) {
                           ::kill(trap, SIGKILL);
                           ::waitpid(trap, nullptr, 0);
                       }
                       ::unlink(kCksumArmed);
                       Sandbox::Note("record", vexo::test::ReadFile(std::string(SZ_FLASH_RECORD_DIR) + "/record"));
                       Sandbox::Note("staged", StagedOnVolume());
                       if (std::system(("sed -i 's/^buildnumber=.*/buildnumber=\"7000\"/' '" +
                                        std::string(kFresh) + "/VERSION'")
                                           .c_str()) != 0) {
                           Sandbox::Note("fetched", "no older build");
                       }
                   }};
        const auto steps = Steps(appliance.Program(), true, {killed, other});
        const Result r = Sandbox(fx).Run([steps] {
            const int rc = steps();
            Sandbox::Note("after", StagedOnVolume());
            Sandbox::Note("volume", vexo::test::Names("/volume1"));
            Sandbox::Note("patch_after", vexo::test::Names(kPatchDir));
            Sandbox::Note("left", RecordStage());
            return rc;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        if (r.notes.count("untrapped") != 0) {
            GTEST_SKIP() << "no fanotify permission events here: " << r.notes.at("untrapped");
        }
        ASSERT_EQ(r.notes.count("fetched"), 0u) << r.Describe();
        EXPECT_EQ(r.notes.at("0.exit"), "-1") << r.Describe();
        // The record names the staging from the start, and whether the media may be written.
        EXPECT_NE(r.notes.at("record").find(std::string("\n") + row.stage), std::string::npos)
            << r.notes.at("record");
        EXPECT_NE(r.notes.at("record").find("stagevolume=/volume1\n"), std::string::npos)
            << r.notes.at("record");
        EXPECT_NE(r.notes.at("record").find("stagefrom=/volume1/upd@te\n"), std::string::npos)
            << r.notes.at("record");
        EXPECT_EQ(r.notes.at("staged"), row.staged);
        EXPECT_EQ(r.notes.at("1.exit"), "10") << r.Describe();
        EXPECT_TRUE(r.Logged(row.logged)) << r.Describe();
        EXPECT_EQ(r.notes.at("after"), "");
        EXPECT_EQ(r.notes.at("volume"), "lost+found upd@te upd@te.fresh");
        // Nothing of the killed run's patch is lost: it holds what it held before it ran, and
        // the copies of the flash it repaired from.
        std::string patchAfter = r.notes.at("patch_after");
        if (const size_t at = patchAfter.find("b@ckup "); at != std::string::npos) {
            patchAfter.erase(at, 7);
        }
        EXPECT_EQ(patchAfter, r.notes.at("patch")) << r.Describe();
        EXPECT_EQ(r.notes.at("left"), "gone");
        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

}  // namespace

// ---- The system partition as the installation environment reaches it ----------------------

namespace {

// Whatever stands mounted at dir, unmounted.
void UnmountAll(const char *dir) {
    while (MountedAt(dir)) {
        if (::umount2(dir, MNT_DETACH) != 0) break;
    }
}

// A run in the installation environment killed inside zImage's write, its patch directory
// (with its copies) deleted. Then, whatever /tmpRoot shows (nothing, the system partition's
// root, a directory of it bound there, a tmpfs over it, another device), a patch fetched
// afresh finds the killed run's record on the system partition, which the run mounts at a
// place of its own: it ends with 20, names zImage as neither its old nor its new image, and
// names the record by its path on the system partition and its device. Nothing of the run's
// own mount stays.
TEST(FlashKillReboot, TheInstallationEnvironmentFindsTheRecordWhateverTmpRootShows) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    Fixture fx;
    vexo::test::Appliance appliance;
    std::string error;
    ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, false, &error)) << error;
    const std::vector<std::pair<std::string, std::function<bool()>>> shows = {
        {"nothing", [] { return true; }},
        {"the system partition's root",
         [] { return ::mount("/dev/md0", "/tmpRoot", "ext4", 0, nullptr) == 0; }},
        {"a directory of the system partition bound there",
         [] {
             ::mkdir("/mnt/sys", 0755);
             const bool bound = ::mount("/dev/md0", "/mnt/sys", "ext4", 0, nullptr) == 0 &&
                                (::mkdir("/mnt/sys/sub", 0755) == 0 || errno == EEXIST) &&
                                ::mount("/mnt/sys/sub", "/tmpRoot", nullptr, MS_BIND, nullptr) == 0;
             ::umount2("/mnt/sys", MNT_DETACH);
             return bound;
         }},
        {"a tmpfs over the system partition",
         [] {
             return ::mount("/dev/md0", "/tmpRoot", "ext4", 0, nullptr) == 0 &&
                    ::mount("tmpfs", "/tmpRoot", "tmpfs", 0, "size=1m") == 0;
         }},
        {"another device", [] { return ::mount("/dev/md2", "/tmpRoot", "ext4", 0, nullptr) == 0; }},
    };
    const std::string program = appliance.Program();
    const std::string name = program.substr(std::strlen(kPatchDir));
    const Result r = Sandbox(fx).Run([program, name, shows] {
        Reboot(false);
        vexo::test::WriteFile(kProgressFile, "");
        if (std::system(("cp -a '" + std::string(kPatchDir) + "' " + kPristine).c_str()) != 0) {
            Sandbox::Note("fetched", "no");
        }
        std::ofstream(kControl) << "kill mtd1 write 1 KILL block=20\n";
        Notes("killed.", vexo::test::RunUpdater(program, {}));
        std::ofstream(kControl) << "clear\n";
        (void)!std::system(("rm -rf '" + std::string(kPatchDir) + "'").c_str());
        ::mkdir("/tmpRoot", 0755);
        for (size_t i = 0; i < shows.size(); ++i) {
            const std::string prefix = std::to_string(i) + ".";
            FetchAgain(kFresh, true);
            if (!shows[i].second()) Sandbox::Note(prefix + "shown", "no");
            Notes(prefix, vexo::test::RunUpdater(kFresh + name, {}));
            std::ifstream mounts("/proc/mounts");
            std::stringstream all;
            all << mounts.rdbuf();
            Sandbox::Note(prefix + "private",
                          all.str().find("/run/vexoflash.") == std::string::npos ? "gone" : "left");
            UnmountAll("/tmpRoot");
        }
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ASSERT_EQ(r.notes.count("fetched"), 0u) << r.Describe();
    EXPECT_EQ(r.notes.at("killed.exit"), "-1") << r.Describe();
    for (size_t i = 0; i < shows.size(); ++i) {
        SCOPED_TRACE(shows[i].first);
        const std::string prefix = std::to_string(i) + ".";
        ASSERT_EQ(r.notes.count(prefix + "shown"), 0u);
        EXPECT_EQ(r.notes.at(prefix + "exit"), "20") << r.Describe();
        EXPECT_EQ(r.notes.at(prefix + "last"), "P:-20");
        EXPECT_EQ(r.notes.at(prefix + "private"), "gone");
    }
    size_t neither = 0, wayOut = 0;
    for (const auto &l : r.log) {
        neither += l.text.find("the flash partition [zImage] is neither its old nor its new "
                               "image; its copy was /volume1/upd@te/b@ckup/mtd_zImage") !=
                   std::string::npos;
        wayOut += l.text.find("or remove /.vexo/flash/record on the system partition /dev/md0 "
                              "once the flash is known to be sound") != std::string::npos;
    }
    EXPECT_EQ(neither, shows.size()) << r.Describe();
    EXPECT_EQ(wayOut, shows.size()) << r.Describe();
}

}  // namespace

// ---- A torn FIS directory ------------------------------------------------------------------
//
// On NOR flash the driver rewrites the directory's erase block for each entry it changes:
// erase, then program. A run cut inside that rewrite, at each entry update of the sample
// patch (RedBoot's, zImage's, rd.gz's), leaves the block erased, programmed in part (the
// entries past the cut lost, the one it fell in cut) or erased in part. The next run, from
// the installation environment, can find no entry by name there: it writes the directory
// back whole from its copy, reads it back, puts every partition back and writes the patch.
// The flash then holds one whole set: byte for byte, window for window, the flash of one
// clean run.

namespace {

using vexo::test::CutAt;
using vexo::test::CutOutcome;

constexpr uint32_t kFisEntryRequest = 0x401C4D17;
constexpr char kDirectoryBack[] = "the FIS directory on /dev/mtd5 holds neither its old nor its "
                                  "new entries: it is written back whole from "
                                  "/volume1/upd@te/b@ckup/mtd_FIS Directory";

// Inside: the number of entries the directory reads as, or -1 when it cannot be read.
std::string EntriesNow() {
    int end = 0;
    return std::to_string(VEXOMTDGetPartitionInfo(SZ_FIS_DIRECTORY_DEV, nullptr, 0, &end));
}

// The flash one clean run of the sample patch leaves on m (started), from the installation
// environment.
bool CleanFlash(Machine &m, FlashSnapshot *clean, std::string *error) {
    Fixture fx;
    vexo::test::Appliance appliance;
    if (!BuildFlashAppliance(m, fx, appliance, false, error)) return false;
    const std::string program = appliance.Program();
    const Result r = Sandbox(fx).Run([program] { return vexo::test::RunUpdater(program, {}).exit_code; });
    if (r.exit_code() != 0) {
        *error = "the clean run failed: " + r.Describe();
        return false;
    }
    *clean = Snap(m.sim);
    return true;
}

// The flash as the simulator holds it, rules cleared, is the clean run's, byte for byte,
// window for window and record for record, and no write needed a bit to rise.
void ExpectCleanFlash(Machine &m, const FlashSnapshot &clean) {
    m.sim.Control("clear");
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == clean) << Diff(clean, after);
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    EXPECT_TRUE(st.violations.empty());
}

struct TornRow {
    int entry;          // the entry update the cut falls in: 1 RedBoot, 2 zImage, 3 rd.gz
    const char *reads;  // what the directory reads as then: its number of entries
};

// A run killed inside the rewrite of the directory's block for each entry update (tear: how
// far the simulator's rewrite got), then the next run: the whole new set. The cross build's
// runs are emulated (the armv7 system tier): there only the half-programmed block, at the
// entry update sampled (sampled 0: none of this tear's).
void TornThenRunAgain(const char *tear, const std::vector<TornRow> &rows, int sampled) {
    constexpr bool kCrossBuilt = sizeof(VEXO_EMULATOR) > 1;
    if (kCrossBuilt && sampled == 0) {
        GTEST_SKIP() << "the armv7 system tier samples the half-programmed block; x86_64 and "
                        "the sanitizers run every tear";
    }
    VEXO_REQUIRE_APPLIANCE();
    FlashSnapshot clean;
    std::string error;
    Machine reference;
    VEXO_REQUIRE_FLASH(reference.Start());
    ASSERT_TRUE(CleanFlash(reference, &clean, &error)) << error;
    for (const TornRow &row : rows) {
        if (kCrossBuilt && row.entry != sampled) continue;
        const std::string rule = "kill mtd5 0x401C4D17 " + std::to_string(row.entry) +
                                 " KILL tear=" + tear;
        SCOPED_TRACE(rule);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        Fixture fx;
        vexo::test::Appliance appliance;
        ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, false, &error)) << error;
        const std::string program = appliance.Program();
        const Result r = Sandbox(fx).Run([program, rule] {
            std::ofstream(kControl) << rule << "\n";
            Notes("killed.", vexo::test::RunUpdater(program, {}));
            Sandbox::Note("torn", EntriesNow());
            std::ofstream(kControl) << "clear\n";
            Notes("next.", vexo::test::RunUpdater(program, {}));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.notes.at("killed.exit"), "-1") << r.Describe();
        EXPECT_EQ(r.notes.at("torn"), row.reads);
        EXPECT_EQ(r.notes.at("next.exit"), "0") << r.Describe();
        EXPECT_EQ(r.notes.at("next.last"), "R:0");
        EXPECT_TRUE(r.Logged(kDirectoryBack)) << r.Describe();
        EXPECT_TRUE(r.Logged(kRestoredFromA)) << r.Describe();
        EXPECT_EQ(r.notes.at("next.backups"), "removed");
        ExpectCleanFlash(m, clean);
    }
}

// Nothing programmed after the erase: no entry at all.
TEST(FlashTornDirectory, ErasedAtEachEntryUpdate) {
    TornThenRunAgain("program:0", {{1, "0"}, {2, "0"}, {3, "0"}}, 0);
}
// Two and a half entries programmed: the third cut inside its unnamed bytes (for the rd.gz
// update, its new geometry already there), the last three lost.
TEST(FlashTornDirectory, HalfProgrammedAtEachEntryUpdate) {
    TornThenRunAgain("program:0x280", {{1, "3"}, {2, "3"}, {3, "3"}}, 2);
}
// The first entry and a half erased, the rest the old bytes: the directory ends at once.
TEST(FlashTornDirectory, HalfErasedAtEachEntryUpdate) {
    TornThenRunAgain("erase:0x180", {{1, "0"}, {2, "0"}, {3, "0"}}, 0);
}

// Without a sound copy of the directory partition a torn directory is never guessed at: with
// the copies gone the run compares the flash itself with the record and stops with 20 and the
// way out; with the directory's copy changed since it was recorded it stops with 20 before
// anything is written, and once the copy is whole again the next run puts the old flash back
// and writes the patch.
TEST(FlashTornDirectory, WithoutASoundCopyStaysATrue20) {
    VEXO_REQUIRE_APPLIANCE();
    const std::string copy = std::string(kPatchDir) + "/b@ckup/mtd_FIS Directory";
    for (const bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "the copies gone" : "the directory's copy changed");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        Fixture fx;
        vexo::test::Appliance appliance;
        std::string error;
        ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, false, &error)) << error;
        const std::string program = appliance.Program();
        const Result r = Sandbox(fx).Run([program, gone, copy] {
            std::ofstream(kControl) << "kill mtd5 0x401C4D17 2 KILL tear=program:0\n";
            Notes("killed.", vexo::test::RunUpdater(program, {}));
            std::ofstream(kControl) << "clear\n";
            Sandbox::Note("killed.flash", FlashSums());
            if (gone) {
                (void)!std::system(("rm -rf '" + std::string(kPatchDir) + "/b@ckup'").c_str());
            } else {
                Spoil(copy, false)();
            }
            Notes("refused.", vexo::test::RunUpdater(program, {}));
            Sandbox::Note("refused.flash", FlashSums());
            if (!gone) {
                PutBack(copy)();
                Notes("whole.", vexo::test::RunUpdater(program, {}));
            }
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.notes.at("killed.exit"), "-1") << r.Describe();
        EXPECT_EQ(r.notes.at("refused.exit"), "20") << r.Describe();
        EXPECT_EQ(r.notes.at("refused.last"), "P:-20");
        // Nothing written.
        EXPECT_EQ(r.notes.at("refused.flash"), r.notes.at("killed.flash"));
        size_t putBack = 0;
        for (const auto &l : r.log) putBack += l.text.find(kDirectoryBack) != std::string::npos;
        EXPECT_EQ(putBack, gone ? 0u : 1u) << r.Describe();
        if (gone) {
            EXPECT_FALSE(r.Logged("the old flash is restored")) << r.Describe();
            EXPECT_TRUE(r.Logged("the FIS directory holds no entry for [zImage]")) << r.Describe();
            EXPECT_TRUE(r.Logged("put the copies back where they were and run the update "
                                 "again, or remove /.vexo/flash/record"))
                << r.Describe();
        } else {
            EXPECT_EQ(r.notes.at("refused.backups"), "kept");
            EXPECT_TRUE(r.Logged("the backup of [FIS Directory] is not whole: the backups are "
                                 "kept"))
                << r.Describe();
            EXPECT_EQ(r.notes.at("whole.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("whole.last"), "R:0");
            m.sim.Control("clear");
            EXPECT_EQ(PatchOnFlash(m.sim), "");
        }
    }
}

// The kit's power-cut model cuts a run at its second FIS-entry request, inside the
// directory's rewrite: the disks as they stood, the flash with the torn block. The next boot
// is the installation environment's, and its run ends with the whole new set.
TEST(FlashTornDirectory, APowerCutInsideTheRewrite) {
    VEXO_REQUIRE_APPLIANCE();
    FlashSnapshot clean;
    std::string error;
    Machine reference;
    VEXO_REQUIRE_FLASH(reference.Start());
    ASSERT_TRUE(CleanFlash(reference, &clean, &error)) << error;
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    Fixture fx;
    vexo::test::Appliance appliance;
    ASSERT_TRUE(BuildFlashAppliance(m, fx, appliance, false, &error)) << error;
    const vexo::test::Appliance *kit = &appliance;
    const Result r = Sandbox(fx).Run([kit] {
        // The patch was fetched a while before: it is on its disk.
        const vexo::UniqueFd dir(::open(kPatchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::syncfs(dir.get()) != 0) return 1;
        const CutAt at{.calls = vexo::test::IoctlCalls(),
                       .path = SZ_FIS_DIRECTORY_DEV,
                       .nth = 2,
                       .request = kFisEntryRequest,
                       .tear = "program:0x280",
                       .flash_control = kControl};
        const CutOutcome cut = vexo::test::RunUntilCut(kit->Devices(), kit->Program(), {}, at);
        if (!cut.unavailable.empty()) {
            Sandbox::Note("unavailable", cut.unavailable);
            return 0;
        }
        Sandbox::Note("cut", cut.cut ? cut.call : "no, the run ended with " +
                                                      std::to_string(cut.exit_code));
        std::string booted;
        if (!cut.error.empty() || !vexo::test::BootCopies(kit->Devices(), &booted)) {
            Sandbox::Note("boot", cut.error + booted);
            return 0;
        }
        Sandbox::Note("torn", EntriesNow());
        Notes("next.", vexo::test::RunUpdater(kit->Program(), {}));
        return 0;
    });
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    if (r.notes.count("unavailable") != 0) GTEST_SKIP() << r.notes.at("unavailable");
    ASSERT_EQ(r.notes.count("boot"), 0u) << r.Describe();
    ASSERT_EQ(r.notes.at("cut"), "ioctl FISENTRY /dev/mtd5") << r.Describe();
    EXPECT_EQ(r.notes.at("torn"), "3");
    EXPECT_EQ(r.notes.at("next.exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("next.last"), "R:0");
    EXPECT_TRUE(r.Logged(kDirectoryBack)) << r.Describe();
    ExpectCleanFlash(m, clean);
}

}  // namespace
