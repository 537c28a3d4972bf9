// A whole update run of the updater program killed at chosen points of the MTD flash write
// (the simulator signals the caller of the chosen erase, write or request), on the strict
// MTD machine. After a SIGKILL the next run restores the old flash from the backups the
// killed one left before it does its own work: run again without a fault it ends with the
// new images verified; run again with a fault that forces a rollback it leaves the flash
// byte for byte, window for window and record for record as it was before the killed run.
// A SIGTERM at the same points is held: the run ends by itself, failed and undone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_appliance.hpp"

namespace {

using namespace updt::test;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr char kControl[] = "/vexo-test/flash-control";
constexpr uint32_t kFlashBase = 0xFF800000;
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
        {"after the backups, at the first partition-size request",
         {"kill mtd0 0x40084D16 1 SIG"}},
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
    vexo::flashsim::State st;
    if (!sim.ReadState(&st)) return "no state";
    const std::vector<uint8_t> image = sim.Image();
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}};
    const auto files = vexo::test::SampleFlashImages();
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &content = files[i].second;
        const auto *r = st.Record(parts[i].first);
        const auto *w = st.Window("mtd" + std::to_string(i));
        if (r == nullptr || w == nullptr || r->data_length != content.size() ||
            w->offset != r->flash_base - kFlashBase || w->size != r->size ||
            std::string(image.begin() + w->offset, image.begin() + w->offset + content.size()) !=
                content) {
            out += parts[i].first + " is not the patch's; ";
        }
    }
    return out;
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

// What a run finds in b@ckup decides whether it may start: copies without a record never
// completed before any erase and are discarded; a record that cannot be read might be the
// only copy of the old flash, so the run ends (20) with the flash and the backups untouched.
TEST(FlashKill, BackupsWithoutARecordGoAndAnUnreadableRecordStopsTheRun) {
    VEXO_REQUIRE_APPLIANCE();
    struct Case {
        const char *what;
        const char *state;  // nullptr: no record
        const char *exit;
        const char *backups;
    } cases[] = {
        {"copies without a record", nullptr, "0", "removed"},
        {"a record that does not parse", "stage=writing\nrecord=garbage\n", "20", "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const std::string dir = std::string(kPatchDir) + "/b@ckup";
        const char *state = c.state;
        const Result r = Runs(m, {}, "none", [dir, state] {
            ::mkdir(dir.c_str(), 0755);
            std::ofstream(dir + "/mtd_zImage") << "half a copy";
            if (state != nullptr) std::ofstream(dir + "/state") << state;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.notes.at("first.exit"), c.exit) << r.Describe();
        EXPECT_EQ(r.notes.at("first.backups"), c.backups);
        m.sim.Control("clear");
        if (c.state != nullptr) {
            EXPECT_TRUE(r.Logged("cannot be read: the backups are kept")) << r.Describe();
            const FlashSnapshot after = Snap(m.sim);
            EXPECT_TRUE(after == before) << Diff(before, after);
        } else {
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
        EXPECT_TRUE(r.Logged("is not a directory of root's own: refused")) << r.Describe();
        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

// The settled record is written before the success record. When it cannot be written (the
// volume full at that moment) the record is removed instead, and the run succeeds; when it
// can be neither written nor removed (a read-only volume) the run is undone and fails: it
// never reports success while the record says writing.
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
        const std::string dir = std::string(kPatchDir) + "/b@ckup";
        // At the last record before the outcome, b@ckup moves onto a small filesystem of
        // its own, which then has no room left or cannot be written at all.
        auto onRecord = [dir, readOnly](const std::string &record) {
            if (record == "C:100") {
                Sandbox::Note("moved",
                              MoveOntoAFilesystemThatCannotBeWritten(dir, readOnly) ? "yes" : "no");
            }
        };
        const Result r = Runs(
            m, {}, "none", nullptr, false, [dir] { Sandbox::Note("state", RecordStage(dir)); },
            onRecord);
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        ASSERT_EQ(r.notes.at("moved"), "yes") << r.Describe();
        m.sim.Control("clear");
        if (readOnly) {
            EXPECT_EQ(r.notes.at("first.exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("first.last"), "C:-20");
            EXPECT_FALSE(r.Logged("Congratulations"));
            EXPECT_TRUE(r.Logged("fail to remove the backup state")) << r.Describe();
            // Undone, and the record says so to the next run as well.
            EXPECT_EQ(r.notes.at("state"), "stage=writing");
            const FlashSnapshot after = Snap(m.sim);
            EXPECT_TRUE(after == before) << Diff(before, after);
        } else {
            EXPECT_EQ(r.notes.at("first.exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("first.last"), "R:0");
            EXPECT_TRUE(r.Logged("is removed instead")) << r.Describe();
            EXPECT_EQ(r.notes.at("state"), "gone");
            EXPECT_EQ(PatchOnFlash(m.sim), "");
        }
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
