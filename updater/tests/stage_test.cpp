// Whole update runs in the sandbox that meet what an earlier run left behind on the volume and
// the system partition: a run killed between the archive's move and its checksum line, root's
// own leftovers at the staged names, a recovery copy that fits only in the old one's place,
// and the staged files on the volume's disk by the time the run reports success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexo_appliance.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexo_owners.hpp"
#include "vexodev.h"

namespace {

namespace fs = std::filesystem;
using vexo::test::Appliance;
using vexo::test::ApplianceSpec;
using vexo::test::Fixture;
using vexo::test::Names;
using vexo::test::PatchSpec;
using vexo::test::Result;
using vexo::test::RunUpdater;
using vexo::test::Sandbox;
using vexo::test::SetKey;

constexpr char kMoved[] =
    "VexoUpgrade.tar.gz VexoUpgradeIndexdb.txz VexoUpgradePackages checksum.vexo lost+found "
    "upd@te";
constexpr char kStagedArchive[] = "/volume1/VexoUpgrade.tar.gz";

// Inside: every name under dir with a hash of each file's content.
std::string Content(const std::string &dir) { return vexo::test::TreeContent(dir); }

// Too little room on the volume to decompress: the archive is moved.
void MoveSizes(PatchSpec &p) { SetKey(p.version, "packageextractsize", "60000"); }

void NoteVolume(const char *prefix) {
    Sandbox::Note(std::string(prefix) + "volume", Names("/volume1"));
    Sandbox::Note(std::string(prefix) + "verify",
                  std::to_string(VEXOChecksumFileVerify("/volume1", 0)));
}

// ---- A run killed between the archive's move and its checksum line ----------------------

// An earlier run's finished staging on the volume: a decompressed archive and its line.
void EarlierStaging() {
    vexo::test::WriteFile("/volume1/VexoUpgrade.tar", std::string(8192, 'e'));
    vexo::test::WriteFile("/volume1/checksum.vexo",
                          vexo::test::ChecksumLine("/volume1", "VexoUpgrade.tar"));
}

// Killed while it prepares its staging, after the archive's move into the prepared directory
// and before its checksum line: the earlier staging, which waits for its reboot, stays whole
// and still verifies. The next run of the same patch puts the archive back into the patch and
// stages it again, verified, in the earlier staging's place; where it then cannot stage (a
// mount point at the checksum line's name), it ends with 26 and the archive back in the patch,
// whole.
TEST(Staging, ARunKilledBeforeTheChecksumLineIsStagedAgain) {
    VEXO_REQUIRE_APPLIANCE();
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "the second run cannot stage" : "the second run stages");
        PatchSpec patch;
        MoveSizes(patch);
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.prepare = [] {
            // The run dies with the archive moved onto the volume and no line for it.
            vexo::test::CksumFailsOnceAtTheMovedArchive("kill -9 $PPID");
            EarlierStaging();
        };
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            const std::string patchBefore = Content(vexo::test::kPatchDir);
            Sandbox::Note("first", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("killed", fs::exists("/vexo-cksum-once") ? "yes" : "no");
            NoteVolume("first_");
            Sandbox::Note("first_patch", Names(vexo::test::kPatchDir));
            // Whether the archive (on the volume, or back in the patch) is the patch's, whole.
            const auto archiveSame = [&](const std::string &path) {
                const std::string hash =
                    std::to_string(std::hash<std::string>{}(vexo::test::ReadFile(path)));
                return patchBefore.find("hda1.tgz " + hash + "\n") != std::string::npos ? "yes"
                                                                                         : "no";
            };
            if (blocked) {
                ::unlink("/volume1/checksum.vexo");
                fs::create_directories("/volume1/checksum.vexo");
                if (::mount("leftover", "/volume1/checksum.vexo", "tmpfs", 0, "size=64k") != 0) {
                    return 1;
                }
            }
            Sandbox::Note("second", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("progress", vexo::test::ReadProgress());
            Sandbox::Note("archive_same",
                          archiveSame(blocked ? std::string(vexo::test::kPatchDir) + "/hda1.tgz"
                                              : kStagedArchive));
            Sandbox::Note("patch_whole",
                          Content(vexo::test::kPatchDir) == patchBefore ? "yes" : "no");
            if (blocked) ::umount("/volume1/checksum.vexo");
            NoteVolume("second_");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        auto notes = r.notes;
        ASSERT_EQ(notes["killed"], "yes") << r.Describe();
        EXPECT_EQ(notes["first"], "-1");
        // The kill's window: the archive moved where the next boot does not look, the earlier
        // staging whole beside it.
        EXPECT_EQ(notes["first_volume"], ".VexoUpgrade.new VexoUpgrade.tar checksum.vexo lost+found upd@te");
        EXPECT_EQ(notes["first_verify"], "0");
        EXPECT_EQ(notes["first_patch"].find("hda1.tgz"), std::string::npos);
        EXPECT_TRUE(r.Logged("/volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz is moved back to "
                             "/volume1/upd@te/hda1.tgz",
                             LOG_ERR))
            << r.Describe();
        EXPECT_EQ(notes["archive_same"], "yes");
        if (blocked) {
            EXPECT_EQ(notes["second"], "26") << r.Describe();
            EXPECT_EQ(notes["progress"], "C:-26");
            EXPECT_EQ(notes["patch_whole"], "yes");
            EXPECT_EQ(notes["second_volume"], "VexoUpgrade.tar checksum.vexo lost+found upd@te");
        } else {
            EXPECT_EQ(notes["second"], "0") << r.Describe();
            EXPECT_EQ(notes["progress"], "R:0");
            EXPECT_EQ(notes["second_volume"], kMoved);
            EXPECT_EQ(notes["second_verify"], "0");
        }
    }
}

// Killed after the move into the prepared directory, and the moved archive then lost there,
// while another patch's staging may have been staged: the patch's checksum file names an
// archive that is neither in the patch nor on the volume. The next run of it ends with 26, never with success over a
// staging that is not its own or over none at all.
TEST(Staging, APatchWhoseArchiveWasLostNeverSucceeds) {
    VEXO_REQUIRE_APPLIANCE();
    for (const bool otherStaged : {false, true}) {
        SCOPED_TRACE(otherStaged ? "another patch's staging verifies" : "nothing staged");
        PatchSpec patch;
        MoveSizes(patch);
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.prepare = [] { vexo::test::CksumFailsOnceAtTheMovedArchive("kill -9 $PPID"); };
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            Sandbox::Note("first", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("first_volume", Names("/volume1"));
            if (::unlink("/volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz") != 0) return 1;
            if (otherStaged) EarlierStaging();
            Sandbox::Note("second", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("progress", vexo::test::ReadProgress());
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        ASSERT_EQ(r.notes.at("first_volume"), ".VexoUpgrade.new lost+found upd@te") << r.Describe();
        EXPECT_EQ(r.notes.at("second"), "26") << r.Describe();
        EXPECT_EQ(r.notes.at("progress"), "C:-26");
        EXPECT_TRUE(r.Logged("/volume1/upd@te/hda1.tgz of the patch is missing, and the volume "
                             "holds no staging of it",
                             LOG_ERR))
            << r.Describe();
    }
}

// One run over what an earlier one, or something meanwhile, left at the staged names.
struct Leftover {
    const char *what;
    bool archive;                   // the patch carries hda1.tgz (moved: no room to decompress)
    std::function<void()> prepare;  // inside, after the patch is written
    int exit;
    const char *volume;        // the names on /volume1 after the run
    const char *patchArchive;  // whether the patch's hda1.tgz is there after the run
    const char *logged;
};

TEST(Staging, OneRunOverLeftovers) {
    VEXO_REQUIRE_APPLIANCE();
    const Leftover cases[] = {
        // A staged archive that no line vouches for and that is not the patch's own is
        // cleared: the next boot is not left an archive it would refuse.
        {"an archive no line vouches for", false,
         [] { vexo::test::WriteFile(kStagedArchive, "half an archive"); }, 0,
         "VexoUpgradeIndexdb.txz VexoUpgradePackages lost+found upd@te", "absent",
         "/volume1/VexoUpgrade.tar.gz is what an earlier staging left, and no line vouches for "
         "it: cleared"},
        // A failed run moves back only what the staging puts at a prepared name: a directory
        // that took the archive's name meanwhile never comes into the patch as its hda1.tgz.
        {"a directory in the moved archive's place", true,
         [] {
             vexo::test::CksumFailsOnceAtTheMovedArchive(
                 "mv /volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz /volume1/aside && "
                 "mkdir -p /volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz/hda1.tgz");
         },
         26, "aside lost+found upd@te", "absent",
         "/volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz is not what this run prepared there: not "
         "moved back to /volume1/upd@te/hda1.tgz"},
        // Only the patch's own archive is staged: a part under the patch's name never takes
        // the place of the whole one an earlier run staged, and alone is never staged.
        {"a part in the patch, the whole archive staged", true,
         [] {
             fs::copy_file(std::string(vexo::test::kPatchDir) + "/hda1.tgz", kStagedArchive);
             fs::copy_file(kStagedArchive, "/whole.tgz");
             fs::resize_file(std::string(vexo::test::kPatchDir) + "/hda1.tgz", 1000);
         },
         0, kMoved, "absent",
         "/volume1/upd@te/hda1.tgz does not match the patch's checksum line, "
         "/volume1/VexoUpgrade.tar.gz does: the staged one is kept"},
        {"a part in the patch alone", true,
         [] { fs::resize_file(std::string(vexo::test::kPatchDir) + "/hda1.tgz", 1000); }, 26,
         "lost+found upd@te", "there",
         "/volume1/upd@te/hda1.tgz does not match the patch's checksum line: not staged"},
    };
    for (const Leftover &c : cases) {
        SCOPED_TRACE(c.what);
        PatchSpec patch;
        if (c.archive) {
            MoveSizes(patch);
        } else {
            patch.archive_bytes = 0;
        }
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.prepare = c.prepare;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("volume", Names("/volume1"));
            if (fs::exists("/whole.tgz")) {
                Sandbox::Note("staged_whole", vexo::test::ReadFile(kStagedArchive) ==
                                                      vexo::test::ReadFile("/whole.tgz")
                                                  ? "yes"
                                                  : "no");
            }
            Sandbox::Note("patch_archive",
                          fs::exists(std::string(vexo::test::kPatchDir) + "/hda1.tgz") ? "there"
                                                                                        : "absent");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), std::to_string(c.exit)) << r.Describe();
        EXPECT_EQ(r.notes.at("volume"), c.volume);
        EXPECT_EQ(r.notes.at("patch_archive"), c.patchArchive);
        if (r.notes.count("staged_whole") != 0) {
            EXPECT_EQ(r.notes.at("staged_whole"), "yes");
        }
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
    }
}

// ---- Moves between filesystems ------------------------------------------------------------

// Where the patch and the volume it stages on lie on two filesystems.
struct Layout {
    const char *what;
    const char *patchDir;
    const char *volume;  // the run's -v, or the default volume
};
constexpr Layout kLayouts[] = {
    {"a second volume with -v", vexo::test::kPatchDir, "/volume2"},
    {"a patch outside the volume", "/upd@te", "/volume1"},
};

// What stops a move: the first time the run asks cksum for a file called cksumName, the
// run is killed, or limited to files of limit bytes (0: half the archive) so that its next
// longer copy is cut off, failing that cksum or not; and a file size limit of half the archive
// on whole runs. exits: what each run ends with (-1 killed).
struct CrossMove {
    const char *what;
    bool decompress;        // -x
    const char *cksumName;  // nullptr: no action
    bool kill;              // else a file size limit
    uint64_t limit;
    bool cksumFails;
    std::vector<bool> halfLimit;  // per run: the run writes no file past half the archive
    const char *exits;
    const char *logged;  // nullptr: nothing asked of the log
};

// Every way a whole staged file can differ from what the patch held: a name that holds a
// part (at its staged or its prepared name), the archive whole in no place, a temporary name
// or a prepared directory left behind by a finished run.
struct Originals {
    std::string archive, tar, packages, indexdb;
};

std::string Faults(const Originals &o, const Layout &l, bool ended) {
    const std::string patch = l.patchDir, vol = l.volume;
    const std::string prepared = vol + "/.VexoUpgrade.new";
    std::string faults;
    const auto file = [](const std::string &path) {
        return fs::exists(path) ? std::optional(vexo::test::ReadFile(path)) : std::nullopt;
    };
    const auto tree = [](const std::string &path) {
        return fs::exists(path) ? std::optional(Content(path)) : std::nullopt;
    };
    const struct {
        std::string name;
        std::optional<std::string> now;
        const std::string &whole;
    } finals[] = {
        {patch + "/hda1.tgz", file(patch + "/hda1.tgz"), o.archive},
        {vol + "/VexoUpgrade.tar.gz", file(vol + "/VexoUpgrade.tar.gz"), o.archive},
        {patch + "/packages", tree(patch + "/packages"), o.packages},
        {vol + "/VexoUpgradePackages", tree(vol + "/VexoUpgradePackages"), o.packages},
        {patch + "/indexdb.txz", file(patch + "/indexdb.txz"), o.indexdb},
        {vol + "/VexoUpgradeIndexdb.txz", file(vol + "/VexoUpgradeIndexdb.txz"), o.indexdb},
        {prepared + "/VexoUpgrade.tar.gz", file(prepared + "/VexoUpgrade.tar.gz"), o.archive},
        {prepared + "/VexoUpgradePackages", tree(prepared + "/VexoUpgradePackages"), o.packages},
        {prepared + "/VexoUpgradeIndexdb.txz", file(prepared + "/VexoUpgradeIndexdb.txz"),
         o.indexdb},
    };
    for (const auto &f : finals) {
        if (f.now && *f.now != f.whole) faults += f.name + " holds a part; ";
    }
    if (finals[0].now != o.archive && finals[1].now != o.archive && finals[6].now != o.archive) {
        faults += "the whole archive is in no place; ";
    }
    if (ended) {
        for (const std::string &dir : {patch, vol}) {
            const std::string names = Names(dir);
            if (names.find(".moving") != std::string::npos ||
                names.find(".VexoUpgrade.") != std::string::npos) {
                faults += dir + " keeps " + names + "; ";
            }
        }
    }
    return faults;
}

// A kill or a cut-off copy at each move between the patch and the volume, either way, then
// further runs of the same patch to its end: no final name ever holds a part, the whole
// archive is always in the patch or on the volume, and the run that ends with R:0 has staged
// the patch's archive byte for byte.
TEST(Staging, MovesBetweenFilesystemsNeverLeaveAPart) {
    VEXO_REQUIRE_APPLIANCE();
    const CrossMove moves[] = {
        {"the copy onto the volume cut off", false, nullptr, false, 0, false, {true, false},
         "-1 0", "was never committed: it goes back to"},
        {"a failed run's copy back into the patch cut off", false, "VexoUpgrade.tar.gz", false,
         0, true, {false, false}, "-1 0", "is the part of a move a killed run left: cleared"},
        {"killed after the move; the next run's copy back cut off", false, "VexoUpgrade.tar.gz",
         true, 0, true, {false, true, false}, "-1 -1 0", "was never committed: it goes back to"},
        {"the packages' copy cut off", true, "VexoUpgrade.tar", false, 4000, false, {false}, "0",
         "mv packages to "},
    };
    for (const Layout &l : kLayouts) {
        for (const CrossMove &m : moves) {
            SCOPED_TRACE(std::string(l.what) + ", " + m.what);
            ApplianceSpec spec;
            spec.patch_dir = l.patchDir;
            SetKey(spec.defaults, "portcrate", "yes");  // no recovery copy: the moves alone
            PatchSpec patch;
            // No volume has room to decompress: the archive is moved.
            if (!m.decompress) SetKey(patch.version, "packageextractsize", "1000000");
            Fixture fx;
            fx.syscall405 = ENOSYS;
            std::string error;
            Appliance appliance;
            ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
            if (std::string(l.volume) != "/volume1") {
                ASSERT_TRUE(appliance.Devices().Block(
                    fx, {.node = "/dev/md3", .fstype = "ext4", .mib = 16, .mount_point = l.volume},
                    &error))
                    << error;
            }
            fx.prepare = [prepare = fx.prepare, &m, dir = std::string(l.patchDir)] {
                prepare();
                if (m.cksumName == nullptr) return;
                const uint64_t limit =
                    m.limit != 0 ? m.limit : fs::file_size(dir + "/hda1.tgz") / 2;
                vexo::test::CksumOnceAt(m.cksumName,
                                        m.kill ? "kill -9 $PPID"
                                               : vexo::test::FileSizeLimitAction(limit),
                                        m.cksumFails);
            };
            std::vector<std::string> args;
            if (m.decompress) args.push_back("-x");
            if (std::string(l.volume) != "/volume1") args.insert(args.end(), {"-v", l.volume});
            const Result r = Sandbox(fx).Run([&] {
                const std::string dir = l.patchDir;
                Originals o{vexo::test::ReadFile(dir + "/hda1.tgz"), "",
                            Content(dir + "/packages"), vexo::test::ReadFile(dir + "/indexdb.txz")};
                if (std::system(("xz -cd " + dir + "/hda1.tgz > /tmp/archive.tar").c_str()) != 0) {
                    return 1;
                }
                o.tar = vexo::test::ReadFile("/tmp/archive.tar");
                struct rlimit unlimited {};
                ::getrlimit(RLIMIT_FSIZE, &unlimited);
                for (std::size_t i = 0; i < m.halfLimit.size(); ++i) {
                    const std::string n = std::to_string(i);
                    struct rlimit half = unlimited;
                    half.rlim_cur = o.archive.size() / 2;
                    if (m.halfLimit[i]) ::setrlimit(RLIMIT_FSIZE, &half);
                    const int exit = RunUpdater(appliance.Program(), args).exit_code;
                    ::setrlimit(RLIMIT_FSIZE, &unlimited);
                    Sandbox::Note("exit" + n, std::to_string(exit));
                    Sandbox::Note("faults" + n, Faults(o, l, exit == 0));
                    if (exit == 0) {
                        const std::string vol = l.volume;
                        const bool same =
                            m.decompress ? vexo::test::ReadFile(vol + "/VexoUpgrade.tar") == o.tar
                                         : vexo::test::ReadFile(vol + "/VexoUpgrade.tar.gz") ==
                                               o.archive;
                        Sandbox::Note("staged" + n,
                                      vexo::test::ReadProgress() + (same ? " same" : " other") +
                                          " verify " +
                                          std::to_string(VEXOChecksumFileVerify(vol.c_str(), 0)));
                    }
                }
                Sandbox::Note("acted", m.cksumName == nullptr || fs::exists("/vexo-cksum-once")
                                           ? "yes"
                                           : "no");
                return 0;
            });
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            ASSERT_TRUE(r.ok()) << r.Describe();
            EXPECT_EQ(r.notes.at("acted"), "yes");
            std::string exits;
            for (std::size_t i = 0; i < m.halfLimit.size(); ++i) {
                const std::string n = std::to_string(i);
                exits += r.notes.at("exit" + n) + " ";
                EXPECT_EQ(r.notes.at("faults" + n), "") << "after run " << n << "\n"
                                                       << r.Describe();
                if (r.notes.at("exit" + n) == "0") {
                    EXPECT_EQ(r.notes.at("staged" + n), "R:0 same verify 0") << "run " << n;
                }
            }
            // Each run stopped where the row says; the last stages the patch.
            EXPECT_EQ(exits, std::string(m.exits) + " ") << r.Describe();
            if (m.logged != nullptr) {
                EXPECT_TRUE(r.Logged(m.logged, LOG_ERR)) << r.Describe();
            }
        }
    }
}

// ---- Root's own leftovers at the staged names --------------------------------------------

// A directory at the moved archive's name is cleared before the move: the archive never goes
// into it. One that cannot be cleared (a mount point) ends the run with 26 before anything of
// the patch moves; once it is gone, the same patch runs to its end.
TEST(Staging, ALeftoverAtTheArchivesNameIsClearedFirst) {
    VEXO_REQUIRE_APPLIANCE();
    struct Case {
        const char *what;
        bool mounted;  // a tmpfs on the directory: it cannot be removed or moved aside
    } cases[] = {{"a directory with a file in it", false}, {"a mount point", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PatchSpec patch;
        MoveSizes(patch);
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.prepare = [] {
            fs::create_directories(std::string(kStagedArchive) + "/hda1.tgz");
            vexo::test::WriteFile(std::string(kStagedArchive) + "/hda1.tgz/old", "old");
        };
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
        const bool mounted = c.mounted;
        const Result r = Sandbox(fx).Run([&] {
            if (mounted && ::mount("leftover", kStagedArchive, "tmpfs", 0, "size=64k") != 0) {
                return 1;
            }
            const std::string patchBefore = Content(vexo::test::kPatchDir);
            Sandbox::Note("first", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("first_patch",
                          Content(vexo::test::kPatchDir) == patchBefore ? "unchanged" : "changed");
            Sandbox::Note("first_volume", Names("/volume1"));
            if (mounted) {
                if (::umount(kStagedArchive) != 0) return 2;
                Sandbox::Note("second",
                              std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            }
            NoteVolume("last_");
            struct stat st {};
            Sandbox::Note("archive", ::lstat(kStagedArchive, &st) == 0 && S_ISREG(st.st_mode)
                                         ? "file"
                                         : "other");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        auto notes = r.notes;
        if (c.mounted) {
            EXPECT_EQ(notes["first"], "26") << r.Describe();
            EXPECT_EQ(notes["first_patch"], "unchanged");
            EXPECT_EQ(notes["first_volume"], "VexoUpgrade.tar.gz lost+found upd@te");
            EXPECT_TRUE(r.Logged("/volume1/VexoUpgrade.tar.gz is a mount point, no leftover of ours: "
                                 "left as it is",
                                 LOG_ERR))
                << r.Describe();
            EXPECT_EQ(notes["second"], "0") << r.Describe();
        } else {
            EXPECT_EQ(notes["first"], "0") << r.Describe();
            EXPECT_EQ(notes["first_patch"], "changed");
        }
        EXPECT_EQ(notes["last_volume"], kMoved);
        EXPECT_EQ(notes["last_verify"], "0");
        EXPECT_EQ(notes["archive"], "file");
    }
}

// ---- A recovery copy that does not fit beside the old one ----------------------------------

struct CopyRoom {
    const char *what;
    unsigned systemMib;
    uint64_t oldBytes, newBytes;
    bool fits;  // the new copy fits once the old one is cleared
};

// A new recovery copy too large to sit beside the old one. When it fits in the old one's
// place, the old one is cleared first and both kinds of model end with the new copy, which
// the -a check verifies. When it fits nowhere, the old copy stays whole: a dual-head model
// ends with 61, any other logs the failure and stages.
TEST(RecoveryCopy, ANewCopyTooLargeToSitBesideTheOldOne) {
    VEXO_REQUIRE_APPLIANCE();
    const uint64_t cbProgram = fs::file_size(VEXO_UPDATER_PROGRAM);
    const CopyRoom rooms[] = {
        {"fits in the old one's place", 80, UINT64_C(30) << 20, 43000000, true},
        {"fits nowhere", 64, UINT64_C(10) << 20, 80000000, false},
    };
    for (const CopyRoom &c : rooms) {
        // A program that alone is larger than the new copy grows the partition by the
        // difference.
        const unsigned extraMib = cbProgram + 4096 > c.newBytes
                                      ? static_cast<unsigned>((cbProgram + 4096 - c.newBytes) >> 20) + 1
                                      : 0;
        for (const bool dualHead : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (dualHead ? ", dual-head" : ", single-head"));
            ApplianceSpec spec;
            spec.system_mib = c.systemMib + extraMib;
            spec.volume_mib = 96 + static_cast<unsigned>(c.newBytes >> 20);
            spec.system_files = {{"/.vexo/patch/old-image", std::string(c.oldBytes, 'o')}};
            if (dualHead) SetKey(spec.defaults, "support_dual_head", "yes");
            PatchSpec patch;
            // The program is most of the copy; a file of the patch makes up the rest.
            const uint64_t cbFill = cbProgram < c.newBytes ? c.newBytes - cbProgram : 4096;
            patch.files.push_back({"rd.fill", std::string(cbFill, 'f')});
            Fixture fx;
            fx.syscall405 = ENOSYS;
            fx.timeout_seconds = 300;
            Appliance appliance;
            std::string error;
            ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
            const Result r = Sandbox(fx).Run([&] {
                fs::create_directories("/mnt");
                struct statfs sfs {};
                if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0 ||
                    ::statfs("/mnt", &sfs) != 0) {
                    return 1;
                }
                ::umount("/mnt");
                const uint64_t cbFree = static_cast<uint64_t>(sfs.f_bavail) * sfs.f_bsize;
                const uint64_t cbCopy = cbProgram + cbFill;
                const bool fitsInPlace = cbFree + c.oldBytes > cbCopy + (2 << 20);
                Sandbox::Note("premise", cbFree < cbCopy && fitsInPlace == c.fits
                                             ? "holds"
                                             : std::to_string(cbFree) + " free for " +
                                                   std::to_string(cbCopy));
                Sandbox::Note("exit",
                              std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
                Sandbox::Note("progress", vexo::test::ReadProgress());
                if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0) return 2;
                Sandbox::Note("copy", Names("/mnt/.vexo/patch"));
                Sandbox::Note("old_whole", vexo::test::ReadFile("/mnt/.vexo/patch/old-image") ==
                                                   std::string(c.oldBytes, 'o')
                                               ? "yes"
                                               : "no");
                Sandbox::Note("copy_verify",
                              std::to_string(VEXOChecksumVerify("/mnt/.vexo/patch")));
                Sandbox::Note("a_check", std::to_string(
                                             RunUpdater(appliance.Program(), {"-a", "/mnt"}).exit_code));
                ::umount("/mnt");
                return 0;
            });
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            ASSERT_TRUE(r.ok()) << r.Describe();
            auto notes = r.notes;
            ASSERT_EQ(notes["premise"], "holds");
            if (c.fits) {
                EXPECT_EQ(notes["exit"], "0") << r.Describe();
                EXPECT_EQ(notes["copy"].find("old-image"), std::string::npos) << notes["copy"];
                EXPECT_NE(notes["copy"].find("rd.fill"), std::string::npos) << notes["copy"];
                EXPECT_EQ(notes["copy_verify"], "0");
                EXPECT_EQ(notes["a_check"], "0");
                EXPECT_TRUE(r.Logged("no room for the new copy beside the old one: "
                                     "/tmpRoot/.vexo/patch is cleared first",
                                     LOG_ERR))
                    << r.Describe();
                EXPECT_TRUE(r.Logged("successfully backup image for System Migration", LOG_ERR));
            } else {
                EXPECT_EQ(notes["exit"], dualHead ? "61" : "0") << r.Describe();
                EXPECT_EQ(notes["progress"], dualHead ? "C:-61" : "R:0");
                EXPECT_EQ(notes["copy"], "old-image");
                EXPECT_EQ(notes["old_whole"], "yes");
                EXPECT_TRUE(r.Logged("no room for the new copy even in the old one's place: "
                                     "/tmpRoot/.vexo/patch is kept",
                                     LOG_ERR))
                    << r.Describe();
            }
        }
    }
}

// ---- On disk before the success record ---------------------------------------------------

// Runs debugfs's commands on what dev's disk holds now: read past every cache into a copy,
// the journal replayed on the copy by e2fsck.
bool OnDisk(const std::string &dev, const std::string &commands) {
    const std::string image = "/tmp/ondisk.img", file = "/tmp/ondisk.cmds";
    vexo::test::WriteFile(file, commands);
    const std::string copy = "dd if=" + dev + " of=" + image +
                             " bs=1M iflag=direct status=none && "
                             "{ e2fsck -fy " + image + " >/dev/null 2>&1; [ $? -le 1 ]; } && "
                             "debugfs -f " + file + " " + image + " >/dev/null 2>&1";
    return std::system(copy.c_str()) == 0;
}

constexpr const char *kStagedNames[] = {"VexoUpgrade.tar", "checksum.vexo",
                                        "VexoUpgradeIndexdb.txz", "VexoUpgradePackages"};

// The staged names and the recovery copy as their disks hold them, under dir.
bool ReadFromDisk(const std::string &dir) {
    const std::string out = dir + "/volume";
    std::string commands = "rdump /VexoUpgradePackages " + out + "\n";
    for (const char *name : {"VexoUpgrade.tar", "checksum.vexo", "VexoUpgradeIndexdb.txz"}) {
        commands += std::string("dump /") + name + " " + out + "/" + name + "\n";
    }
    fs::create_directories(out);
    return OnDisk("/dev/md2", commands) && OnDisk("/dev/md0", "rdump /.vexo/patch " + dir + "\n");
}

// Each staged name under root with what it holds.
std::string Staged(const std::string &root) {
    std::string text;
    for (const char *name : kStagedNames) {
        const std::string path = root + "/" + name;
        text += std::string(name) + ":" +
                (fs::is_directory(path)
                     ? Content(path)
                     : std::to_string(std::hash<std::string>{}(vexo::test::ReadFile(path)))) +
                "\n";
    }
    return text;
}

// The staged archive, its checksum line, the moved index and packages, and the recovery copy
// are on their disks when the run writes its success record: a power cut then loses none of
// them. The system partition stays mounted elsewhere, so the run's unmount flushes nothing.
TEST(Staging, TheStagedFilesAreOnDiskAtTheSuccessRecord) {
    VEXO_REQUIRE_APPLIANCE();
    PatchSpec patch;
    patch.archive_bytes = 2 << 20;
    Fixture fx;
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        constexpr char kOnDisk[] = "/tmp/ondisk";
        fs::create_directories("/mnt");
        if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0) return 1;
        bool read = false;
        // Stopped at its success record where runs can be followed; elsewhere read as soon as
        // it has ended (nothing it does after that record syncs a disk).
        const auto run = vexo::test::WatchUpdater(
            appliance.Program(), {"-x"}, [&](const std::string &record) {
                if (record == "R:0" && !read) read = ReadFromDisk(kOnDisk);
            });
        if (!run.traced) read = ReadFromDisk(kOnDisk);
        Sandbox::Note("exit", std::to_string(run.exit_code));
        Sandbox::Note("read", read ? "yes" : "no");
        Sandbox::Note("live", Staged("/volume1"));
        Sandbox::Note("disk", Staged(std::string(kOnDisk) + "/volume"));
        Sandbox::Note("live_size", std::to_string(fs::file_size("/volume1/VexoUpgrade.tar")));
        Sandbox::Note("copy_live", Content("/mnt/.vexo/patch"));
        Sandbox::Note("copy_disk", Content(std::string(kOnDisk) + "/patch"));
        ::umount("/mnt");
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["exit"], "0") << r.Describe();
    ASSERT_EQ(notes["read"], "yes");
    EXPECT_EQ(notes["live_size"], std::to_string(patch.archive_bytes));
    EXPECT_EQ(notes["disk"], notes["live"]);
    EXPECT_NE(notes["copy_live"].find("updater "), std::string::npos) << notes["copy_live"];
    EXPECT_EQ(notes["copy_disk"], notes["copy_live"]);
}

}  // namespace


// A filesystem mounted at a staged name is no leftover of ours: neither the clearing before
// the staging nor the removal after a failed run goes into it. An archive's name or the
// checksum line's ends the run with 26 before anything moves, the patch whole; a package
// target is logged, its source staying in the patch.
TEST(Staging, AFilesystemMountedAtAStagedNameStaysWhole) {
    VEXO_REQUIRE_APPLIANCE();
    struct Case {
        std::vector<std::string> mounted;
        int exit;
    };
    const Case cases[] = {
        {{"VexoUpgrade.tar.gz"}, 26},
        {{"VexoUpgrade.tar"}, 26},
        // The failed staging's removal meets the packages' mount point too.
        {{"checksum.vexo", "VexoUpgradePackages"}, 26},
        {{"VexoUpgradePackages"}, 0},
        {{"sas_fw_upgrade_tool"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mounted.front());
        PatchSpec patch;
        MoveSizes(patch);
        patch.fw_tool = true;
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            for (const std::string &name : c.mounted) {
                const std::string path = "/volume1/" + name;
                fs::create_directories(path);
                if (::mount("theirs", path.c_str(), "tmpfs", 0, "size=64k") != 0) return 1;
                fs::create_directories(path + "/sub");
                if (!vexo::test::WriteFile(path + "/sub/kept", "kept")) return 2;
            }
            const std::string patchBefore = Content(vexo::test::kPatchDir);
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("patch", Content(vexo::test::kPatchDir) == patchBefore ? "whole"
                                                                                 : "changed");
            std::string kept;
            for (const std::string &name : c.mounted) {
                const std::string path = "/volume1/" + name;
                kept += vexo::test::ReadFile(path + "/sub/kept") + " ";
                ::umount(path.c_str());
            }
            Sandbox::Note("kept", kept);
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        std::string kept;
        for (std::size_t i = 0; i < c.mounted.size(); ++i) kept += "kept ";
        EXPECT_EQ(r.notes.at("kept"), kept) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), std::to_string(c.exit)) << r.Describe();
        if (c.exit != 0) {
            EXPECT_EQ(r.notes.at("patch"), "whole");
        }
    }
}

// ---- Power cuts (the kit's power-cut model) --------------------------------------------------

namespace {

using vexo::test::CutAt;
using vexo::test::CutOutcome;

constexpr char kSystemAt[] = "/mnt";

bool MountSystem() {
    fs::create_directories(kSystemAt);
    return std::system((std::string("/bin/mount /dev/md0 ") + kSystemAt).c_str()) == 0;
}

// Inside: the recovery copy as the system partition holds it: its names and whether it
// verifies, noted under prefix.
void NoteCopy(const std::string &prefix) {
    if (!MountSystem()) {
        Sandbox::Note(prefix + "copy", "the system partition does not mount");
        return;
    }
    const std::string copy = std::string(kSystemAt) + "/.vexo/patch";
    Sandbox::Note(prefix + "copy", Names(copy));
    Sandbox::Note(prefix + "copy_verify", std::to_string(VEXOChecksumVerify(copy.c_str())));
    Sandbox::Note(prefix + "vexo", Names(std::string(kSystemAt) + "/.vexo"));
    ::umount(kSystemAt);
}

// Inside (prepare): an earlier recovery copy that verifies: an image of bytes and its line.
void LayOldCopy(uint64_t bytes) {
    if (!MountSystem()) throw std::runtime_error("mount /dev/md0");
    const std::string copy = std::string(kSystemAt) + "/.vexo/patch";
    fs::create_directories(copy);
    vexo::test::WriteFile(copy + "/old-image", std::string(bytes, 'o'));
    vexo::test::WriteFile(copy + "/checksum.vexo", vexo::test::ChecksumLine(copy, "old-image"));
    ::umount(kSystemAt);  // written back on its way down: nothing else is synced
}

// Inside (prepare): the patch as fetched a while ago, on its disk.
void PatchOnDisk() {
    const vexo::UniqueFd dir(::open(vexo::test::kPatchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::syncfs(dir.get()) != 0) throw std::runtime_error("syncfs of the patch");
}

// Notes what a cut left and boots its copies: "cut" holds the call or why there was none.
bool CutAndBoot(const Appliance &appliance, const std::vector<std::string> &args,
                const CutAt &at) {
    const CutOutcome cut = vexo::test::RunUntilCut(appliance.Devices(), appliance.Program(), args, at);
    if (!cut.unavailable.empty()) {
        Sandbox::Note("unavailable", cut.unavailable);
        return false;
    }
    Sandbox::Note("cut", cut.cut ? "yes" : "no, the run ended with " + std::to_string(cut.exit_code));
    Sandbox::Note("cut_error", cut.error);
    std::string error;
    if (!cut.cut || !cut.error.empty() || !vexo::test::BootCopies(appliance.Devices(), &error)) {
        Sandbox::Note("boot", error);
        return false;
    }
    return true;
}

#define VEXO_SKIP_IF_NO_CUT(r)                                                      \
    do {                                                                            \
        if ((r).notes.count("unavailable") != 0) GTEST_SKIP() << (r).notes.at("unavailable"); \
    } while (0)

}  // namespace

// A power cut at each step of the recovery copy's swap, on an ext4 and a btrfs system
// partition, the journal committed at the cut (the periodic commit, or another fsync on "/"):
// the partition holds a copy that verifies at /.vexo/patch, and the next run keeps the whole
// one and ends with the new copy.
TEST(RecoveryCopy, APowerCutAtEachStepOfTheSwapLeavesACopyThatVerifies) {
    VEXO_REQUIRE_APPLIANCE();
    struct Step {
        const char *what;
        CutAt at;
    };
    const Step steps[] = {
        {"inside the new copy's build",
         {vexo::test::OpenCalls(), "/tmpRoot/.vexo/patch.new/updater", 1, {"/tmpRoot"}}},
        {"at the exchange", {vexo::test::RenameCalls(), "/tmpRoot/.vexo/patch.new", 1, {"/tmpRoot"}}},
        {"while the old copy is removed",
         {vexo::test::UnlinkCalls(), "/tmpRoot/.vexo/patch.new/*", 1, {"/tmpRoot"}}},
        {"at the staging after it", {vexo::test::OpenCalls(), "/volume1/VexoUpgrade.tar", 1, {"/tmpRoot"}}},
    };
    for (const std::string fstype : {"ext4", "btrfs"}) {
        if (const std::string why = vexo::test::ApplianceDevices::FilesystemUnavailable(fstype);
            !why.empty()) {
            std::printf("%s system partitions: skipped, %s\n", fstype.c_str(), why.c_str());
            continue;
        }
        for (const Step &s : steps) {
            SCOPED_TRACE(fstype + ", " + s.what);
            ApplianceSpec spec;
            spec.system_fstype = fstype;
            spec.system_mib = fstype == "btrfs" ? 256 : 160;
            spec.system_files = {};
            PatchSpec patch;
            Fixture fx;
            fx.syscall405 = ENOSYS;
            fx.timeout_seconds = 300;
            fx.prepare = [] {
                LayOldCopy(4096);
                PatchOnDisk();
            };
            Appliance appliance;
            std::string error;
            ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
            const Result r = Sandbox(fx).Run([&] {
                if (!CutAndBoot(appliance, {}, s.at)) return 0;
                NoteCopy("boot_");
                Sandbox::Note("next", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
                NoteCopy("next_");
                return 0;
            });
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            ASSERT_TRUE(r.ok()) << r.Describe();
            VEXO_SKIP_IF_NO_CUT(r);
            auto notes = r.notes;
            EXPECT_EQ(notes["cut"], "yes") << r.Describe();
            if (notes["cut"] != "yes") continue;
            EXPECT_EQ(notes["boot_copy_verify"], "0") << notes["boot_copy"] << "\n" << r.Describe();
            EXPECT_EQ(notes["next"], "0") << r.Describe();
            EXPECT_EQ(notes["next_copy_verify"], "0") << r.Describe();
            EXPECT_NE(notes["next_copy"].find("updater"), std::string::npos);
            EXPECT_EQ(notes["next_vexo"].find("patch.new"), std::string::npos);
        }
    }
}

// The new copy fits only in the old one's place, and another user has used up /tmp's inodes
// or its bytes: the checksum lines cannot be gathered, and the old copy, which verifies, is
// never cleared for a copy that cannot be made.
TEST(RecoveryCopy, AFullTmpKeepsTheOldCopy) {
    VEXO_REQUIRE_APPLIANCE();
    const uint64_t cbProgram = fs::file_size(VEXO_UPDATER_PROGRAM);
    const uint64_t cbNew = 43000000, cbOld = UINT64_C(30) << 20;
    const unsigned extraMib =
        cbProgram + 4096 > cbNew ? static_cast<unsigned>((cbProgram + 4096 - cbNew) >> 20) + 1 : 0;
    for (const auto room : {vexo::test::Room::kInodes, vexo::test::Room::kBytes}) {
        SCOPED_TRACE(room == vexo::test::Room::kInodes ? "no inodes" : "no bytes");
        ApplianceSpec spec;
        spec.system_mib = 80 + extraMib;
        spec.volume_mib = 96 + static_cast<unsigned>(cbNew >> 20);
        spec.system_files = {};
        PatchSpec patch;
        patch.files.push_back(
            {"rd.fill", std::string(cbProgram < cbNew ? cbNew - cbProgram : 4096, 'f')});
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.timeout_seconds = 300;
        fx.prepare = [cbOld] { LayOldCopy(cbOld); };
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            if (::mount("small-tmp", "/tmp", "tmpfs", 0, "size=256k,nr_inodes=64,mode=1777") != 0 ||
                !vexo::test::FillAs(65534, "/tmp", room)) {
                return 1;
            }
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            ::umount2("/tmp", MNT_DETACH);  // the check's own scratch file needs room
            NoteCopy("");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("copy"), "checksum.vexo old-image") << r.Describe();
        EXPECT_EQ(r.notes.at("copy_verify"), "0");
        EXPECT_TRUE(r.Logged("fail to back up image to /tmpRoot/.vexo/patch: the copy there is kept",
                             LOG_ERR))
            << r.Describe();
        EXPECT_FALSE(r.Logged("is cleared first", LOG_ERR));
    }
}

// A power cut at each sync of the archive's move, on an ext4 and a btrfs volume that also
// holds the patch (the move is one rename), and at the checksum line of a decompressed
// archive: what the line is written for is on disk by then, and the next run of the same
// patch directory ends with a whole staging that verifies, the patch's archive byte for byte.
TEST(Staging, APowerCutAtEachSyncOfTheMoveEndsInAWholeStaging) {
    VEXO_REQUIRE_APPLIANCE();
    struct Row {
        const char *what;
        bool decompress;
        CutAt at;
    };
    const Row rows[] = {
        {"at the archive's rename", false, {vexo::test::RenameCalls(), "/volume1/VexoUpgrade.tar.gz"}},
        {"at the patch directory's sync", false, {vexo::test::SyncCalls(), "/volume1/upd@te"}},
        {"at the checksum line's rename", false, {vexo::test::RenameCalls(), "/volume1/checksum.vexo"}},
        {"at the last sync", false, {{SYS_syncfs}, "/volume1"}},
        {"decompressed, at the checksum line's rename", true,
         {vexo::test::RenameCalls(), "/volume1/checksum.vexo"}},
    };
    for (const std::string fstype : {"ext4", "btrfs"}) {
        if (const std::string why = vexo::test::ApplianceDevices::FilesystemUnavailable(fstype);
            !why.empty()) {
            std::printf("%s volumes: skipped, %s\n", fstype.c_str(), why.c_str());
            continue;
        }
        for (const Row &row : rows) {
            SCOPED_TRACE(fstype + ", " + row.what);
            ApplianceSpec spec;
            spec.volume_fstype = fstype;
            spec.volume_mib = fstype == "btrfs" ? 256 : 128;
            SetKey(spec.defaults, "portcrate", "yes");  // no recovery copy: the staging alone
            PatchSpec patch;
            if (!row.decompress) SetKey(patch.version, "packageextractsize", "1000000");
            Fixture fx;
            fx.syscall405 = ENOSYS;
            fx.timeout_seconds = 300;
            fx.prepare = [] { PatchOnDisk(); };
            Appliance appliance;
            std::string error;
            ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
            const Result r = Sandbox(fx).Run([&] {
                const std::string archive = std::string(vexo::test::kPatchDir) + "/hda1.tgz";
                if (std::system(("xz -cd " + archive + " > /original.tar").c_str()) != 0) return 1;
                const std::string original = vexo::test::ReadFile(archive);
                const std::vector<std::string> args =
                    row.decompress ? std::vector<std::string>{"-x"} : std::vector<std::string>{};
                if (!CutAndBoot(appliance, args, row.at)) return 0;
                if (row.decompress) {
                    Sandbox::Note("boot_tar", vexo::test::ReadFile("/volume1/VexoUpgrade.tar") ==
                                                      vexo::test::ReadFile("/original.tar")
                                                  ? "whole"
                                                  : "not whole");
                }
                Sandbox::Note("next", std::to_string(RunUpdater(appliance.Program(), args).exit_code));
                Sandbox::Note("verify", std::to_string(VEXOChecksumFileVerify("/volume1", 0)));
                Sandbox::Note("patch", Names(vexo::test::kPatchDir));
                Sandbox::Note("same", (row.decompress ? vexo::test::ReadFile("/volume1/VexoUpgrade.tar") ==
                                                            vexo::test::ReadFile("/original.tar")
                                                      : vexo::test::ReadFile(kStagedArchive) == original)
                                          ? "yes"
                                          : "no");
                return 0;
            });
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            ASSERT_TRUE(r.ok()) << r.Describe();
            VEXO_SKIP_IF_NO_CUT(r);
            auto notes = r.notes;
            EXPECT_EQ(notes["cut"], "yes") << r.Describe();
            if (notes["cut"] != "yes") continue;
            if (row.decompress) {
                EXPECT_EQ(notes["boot_tar"], "whole");
            }
            EXPECT_EQ(notes["next"], "0") << r.Describe();
            EXPECT_EQ(notes["verify"], "0");
            EXPECT_EQ(notes["same"], "yes") << r.Describe();
            if (!row.decompress) {
                EXPECT_EQ(notes["patch"].find("hda1.tgz"), std::string::npos);
            }
        }
    }
}

// A power cut at each removal of the package tree's source after its copy onto another
// filesystem is whole (the patch on /volume1, the staging on /volume2), the removals before
// it committed to the patch's disk: the next run stages the whole tree, never the part the
// cut left in the patch; no package is lost.
TEST(Staging, APowerCutInsideATreesRemovalLosesNoPackage) {
    VEXO_REQUIRE_APPLIANCE();
    for (const int nth : {1, 2}) {
        SCOPED_TRACE("the cut at the removal of file " + std::to_string(nth));
        ApplianceSpec spec;
        SetKey(spec.defaults, "portcrate", "yes");  // no recovery copy: the moves alone
        PatchSpec patch;
        SetKey(patch.version, "packageextractsize", "1000000");
        Fixture fx;
        fx.syscall405 = ENOSYS;
        std::string error;
        Appliance appliance;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
        ASSERT_TRUE(appliance.Devices().Block(
            fx, {.node = "/dev/md3", .fstype = "ext4", .mib = 32, .mount_point = "/volume2"},
            &error))
            << error;
        fx.prepare = [prepare = fx.prepare] {
            prepare();
            PatchOnDisk();
        };
        const Result r = Sandbox(fx).Run([&] {
            const std::string packages = Content(std::string(vexo::test::kPatchDir) + "/packages");
            if (!CutAndBoot(appliance, {"-v", "/volume2"},
                            {vexo::test::UnlinkCalls(), "/volume1/upd@te/packages*/*", nth,
                             {"/volume1"}})) {
                return 0;
            }
            Sandbox::Note("again", std::to_string(
                                       RunUpdater(appliance.Program(), {"-v", "/volume2"}).exit_code));
            Sandbox::Note("staged", Content("/volume2/VexoUpgradePackages") == packages ? "whole"
                                                                                     : "part");
            Sandbox::Note("verify", std::to_string(VEXOChecksumFileVerify("/volume2", 0)));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        VEXO_SKIP_IF_NO_CUT(r);
        ASSERT_EQ(r.notes.at("cut"), "yes") << r.Describe();
        EXPECT_EQ(r.notes.at("again"), "0") << r.Describe();
        EXPECT_EQ(r.notes.at("staged"), "whole") << r.Describe();
        EXPECT_EQ(r.notes.at("verify"), "0");
    }
}

// The state a cut left on a btrfs volume before the patch directory was synced: the patch's
// hda1.tgz a second name of the staged archive, whose line verifies. The next run of that
// patch directory clears the second name and ends with the staging whole, never refusing the
// patch for an owner it does not have.
TEST(Staging, TheArchiveUnderBothNamesIsTheMoveACutLeft) {
    VEXO_REQUIRE_APPLIANCE();
    PatchSpec patch;
    MoveSizes(patch);
    Fixture fx;
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
    const std::string twin = std::string(vexo::test::kPatchDir) + "/hda1.tgz";
    const Result r = Sandbox(fx).Run([&] {
        Sandbox::Note("first", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
        if (::link(kStagedArchive, twin.c_str()) != 0) return 1;
        Sandbox::Note("second", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
        Sandbox::Note("patch", Names(vexo::test::kPatchDir));
        struct stat st {};
        Sandbox::Note("links", ::lstat(kStagedArchive, &st) == 0 ? std::to_string(st.st_nlink) : "-");
        NoteVolume("");
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("first"), "0");
    EXPECT_EQ(r.notes.at("second"), "0") << r.Describe();
    EXPECT_TRUE(r.Logged(twin + " is a second name of " + kStagedArchive +
                             " that a cut move left: cleared",
                         LOG_ERR));
    EXPECT_EQ(r.notes.at("patch").find("hda1.tgz"), std::string::npos);
    EXPECT_EQ(r.notes.at("links"), "1");
    EXPECT_EQ(r.notes.at("verify"), "0");
    EXPECT_EQ(r.notes.at("volume"), kMoved);
}

// A noflashupdate patch on a filesystem of its own that is read-only (a write-protected
// stick): the archive's copy onto the volume cannot remove its source. When the staging then
// fails at any step, the failed run leaves nothing on the volume that the next boot would
// install, and the patch as it was.
TEST(Staging, AFailedRunFromAReadOnlyPatchLeavesNothingThatVerifies) {
    VEXO_REQUIRE_APPLIANCE();
    struct Row {
        const char *what;
        bool cksumFails;  // the moved archive's check
        CutAt at;         // fail_with set: that call fails
    };
    const Row rows[] = {
        {"the moved archive's check fails", true, {}},
        {"the checksum line's rename fails", false,
         {vexo::test::RenameCalls(), "/volume1/checksum.vexo", 1, {}, EIO}},
        {"the last sync fails", false, {{SYS_syncfs}, "/volume1", 1, {}, EIO}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ApplianceSpec spec;
        spec.patch_dir = "/stick/upd@te";
        SetKey(spec.defaults, "portcrate", "yes");
        PatchSpec patch;
        SetKey(patch.version, "packageextractsize", "1000000");  // moved
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Devices().Block(
            fx, {.node = "/dev/md4", .fstype = "ext4", .mib = 96, .mount_point = "/stick"}, &error))
            << error;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
        fx.prepare = [prepare = fx.prepare, &row] {
            prepare();
            if (::mount("/dev/md4", "/stick", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                throw std::runtime_error("read-only /stick");
            }
            if (row.cksumFails) vexo::test::CksumFailsOnceAtTheMovedArchive("true");
        };
        const Result r = Sandbox(fx).Run([&] {
            const std::string before = Content("/stick/upd@te");
            if (row.cksumFails) {
                Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
                Sandbox::Note("failed", fs::exists("/vexo-cksum-once") ? "yes" : "no");
            } else {
                const auto run =
                    vexo::test::RunUntilCut(appliance.Devices(), appliance.Program(), {}, row.at);
                if (!run.unavailable.empty()) {
                    Sandbox::Note("unavailable", run.unavailable);
                    return 0;
                }
                Sandbox::Note("exit", std::to_string(run.exit_code));
                Sandbox::Note("failed", run.failed ? "yes" : "no");
            }
            Sandbox::Note("patch", Content("/stick/upd@te") == before ? "whole" : "changed");
            NoteVolume("");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        VEXO_SKIP_IF_NO_CUT(r);
        auto notes = r.notes;
        EXPECT_EQ(notes["failed"], "yes");
        EXPECT_EQ(notes["exit"], "26") << r.Describe();
        EXPECT_NE(notes["verify"], "0") << r.Describe();
        EXPECT_EQ(notes["volume"].find("VexoUpgrade.tar.gz"), std::string::npos) << notes["volume"];
        EXPECT_EQ(notes["patch"], "whole");
    }
}

// A filesystem mounted at each leftover name a run clears: named as a mount, never said to be
// cleared, and left whole. The run stages beside it: its moves go into a prepared directory
// of its own, and the recovery copy only logs.
TEST(Staging, AMountAtEachLeftoverNameIsNamedAsAMount) {
    VEXO_REQUIRE_APPLIANCE();
    struct Row {
        const char *name;
        bool secondVolume;  // -v /volume2, a filesystem of its own
        int exit;
        const char *logged;  // besides the mount's own line
    };
    const Row rows[] = {
        {"/volume1/VexoUpgrade.tar.gz.moving", false, 0, nullptr},
        {"/volume1/upd@te/packages.moving", false, 0, nullptr},
        // The moves go into the prepared directory: a mount beside the staged names is only
        // named.
        {"/volume2/VexoUpgrade.tar.gz.moving", true, 0, nullptr},
        {"/volume2/VexoUpgradePackages.moving", true, 0, nullptr},
        {"/tmpRoot/.vexo/patch.new", false, 0, "fail to back up image to /tmpRoot/.vexo/patch"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PatchSpec patch;
        SetKey(patch.version, "packageextractsize", "1000000");  // moved, on every volume
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
        if (row.secondVolume) {
            ASSERT_TRUE(appliance.Devices().Block(
                fx, {.node = "/dev/md3", .fstype = "ext4", .mib = 16, .mount_point = "/volume2"},
                &error))
                << error;
        }
        const std::string name = row.name;
        const Result r = Sandbox(fx).Run([&] {
            if (name.rfind("/tmpRoot/", 0) == 0) {
                fs::create_directories("/tmpRoot");
                if (::mount("/dev/md0", "/tmpRoot", "ext4", 0, nullptr) != 0) return 1;
            }
            // Another filesystem's directory, bound there: what goes into the mount reaches it,
            // whatever unmounts the name afterwards.
            fs::create_directories(name);
            fs::create_directories("/theirs");
            if (!vexo::test::WriteFile("/theirs/kept", "kept") ||
                ::mount("theirs", "/theirs", "tmpfs", 0, "size=64k,mode=0755") != 0 ||
                !vexo::test::WriteFile("/theirs/kept", "kept") ||
                ::mount("/theirs", name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return 2;
            }
            std::vector<std::string> args;
            if (row.secondVolume) args = {"-v", "/volume2"};
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), args).exit_code));
            Sandbox::Note("kept", vexo::test::ReadFile("/theirs/kept"));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), std::to_string(row.exit)) << r.Describe();
        EXPECT_EQ(r.notes.at("kept"), "kept");
        EXPECT_TRUE(r.Logged(name + " is a mount point, no leftover of ours: left as it is", LOG_ERR))
            << r.Describe();
        EXPECT_FALSE(r.Logged(name + " is the part of a move a killed run left: cleared"));
        if (row.logged != nullptr) {
            EXPECT_TRUE(r.Logged(row.logged, LOG_ERR)) << r.Describe();
        }
    }
}
