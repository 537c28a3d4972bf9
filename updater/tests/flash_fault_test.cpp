// Rollback proven by fault injection on the MTD machine: one fault per row, injected through
// the flash simulator's control file or the appliance's fixture, then a whole run of the
// updater program on a patch that carries flash images. A row that the run undoes must
// leave the flash byte for byte, window for window and record for record as it was, with
// nothing staged; a row that the run does not undo says what it leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <cerrno>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_appliance.hpp"

namespace {

using namespace updt::test;
using vexo::test::Result;
using vexo::test::Sandbox;

// How a row ends.
enum class End {
    Identical,  // flash, windows and FIS records as before the run
    Updated,    // the patch's images are on the flash (the fault was absorbed)
    Leaves,     // not undone: the row's text says what stays
};

struct FaultRow {
    const char *what;
    std::vector<std::string> control;  // simulator commands before the run
    int result;
    char letter;
    End end;
    const char *leaves = "";  // End::Leaves: what the run leaves
    int syscall405 = 0;
    int group = 0;
    bool fullVolume = false;  // the data volume that holds the patch has 3 MiB left
    bool readBack = false;    // the read-back after the write fails, three attempts in a row
};

// The patch of every row: a boot loader that differs from the flash, a kernel image that
// needs two more erase blocks than its partition has (so zImage grows and rd.gz moves) and
// a new ramdisk: the run touches mtd0, mtd1, mtd2 and the directory on mtd5.
PatchFiles FaultPatch() {
    PatchFiles files;
    for (const auto &[name, content] : vexo::test::SampleFlashImages()) files[name] = content;
    return files;
}

std::vector<FaultRow> Rows() {
    std::vector<FaultRow> rows;
    for (const char *dev : {"mtd0", "mtd1", "mtd2"}) {
        const std::string d = dev;
        rows.push_back({"every erase of three attempts fails",
                        {"fail " + d + " erase 1 EIO 3"}, 20, 'P', End::Identical});
        rows.push_back({"every write of three attempts fails", {"fail " + d + " write 1 EIO 3"},
                        20, 'P', End::Identical});
        rows.push_back({"unlock refused three times", {"fail " + d + " 0x40084D06 1 EIO 3"}, 20,
                        'P', End::Identical});
        // The write's request: the plan's, which puts the window in step, comes first.
        rows.push_back({"partition-size request refused", {"fail " + d + " 0x40084D16 2 EIO"},
                        20, 'P', End::Identical});
        rows.push_back({"the first erase fails, the next attempt succeeds",
                        {"fail " + d + " erase 1 EIO"}, 0, 'P', End::Updated});
        rows.push_back({"the read-back fails in all three attempts", {"readback " + d}, 20,
                        'P', End::Identical, "", 0, 0, false, true});
    }
    // Faults inside one operation: the blocks before the failing one are done, as on NOR.
    rows.push_back({"the zImage erase stops at its sixth block, three times",
                    {"fail mtd1 erase 1 EIO 3 block=5"}, 20, 'P', End::Identical});
    rows.push_back({"the rd.gz write stops at its third block, three times",
                    {"fail mtd2 write 1 EIO 3 block=2"}, 20, 'P', End::Identical});
    rows.push_back({"the backup cannot read zImage", {"fail mtd1 read 1 EIO"}, 15, 'P',
                    End::Identical});
    rows.push_back({"the backup cannot read rd.gz", {"fail mtd2 read 1 EIO"}, 15, 'P',
                    End::Identical});
    rows.push_back({"the read-back of the grown zImage never matches",
                    {"corrupt mtd1 0x300000 16 3"}, 20, 'P', End::Identical});
    // The directory's entries change one partition at a time: RedBoot, zImage, rd.gz.
    for (const char *nth : {"1", "2", "3"}) {
        rows.push_back({"FIS-entry request refused",
                        {std::string("fail mtd5 0x401C4D17 ") + nth + " EIO"}, 20, 'P',
                        End::Identical});
    }
    // The driver fails inside its rewrite of the directory's block: erased, programmed in
    // part, erased in part. The rollback finds no entry by name there: the directory goes
    // back whole from its copy first.
    rows.push_back({"FIS-entry request fails with the directory's block erased",
                    {"fail mtd5 0x401C4D17 1 EIO tear=program:0"}, 20, 'P', End::Identical});
    rows.push_back({"FIS-entry request fails with the directory's block half programmed",
                    {"fail mtd5 0x401C4D17 2 EIO tear=program:0x280"}, 20, 'P',
                    End::Identical});
    rows.push_back({"FIS-entry request fails with the directory's block half erased",
                    {"fail mtd5 0x401C4D17 3 EIO tear=erase:0x180"}, 20, 'P', End::Identical});
    rows.push_back({"the FIS directory cannot be read", {"fail mtd5 read 1 EIO"}, 18, 'P',
                    End::Identical});
    rows.push_back({"the directory device's geometry is refused",
                    {"fail mtd5 0x80204D01 1 EIO"}, 19, 'P', End::Identical});
    rows.push_back({"the kernel refuses the MTD driver buffer", {}, 23, 'A', End::Identical, "",
                    EPERM});
    rows.push_back({"the backup volume is full", {}, 15, 'P', End::Identical, "", 0, 0, true});
    // An erase that never succeeds never lets a write start: the flash keeps its content
    // although the rollback cannot erase zImage either.
    rows.push_back({"every erase of zImage fails, the rollback's too",
                    {"fail mtd1 erase 1 EIO 0"}, 20, 'P', End::Identical});
    rows.push_back({"every write to zImage fails, the rollback's too",
                    {"fail mtd1 write 1 EIO 0"}, 20, 'P', End::Leaves,
                    "zImage erased (its backup stays in b@ckup); the boot loader, rd.gz and "
                    "every FIS record restored"});
    rows.push_back({"a group update (no backup) whose zImage write fails",
                    {"fail mtd1 write 1 EIO 3"}, 20, 'P', End::Leaves,
                    "the new boot loader, zImage grown into rd.gz's first blocks and erased, "
                    "rd.gz's old content: no backup, no rollback",
                    0, 1});
    return rows;
}

// The whole run, from the patch directory as the interface starts it. Notes: the last
// progress record, whether the partition backups are still there and anything staged.
int RunFromPatch(const std::string &program, int group) {
    std::vector<std::string> args;
    if (group) args.push_back("-g");
    const vexo::test::UpdaterRun run = vexo::test::RunUpdater(program, args);
    Sandbox::Note("last", vexo::test::ReadProgress());
    struct stat st {};
    Sandbox::Note("backups", ::stat((std::string(kPatchDir) + "/b@ckup").c_str(), &st) == 0
                                 ? "kept" : "removed");
    Sandbox::Note("staged", ::stat("/volume1/VexoUpgrade.tar", &st) == 0 ||
                                    ::stat("/volume1/VexoUpgrade.tar.gz", &st) == 0
                                ? "yes" : "no");
    return run.exit_code;
}

// The device a row's fault is injected on ("mtd1"), or "fixture".
std::string DeviceOf(const FaultRow &row) {
    if (row.control.empty()) return "fixture";
    const std::string &c = row.control[0];
    const size_t from = c.find(' ') + 1;
    return c.substr(from, c.find(' ', from) - from);
}

// One whole run of the updater program on the machine's flash with the row's fixture and
// the simulator commands.
Result RunOnce(Machine &m, const FaultRow &row, const std::vector<std::string> &control) {
    Fixture fx;
    vexo::test::Appliance appliance;
    vexo::test::ApplianceSpec spec;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    for (const auto &[name, content] : FaultPatch()) patch.files.push_back({name, content});
    Result failed;
    if (!appliance.Build(fx, spec, patch, &failed.error)) return failed;
    vexo::test::BindFlash(fx, m.sim);
    if (row.fullVolume) {
        fx.prepare = [laid = fx.prepare] {
            laid();
            struct statvfs vfs {};
            if (::statvfs("/volume1", &vfs) != 0) throw std::runtime_error("statvfs");
            const off_t room = static_cast<off_t>(vfs.f_bavail) * vfs.f_frsize - (3 << 20);
            const int fd = ::open("/volume1/filler", O_WRONLY | O_CREAT, 0600);
            if (fd < 0 || room <= 0 || ::posix_fallocate(fd, 0, room) != 0) {
                throw std::runtime_error("cannot fill /volume1");
            }
            ::close(fd);
        };
    }
    fx.syscall405 = row.syscall405;
    for (const std::string &c : control) {
        if (m.sim.Control(c) != 0) {
            failed.error = "the simulator refused " + c;
            return failed;
        }
    }
    const std::string program = appliance.Program();
    const int group = row.group;
    return Sandbox(fx).Run([program, group] { return RunFromPatch(program, group); });
}

// Every row whose fault lies on device, each on a fresh simulator and appliance.
void RunRows(const std::string &device) {
    VEXO_REQUIRE_APPLIANCE();
    for (const FaultRow &row : Rows()) {
        if (DeviceOf(row) != device) continue;
        SCOPED_TRACE(std::string(row.what) + " / " +
                     (row.control.empty() ? std::string("fixture") : row.control[0]));
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);

        std::vector<std::string> control = row.control;
        if (row.readBack) {
            // The read that follows the partition's first write is the read-back: a run
            // without faults shows which read of the device that is.
            Machine dry;
            VEXO_REQUIRE_FLASH(dry.Start());
            const Result d = RunOnce(dry, {}, {});
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(d);
            ASSERT_EQ(d.exit_code(), 0) << d.Describe();
            int reads = 0;
            for (const auto &e : dry.sim.Journal(device)) {
                if (e.op == "write") break;
                reads += e.op == "read" ? 1 : 0;
            }
            control = {"fail " + device + " read " + std::to_string(reads + 1) + " EIO 3"};
        }
        const Result r = RunOnce(m, row, control);
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.exit_code(), row.result) << r.Describe();
        const std::string last =
            row.result == 0 ? "R:0" : std::string(1, row.letter) + ":-" + std::to_string(row.result);
        EXPECT_EQ(r.notes.at("last"), last);
        if (row.result != 0) {
            EXPECT_EQ(r.notes.at("staged"), "no");
        }

        m.sim.Control("clear");
        const FlashSnapshot after = Snap(m.sim);
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        switch (row.end) {
        case End::Identical:
            EXPECT_TRUE(after == before) << Diff(before, after);
            break;
        case End::Updated:
            EXPECT_TRUE(std::string(after.image.begin() + 0x40000,
                                    after.image.begin() + 0x40000 + 0x310001) ==
                        FaultPatch().at("zImage"))
                << r.Describe();
            EXPECT_EQ(st.Record("zImage")->data_length, 0x310001u);
            break;
        case End::Leaves:
            EXPECT_FALSE(after == before) << row.leaves;
            if (row.group == 0) {
                // What could be restored was: the boot loader's bytes are the old ones.
                EXPECT_TRUE(std::equal(before.image.begin(), before.image.begin() + 0x40000,
                                       after.image.begin()));
                EXPECT_EQ(after.records, before.records);
            }
            break;
        }
        EXPECT_TRUE(st.violations.empty());
        // A rollback that could not finish keeps the partition backups, the only copy of the
        // old flash; every other run that got as far as the backup removes them.
        const bool rollbackFails =
            row.group == 0 && row.result == 20 &&
            (row.end == End::Leaves || row.control[0].ends_with(" 0"));
        if (row.result == 0 || row.result == 20) {
            EXPECT_EQ(r.notes.at("backups"), rollbackFails ? "kept" : "removed");
        }
        EXPECT_EQ(r.Logged("UPDTRollBack() fail"), rollbackFails);
    }
}

// One test per device the faults are injected on, so that they run side by side.
TEST(FlashFaults, OnTheBootLoaderPartition) { RunRows("mtd0"); }
TEST(FlashFaults, OnTheKernelImagePartition) { RunRows("mtd1"); }
TEST(FlashFaults, OnTheRamdiskPartition) { RunRows("mtd2"); }
TEST(FlashFaults, OnTheFisDirectory) { RunRows("mtd5"); }
TEST(FlashFaults, OfTheKernelAndTheVolume) { RunRows("fixture"); }

}  // namespace
