// Whole update runs of the updater program on an appliance root in the sandbox: refused
// patches and appliance states, successful noflashupdate runs, and the failure end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_servicecfg.hpp"
#include "vexo_test_support.hpp"
#include "vexo_appliance.hpp"
#include "vexo_files.hpp"
#include "vexo_other_user.hpp"
#include "vexo_sandbox.hpp"
#include "updater.h"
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

constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/vexoupdate.log";

// Inside: every name under dir with its size, one per line, sorted.
std::string Listing(const std::string &dir) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string line = fs::relative(it->path(), dir).string();
        if (it->is_regular_file()) {
            line += " " + std::to_string(it->file_size());
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    return text;
}

bool IsMountPoint(const char *path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string dev, dir, rest; mounts >> dev >> dir && std::getline(mounts, rest);) {
        if (dir == path) return true;
    }
    return false;
}

std::string Join(const std::vector<std::string> &items) {
    std::string text;
    for (const auto &i : items) text += (text.empty() ? "" : " ") + i;
    return text;
}

// The progress records of a run with the decompression's own values in between taken out.
std::string PhaseRecords(const std::vector<std::string> &records) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string &r = records[i];
        const bool decompression =
            i > 0 && r.rfind("C:", 0) == 0 && std::stoi(r.substr(2)) < 70 && kept.back() != "R:0";
        if (!decompression) kept.push_back(r);
    }
    return Join(kept);
}

// The lines of a log file without their time stamps.
std::vector<std::string> LogTexts(const std::string &content) {
    std::vector<std::string> texts;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

// How a scenario runs the program and what it notes: the exit status, the progress record as
// the interface reads it, the traced records, the volume's and the patch's state.
struct RunSpec {
    std::vector<std::string> args;
    std::string program;       // empty: the patch's updater
    std::string cwd = "/";
    bool trace = false;
};

int RunAndNote(const Appliance &appliance, const std::string &patchDir, const RunSpec &spec) {
    const std::string before = Listing(patchDir);
    const auto run = RunUpdater(spec.program.empty() ? appliance.Program() : spec.program,
                                spec.args, spec.trace, spec.cwd);
    Sandbox::Note("exit", std::to_string(run.exit_code));
    Sandbox::Note("progress", vexo::test::ReadProgress());
    Sandbox::Note("traced", run.traced ? "yes" : "no");
    Sandbox::Note("trace", PhaseRecords(run.progress));
    Sandbox::Note("volume", Names("/volume1"));
    Sandbox::Note("patch", Listing(patchDir) == before ? "unchanged" : "changed");
    Sandbox::Note("patch_names", Names(patchDir));
    Sandbox::Note("tmproot", IsMountPoint("/tmpRoot") ? "mounted" : "free");
    return 0;
}

// ---- Refusals --------------------------------------------------------------------------

struct Refusal {
    const char *name;
    std::function<void(ApplianceSpec &, PatchSpec &)> setup;
    std::vector<std::string> args;
    int exit;
    const char *progress;  // the record left, "" for none
    const char *message;   // extramsg, nullptr when the run writes no message
    const char *logged;    // a system-log line of the refusal
    bool bareName = false; // started as "updater" from the patch directory
};

void Patch(PatchSpec &p, const char *key, std::optional<std::string> value) {
    SetKey(p.version, key, std::move(value));
}
void System(ApplianceSpec &a, const char *key, std::optional<std::string> value) {
    SetKey(a.version, key, std::move(value));
}
auto Intermediate(const char *major, const char *minor, const char *build) {
    return [=](ApplianceSpec &a, PatchSpec &) {
        System(a, "majorversion", major);
        System(a, "minorversion", minor);
        System(a, "buildnumber", build);
    };
}
auto Installing(std::function<void(ApplianceSpec &, PatchSpec &)> more = nullptr) {
    return [more](ApplianceSpec &a, PatchSpec &p) {
        a.running = false;
        if (more) more(a, p);
    };
}
// A system on the disk of the installation environment, of the given build.
void DiskSystem(ApplianceSpec &a, const char *build) {
    a.system_files.push_back({"/etc.defaults/VERSION",
                              "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                              "productversion=\"6.0\"\nbuildnumber=\"" +
                                  std::string(build) + "\"\n"});
    a.system_files.push_back({"/etc.defaults/vexoinfo.conf",
                              std::string("unique=\"") + vexo::test::kApplianceUnique + "\"\n"});
}
void NoSetup(ApplianceSpec &, PatchSpec &) {}

// The source of the topmost mount at dir ("" for none).
std::string MountedAt(const std::string &dir) {
    std::ifstream mounts("/proc/self/mounts");
    std::string source;
    for (std::string dev, at, rest; mounts >> dev >> at && std::getline(mounts, rest);) {
        if (at == dir) source = dev;
    }
    return source;
}

const Refusal kRefusals[] = {
    // The command line.
    {"KindStop", NoSetup, {"-k", "stop"}, 255, "A:-21", nullptr,
     "updater: invalid option for -k [pre/post]"},
    {"KindPrefix", NoSetup, {"-k", "prefix"}, 255, "A:-21", nullptr,
     "updater: invalid option for -k [pre/post]"},
    {"OptionF", NoSetup, {"-f", "x"}, 255, "A:-21", nullptr, "updater: invalid option [f]"},
    {"OptionB", NoSetup, {"-b", "x"}, 255, "A:-21", nullptr, "updater: invalid option [b]"},
    {"UnknownOption", NoSetup, {"-z"}, 255, "A:-21", nullptr, "updater: invalid option [?]"},
    {"MissingArgument", NoSetup, {"-v"}, 255, "A:-21", nullptr, "updater: invalid option [?]"},
    // An argument longer than its buffer is refused, never cut to another volume or path
    // (the language is cut instead: LongLanguageIsCut among the successes).
    {"VolumeTooLong", NoSetup, {"-v", "/volume1/" + std::string(23, 'v')}, 255, "A:-21",
     nullptr, "updater: the argument of -v does not fit, refused"},
    {"SmallUpdateVolumeTooLong", NoSetup, {"-r", "/volume1/" + std::string(23, 'v')}, 255,
     "A:-21", nullptr, "updater: the argument of -r does not fit, refused"},
    {"RecoveryRootTooLong", NoSetup, {"-a", "/" + std::string(31, 'r')}, 255, "A:-21", nullptr,
     "updater: the argument of -a does not fit, refused"},
    {"DiskCheckOnRunningSystem", NoSetup, {"-d", vexo::test::kPatchDir}, 255, "", nullptr,
     "Bad parameters: is network install: 0"},
    {"RecoveryCopyMissing", NoSetup, {"-a", "/nowhere"}, 255, "", nullptr,
     "fail to verify recover patch at /nowhere/.vexo/patch"},
    {"NoPatchDirectory", NoSetup, {"-v", "/volume9"}, 3, "A:-3", nullptr,
     "fail to chdir, errno = 2", true},
    // The patch's version record.
    {"VersionEmpty", [](ApplianceSpec &, PatchSpec &p) { p.files.push_back({"VERSION", ""}); },
     {}, 7, "A:-7", nullptr, "the file [/volume1/upd@te/VERSION]"},
    {"VersionNotOwnerReadable",
     [](ApplianceSpec &, PatchSpec &p) {
         p.files.push_back({"VERSION", "unique=\"vexo_x86_vx1\"\n", 0200});
     },
     {}, 7, "A:-7", nullptr, "the file [/volume1/upd@te/VERSION]"},
    {"VersionWithoutUnique", [](ApplianceSpec &, PatchSpec &p) { p.drop = {"unique"}; }, {}, 9,
     "A:-9", nullptr, "fail to analyze, error = 9"},
    {"VersionWithoutExtractSize",
     [](ApplianceSpec &, PatchSpec &p) { p.drop = {"extractsize"}; }, {}, 7, "A:-7", nullptr,
     "Fail to get patch size"},
    {"NegativeExtractSize", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "extractsize", "-5"); },
     {}, 7, "A:-7", nullptr, "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]"},
    {"OverflowingPackageSize",
     [](ApplianceSpec &, PatchSpec &p) {
         Patch(p, "packageextractsize", "99999999999999999999");
     },
     {}, 7, "A:-7", nullptr, "bad buildnumber or version of patch"},
    {"NegativeBuild", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "buildnumber", "-7400"); }, {},
     7, "A:-7", nullptr, "bad buildnumber or version of patch"},
    {"BuildLetters", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "buildnumber", "abc"); }, {}, 7,
     "A:-7", nullptr, "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: abc, 6, 1"},
    {"VersionBelow100", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "majorversion", "0"); }, {},
     7, "A:-7", nullptr, "bad buildnumber or version of patch"},
    {"PatchMajorBelow2",
     [](ApplianceSpec &, PatchSpec &p) {
         Patch(p, "majorversion", "1");
         Patch(p, "minorversion", "50");
     },
     {}, 13, "A:-13", nullptr, "orgMajorVersion=6, patch version: 1"},
    {"SystemPartitionTooSmall",
     [](ApplianceSpec &, PatchSpec &p) { Patch(p, "extractsize", "60000"); }, {}, 16, "A:-16",
     "System volume is insufficient to extract upgrade patch, please backup all files and "
     "restore to factory default.",
     "System Partition is not sufficient. (65536 < 70240)"},
    // The installed system's version record.
    {"SystemWithoutUnique",
     [](ApplianceSpec &a, PatchSpec &) { SetKey(a.defaults, "unique", std::nullopt); }, {}, 8,
     "A:-8", nullptr, "fail to read company in ///etc.defaults/vexoinfo.conf"},
    {"SystemBuildZero", [](ApplianceSpec &a, PatchSpec &) { System(a, "buildnumber", "0"); }, {},
     6, "A:-6", nullptr, "bad buildnumber or version of system in [/]: 0, 6, 0"},
    {"SystemNegativeBuild",
     [](ApplianceSpec &a, PatchSpec &) { System(a, "buildnumber", "-9000"); }, {}, 6, "A:-6",
     nullptr, "bad buildnumber or version of system"},
    {"SystemWithoutMajor",
     [](ApplianceSpec &a, PatchSpec &) { System(a, "majorversion", std::nullopt); }, {}, 6,
     "A:-6", nullptr, "fail to read major version in ///etc.defaults/VERSION"},
    // The version rules.
    {"Intermediate21", Intermediate("2", "0", "3000"), {}, 20, "A:-20",
     "Please upgrade to ZEV 2.1 first.", "orgZEVVersion=200"},
    {"Intermediate43", Intermediate("4", "2", "3211"), {}, 20, "A:-20",
     "Please upgrade to ZEV 4.3 first.", "orgZEVVersion=402"},
    {"Intermediate50", Intermediate("4", "3", "4000"), {}, 20, "A:-20",
     "Please upgrade to ZEV 5.0 first.", "orgZEVVersion=403"},
    {"Intermediate52", Intermediate("5", "2", "5564"), {}, 20, "A:-20",
     "Please upgrade to ZEV 5.2-5565 first.", "orgZEVVersion=502"},
    {"Intermediate60", Intermediate("6", "0", "7320"), {}, 20, "A:-20",
     "Please upgrade to ZEV 6.0-7321 first.", "orgZEVVersion=600"},
    {"SameBuild", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "buildnumber", "7321"); }, {}, 10,
     "A:-10", nullptr, "orgBuildNumber = 7321, newBuildNumber=7321"},
    {"OlderBuild", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "buildnumber", "7000"); }, {}, 10,
     "A:-10", nullptr, "orgBuildNumber = 7321, newBuildNumber=7000"},
    {"OtherModel", [](ApplianceSpec &, PatchSpec &p) { Patch(p, "unique", "vexo_arm_other"); }, {},
     12, "A:-12", nullptr, "Org Unique = [vexo_x86_vx1], New Unique=[vexo_arm_other]"},
    {"SmallUpdateOtherModel",
     [](ApplianceSpec &, PatchSpec &p) { Patch(p, "unique", "vexo_arm_other"); },
     {"-r", "/volume1"}, 12, "A:-12", nullptr, "fail to analyze smallupdate Unique"},
    // Only root's own files of the patch are started or flashed: nothing else runs first.
    {"ManutilOfAnotherUser",
     [](ApplianceSpec &, PatchSpec &p) {
         p.files.push_back({"updater_manutil", "#!/bin/sh\ntouch /volume1/ran\n", 0755, 65534, 65534});
     },
     {}, 3, "A:-3", nullptr, "/volume1/upd@te/updater_manutil is not root's own file, refused"},
    {"ImageOfAnotherUser",
     [](ApplianceSpec &, PatchSpec &p) {
         p.noflash = false;
         p.files.push_back({"zImage", "kernel image\n", 0644, 65534, 65534});
     },
     {}, 3, "A:-3", nullptr, "/volume1/upd@te/zImage is not root's own file, refused"},
    {"BootLoaderScriptOfAnotherUser",
     [](ApplianceSpec &, PatchSpec &p) {
         p.noflash = false;
         p.files.push_back({"uboot_do_upd.sh", "touch /volume1/ran\n", 0644, 65534, 65534});
     },
     {}, 3, "A:-3", nullptr, "/volume1/upd@te/uboot_do_upd.sh is not root's own file, refused"},
    // The installation environment.
    // The flash record is reached first, at a mount of the run's own in a private directory.
    {"InstallNoSystemPartition",
     Installing([](ApplianceSpec &a, PatchSpec &) { a.system_fstype = "none"; }),
     {}, 5, "A:-5", nullptr, "fail to mount root partition at /run/vexoflash."},
    {"InstallDiskNewer", Installing([](ApplianceSpec &a, PatchSpec &) { DiskSystem(a, "7500"); }),
     {}, 10, "A:-10", nullptr, "orgBuildNumber = 7500, newBuildNumber=7400"},
    {"InstallPackagesNoRoom",
     Installing([](ApplianceSpec &a, PatchSpec &p) {
         System(a, "buildnumber", "7200");
         Patch(p, "packageextractsize", "40000000");
     }),
     {}, 16, "A:-16",
     "Insufficient capacity for update. Please make sure the volume has at least 78126.00 MB "
     "available.",
     "CheckPackageSize, err=-1"},
    {"DiskCheckWithoutDiskSystem", Installing(), {"-d", vexo::test::kPatchDir}, 0, "", nullptr,
     "Start of the updater..."},
    {"DiskCheckOlderPatch", Installing([](ApplianceSpec &a, PatchSpec &) { DiskSystem(a, "7500"); }),
     {"-d", vexo::test::kPatchDir}, 10, "", nullptr, "orgBuildNumber = 7500, newBuildNumber=7400"},
    {"DiskCheckSameBuild", Installing([](ApplianceSpec &a, PatchSpec &) { DiskSystem(a, "7400"); }),
     {"-d", vexo::test::kPatchDir}, 0, "", nullptr, "orgBuildNumber = 7400, newBuildNumber=7400"},
    {"DiskCheckNoSystemPartition",
     Installing([](ApplianceSpec &a, PatchSpec &) { a.system_fstype = "none"; }),
     {"-d", vexo::test::kPatchDir}, 5, "", nullptr, "fail to mount root partition at /tmpRoot"},
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, NothingStagedAndThePatchUnchanged) {
    VEXO_REQUIRE_APPLIANCE();
    const Refusal &c = GetParam();
    ApplianceSpec spec;
    PatchSpec patch;
    c.setup(spec, patch);
    Fixture fx;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
    fx.Collect(kMessage).Collect(kUpdateLog);
    RunSpec run;
    run.args = c.args;
    if (c.bareName) {
        run.program = "updater";
        run.cwd = spec.patch_dir;
    }
    const Result r = Sandbox(fx).Run([&] { return RunAndNote(appliance, spec.patch_dir, run); });
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["exit"], std::to_string(c.exit)) << r.Describe();
    EXPECT_EQ(notes["progress"], c.progress);
    EXPECT_EQ(notes["volume"], "lost+found upd@te");
    EXPECT_EQ(notes["patch"], "unchanged");
    EXPECT_EQ(notes["tmproot"], "free");
    if (c.message != nullptr) {
        EXPECT_EQ(r.File(kMessage).content, "extramsg=\"" + std::string(c.message) + "\"\n");
    } else {
        // No sentence: at most the empty file of root's that a run takes the name with.
        EXPECT_EQ(r.File(kMessage).content, "");
    }
    EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
    const auto lines = LogTexts(r.File(kUpdateLog).content);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Start of the update...");
    const bool failedRun = c.progress[0] != '\0' && std::string(c.progress) != "A:-21";
    if (failedRun) {
        EXPECT_EQ(lines.back(),
                  "Failed to accomplish the update! (errno = " + std::to_string(c.exit) + ")");
    } else {
        for (const auto &line : lines) {
            EXPECT_EQ(line.rfind("Failed to accomplish", 0), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A patch directory that cannot be named exactly ends the run before anything is touched
// (3): an argv[0] longer than its buffer, whose cut would name an ancestor directory, and a
// working directory too long for the name (a group update from there, "./updater -g").
TEST(UpdateRun, APatchDirectoryThatCannotBeNamedExactlyEndsTheRun) {
    VEXO_REQUIRE_APPLIANCE();
    struct Case {
        const char *what;
        bool deep;  // started as ./updater -g from a directory of more than 256 bytes
        const char *logged;
    } cases[] = {
        {"argv[0] longer than its buffer", false, "does not fit, refused"},
        {"a working directory too long for the name", true, "fail to get the patch directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
        fx.Collect(kUpdateLog);
        const bool deep = c.deep;
        const Result r = Sandbox(fx).Run([&appliance, deep] {
            RunSpec run;
            if (deep) {
                std::string dir = "/tmp";
                for (int i = 0; i < 6; ++i) {
                    dir += "/" + std::string(50, 'd');
                    ::mkdir(dir.c_str(), 0755);
                }
                if (::symlink(appliance.Program().c_str(), (dir + "/updater").c_str()) != 0) {
                    return 1;
                }
                run.program = "./updater";
                run.cwd = dir;
                run.args = {"-g"};
            } else {
                // Cut at 255 bytes and then at its last '/', the name would be /volume1.
                std::string path = "/volume1";
                while (path.size() < 250) path += "/.";
                run.program = path + "/upd@te/updater";
            }
            return RunAndNote(appliance, vexo::test::kPatchDir, run);
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), "3") << r.Describe();
        EXPECT_EQ(r.notes.at("progress"), "A:-3");
        EXPECT_EQ(r.notes.at("volume"), "lost+found upd@te");
        EXPECT_EQ(r.notes.at("patch"), "unchanged");
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
        EXPECT_FALSE(r.Logged("Start flash update"));
    }
}

// ---- Successful runs -------------------------------------------------------------------

constexpr char kDecompressed[] =
    "VexoUpgrade.tar VexoUpgradeIndexdb.txz VexoUpgradePackages checksum.vexo lost+found upd@te";
constexpr char kMoved[] =
    "VexoUpgrade.tar.gz VexoUpgradeIndexdb.txz VexoUpgradePackages checksum.vexo lost+found "
    "upd@te";
constexpr char kNothing[] = "lost+found upd@te";
constexpr char kNoFlashTrace[] = "C:0 C:70 C:100 R:0 R:0";
constexpr char kNoStagingTrace[] = "C:0 C:100 R:0 R:0";

enum class Copy { New, Old };

struct Success {
    const char *name;
    std::function<void(ApplianceSpec &, PatchSpec &)> setup;
    std::vector<std::string> args;
    const char *volume;  // the names on /volume1 after the run
    const char *trace;   // the progress records, the decompression's values taken out
    Copy copy;           // a new recovery copy, or the old one left
    const char *logged;  // a system-log line of the run ("" for none in particular)
    bool bareName = false;
};

auto MoveSizes(ApplianceSpec &, PatchSpec &p) { Patch(p, "packageextractsize", "60000"); }

const Success kSuccesses[] = {
    {"Decompressed", NoSetup, {}, kDecompressed, kNoFlashTrace, Copy::New,
     "Decompress hda1.tgz to VexoUpgrade.tar"},
    {"MovedWithoutRoom", MoveSizes, {}, kMoved, kNoFlashTrace, Copy::New,
     "Move hda1.tgz to VexoUpgrade.tar.gz"},
    // A patch whose checksum file has no line for its archive: moved, its line computed.
    {"MovedWithoutItsLine",
     [](ApplianceSpec &a, PatchSpec &p) {
         MoveSizes(a, p);
         p.unlisted = {"hda1.tgz"};
     },
     {}, kMoved, kNoFlashTrace, Copy::New,
     "checksum of /volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz is written"},
    {"DecompressFlagWithoutRoom", MoveSizes, {"-x"}, kDecompressed, kNoFlashTrace, Copy::New,
     "Decompress hda1.tgz to VexoUpgrade.tar"},
    {"ZeroSizesMove",
     [](ApplianceSpec &, PatchSpec &p) {
         for (const char *k : {"extractsize", "packageextractsize", "indexdbextractsize",
                               "vexohdpackimgextractsize"}) {
             Patch(p, k, "0");
         }
     },
     {}, kMoved, kNoFlashTrace, Copy::New, "Bad parameters 0"},
    {"SEnding", NoSetup, {"-s"}, kDecompressed, "C:0 C:70 C:100 S:0 S:0", Copy::New,
     "Congratulations!! The update has been completed!! Do configupdate when next bootup."},
    {"BareNameUsesVolumeUpdate", NoSetup, {}, kDecompressed, kNoFlashTrace, Copy::New,
     "==== Skip flash update ====", true},
    {"BlankAndShellCharacters",
     [](ApplianceSpec &a, PatchSpec &p) {
         a.patch_dir = "/volume1/my upd@te";
         p.files.push_back({"a;touch b", "data\n"});
         p.files.push_back({"$(touch c)", "data\n"});
     },
     {},
     "VexoUpgrade.tar VexoUpgradeIndexdb.txz VexoUpgradePackages checksum.vexo lost+found my "
     "upd@te",
     // A name with a blank cannot have a checksum line of its own: the copy is refused.
     kNoFlashTrace, Copy::Old, "failed to get checksum, file("},
    // A name from the patch is never taken for an option: the copy holds it, and -a agrees.
    {"OptionLikeFileName",
     [](ApplianceSpec &, PatchSpec &p) { p.files.push_back({"--help", "data\n"}); }, {},
     kDecompressed, kNoFlashTrace, Copy::New, "successfully backup image for System Migration"},
    {"InstallationEnvironment",
     Installing([](ApplianceSpec &a, PatchSpec &) {
         a.root_files.push_back({"/usr/vexo/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit 0\n", 0755});
     }),
     {}, kDecompressed, kNoFlashTrace, Copy::New, "Disable NCQ done"},
    {"InstallationEnvironmentPreCheckIsARun", Installing(), {"-p"}, kDecompressed, kNoFlashTrace,
     Copy::New, "==== Skip flash update ===="},
    {"InstallationEnvironmentHookIsARun", Installing(), {"-k", "pre"}, kDecompressed,
     kNoFlashTrace, Copy::New, "==== Skip flash update ===="},
    {"ManufacturingToolFailureGoesOn",
     [](ApplianceSpec &, PatchSpec &p) {
         p.files.push_back({"updater_manutil", "#!/bin/sh\n[ \"$2\" = /volume1 ] || exit 0\nexit 3\n", 0755});
     },
     {}, kDecompressed, kNoFlashTrace, Copy::New,
     "Fail to execute /volume1/upd@te/updater_manutil"},
    {"SmallUpdate", NoSetup, {"-r", "/volume1"}, kNothing, kNoStagingTrace, Copy::Old, ""},
    {"SmallUpdateWithMigrationBackup", NoSetup, {"-r", "/volume1", "-i"}, kNothing,
     kNoStagingTrace, Copy::New, "successfully backup image for System Migration"},
    {"GroupUpdate", NoSetup, {"-g"}, kNothing, kNoStagingTrace, Copy::Old, ""},
    // The language only picks the pre-check's texts: a long one is cut, the run goes on.
    {"LongLanguageIsCut", NoSetup, {"-l", "abcdefghijk"}, kDecompressed, kNoFlashTrace,
     Copy::New, ""},
    {"NoArchive", [](ApplianceSpec &, PatchSpec &p) { p.archive_bytes = 0; }, {},
     "VexoUpgradeIndexdb.txz VexoUpgradePackages lost+found upd@te", kNoFlashTrace, Copy::New,
     ""},
    {"PortcrateKeepsNoCopy",
     [](ApplianceSpec &a, PatchSpec &) { SetKey(a.defaults, "portcrate", "yes"); }, {},
     kDecompressed, kNoFlashTrace, Copy::Old, ""},
    {"ToolAndDiskPack",
     [](ApplianceSpec &, PatchSpec &p) {
         p.hdpack = true;
         p.fw_tool = true;
     },
     {},
     "VexoUpgrade.tar VexoUpgradeIndexdb.txz VexoUpgradePackages VexoUpgradeVexohdpackImg.txz "
     "checksum.vexo lost+found sas_fw_upgrade_tool upd@te",
     kNoFlashTrace, Copy::New, ""},
    {"EarlierLeftovers",
     [](ApplianceSpec &, PatchSpec &) {}, {}, kDecompressed, kNoFlashTrace, Copy::New, ""},
    {"CopyFailureIgnoredOnSingleHead",
     [](ApplianceSpec &, PatchSpec &p) { p.unlisted = {"VERSION"}; }, {}, kDecompressed,
     kNoFlashTrace, Copy::Old, "failed to get checksum, file(VERSION), Error[1]"},
};

void PrintTo(const Success &c, std::ostream *os) { *os << c.name; }

// Inside: the regular files of the patch that make up a recovery copy, with its checksum file.
std::string ExpectedCopy(const std::string &dir) {
    static const std::set<std::string> kNotCopied = {"hda1.tgz",      "indexdb.txz",
                                                     "vexohdpack_img.txz", "checksum.vexo",
                                                     "Quorvane.sig",  "RedBoot.msys"};
    std::vector<std::string> names = {"checksum.vexo"};
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && !e.is_symlink() && kNotCopied.count(name) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return Join(names);
}

// The name fields of a checksum file, sorted.
std::string ChecksumNames(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string a, b, name;
        words >> a >> b >> name;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return Join(names);
}

class SuccessTest : public testing::TestWithParam<Success> {};

TEST_P(SuccessTest, StagesForTheNextBoot) {
    VEXO_REQUIRE_APPLIANCE();
    const Success &c = GetParam();
    ApplianceSpec spec;
    PatchSpec patch;
    c.setup(spec, patch);
    Fixture fx;
    if (std::string(c.name) == "EarlierLeftovers") {
        fx.prepare = [] {
            fs::create_directories("/volume1/VexoUpgradePackages/packages");
            std::ofstream("/volume1/VexoUpgradePackages/old.spk") << "old";
            std::ofstream("/volume1/VexoUpgrade.tar.gz") << "stale";
        };
    }
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
    fx.Collect(kMessage);
    RunSpec run;
    run.args = c.args;
    run.trace = true;
    if (c.bareName) {
        run.program = "updater";
        run.cwd = spec.patch_dir;
    }
    const std::string dir = spec.patch_dir;
    const Result r = Sandbox(fx).Run([&] {
        const std::string copy = ExpectedCopy(dir);
        RunAndNote(appliance, dir, run);
        for (const char *staged : {"/volume1/VexoUpgrade.tar", "/volume1/VexoUpgrade.tar.gz"}) {
            if (fs::exists(staged)) {
                Sandbox::Note("staged", fs::path(staged).filename().string());
                Sandbox::Note("staged_size", std::to_string(fs::file_size(staged)));
            }
        }
        Sandbox::Note("update_log", vexo::test::ReadFile(kUpdateLog));
        Sandbox::Note("verify", std::to_string(VEXOChecksumFileVerify("/volume1", 0)));
        Sandbox::Note("checksum_names", ChecksumNames("/volume1/checksum.vexo"));
        Sandbox::Note("packages", Names("/volume1/VexoUpgradePackages"));
        Sandbox::Note("shell", fs::exists("/b") || fs::exists("/c") || fs::exists(dir + "/b") ||
                                       fs::exists(dir + "/c") || fs::exists("/volume1/b")
                                   ? "ran"
                                   : "never ran");
        fs::create_directories("/mnt");
        if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) == 0) {
            Sandbox::Note("copy", Names("/mnt/.vexo/patch"));
            Sandbox::Note("copy_expected", copy);
            Sandbox::Note("copy_verify", std::to_string(VEXOChecksumVerify("/mnt/.vexo/patch")));
            Sandbox::Note("copy_checksum_names", ChecksumNames("/mnt/.vexo/patch/checksum.vexo"));
            Sandbox::Note("a_check", std::to_string(
                                         RunUpdater(appliance.Program(), {"-a", "/mnt"}).exit_code));
            ::umount("/mnt");
        }
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["exit"], "0") << r.Describe();
    EXPECT_EQ(notes["progress"], std::string(c.trace).substr(std::string(c.trace).rfind(' ') + 1));
    if (notes["traced"] == "yes") {
        EXPECT_EQ(notes["trace"], c.trace);
    }
    EXPECT_EQ(notes["volume"], c.volume);
    EXPECT_EQ(notes["tmproot"], "free");
    EXPECT_EQ(notes["shell"], "never ran");
    if (c.logged[0] != '\0') {
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
    }
    // The staged archive and its one checksum line, which the next boot verifies.
    if (notes.count("staged") != 0) {
        EXPECT_EQ(notes["verify"], "0");
        EXPECT_EQ(notes["checksum_names"], notes["staged"]);
        if (notes["staged"] == "VexoUpgrade.tar") {
            EXPECT_EQ(notes["staged_size"], std::to_string(patch.archive_bytes));
        }
    } else {
        EXPECT_EQ(notes["checksum_names"], "");
    }
    if (std::string(c.volume).find("VexoUpgradePackages") != std::string::npos) {
        EXPECT_EQ(notes["packages"], "BarTool.spk FooUpdater.spk");
    }
    // The recovery copy: the patch's system files with exactly their own checksum lines.
    if (c.copy == Copy::New) {
        EXPECT_EQ(notes["copy"], notes["copy_expected"]);
        EXPECT_EQ(notes["copy_verify"], "0");
        EXPECT_EQ(notes["a_check"], "0");
        std::string files = " " + notes["copy"] + " ";
        files.erase(files.find(" checksum.vexo "), std::string(" checksum.vexo").size());
        EXPECT_EQ(" " + notes["copy_checksum_names"] + " ", files);
    } else {
        EXPECT_EQ(notes["copy"], "old-image");
    }
    const auto lines = LogTexts(notes["update_log"]);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Start of the update...");
    // The version rules ran (neither a small nor a group update) and said so.
    const bool analysed = std::find_if(c.args.begin(), c.args.end(), [](const std::string &a) {
                              return a == "-r" || a == "-g";
                          }) == c.args.end();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Upgrade from version 6.0.7321 to version 6.1.7400"),
              analysed ? 1 : 0)
        << notes["update_log"];
    EXPECT_EQ(lines.back(),
              "Congratulations!! The update has been completed!! Do configupdate when next "
              "bootup.");
}

INSTANTIATE_TEST_SUITE_P(Table, SuccessTest, testing::ValuesIn(kSuccesses),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- Failed runs after the analysis ------------------------------------------------------

struct Failure {
    const char *name;
    std::function<void(ApplianceSpec &, PatchSpec &)> setup;
    std::function<void()> prepare;  // inside, after the patch is written
    // The answer to system call 405; unset where the run fails anyway, so that the row also
    // runs under qemu-user, which cannot give that answer (the failure keeps its own code).
    std::optional<int> syscall405;
    std::vector<std::string> args;
    int exit;
    const char *progress;
    const char *volume;
    const char *message;  // nullptr: none written
    const char *logged;
    bool patchKept = true;  // false: the run staged the patch before it failed
};

// A mount point at the checksum line's name: nothing clears it, so nothing is staged.
void PlantChecksumMountPoint() {
    fs::create_directories("/volume1/checksum.vexo");
    if (::mount("leftover", "/volume1/checksum.vexo", "tmpfs", 0, "size=64k") != 0) {
        throw std::runtime_error("mount");
    }
}

const Failure kFailures[] = {
    {"StagedNameCannotBeCleared", MoveSizes, PlantChecksumMountPoint, std::nullopt, {}, 26,
     "C:-26", "checksum.vexo lost+found upd@te", nullptr,
     "/volume1/checksum.vexo is a mount point, no leftover of ours: left as it is"},
    {"DecompressionFails",
     [](ApplianceSpec &, PatchSpec &p) { p.files.push_back({"hda1.tgz", "not xz data"}); },
     nullptr, std::nullopt, {"-x"}, 26, "C:-26", kNothing, nullptr,
     "UPDTExecute(/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > "
     "'/volume1/.VexoUpgrade.new/VexoUpgrade.tar') fail."},
    {"RecoveryCopyFailsOnDualHead",
     [](ApplianceSpec &a, PatchSpec &p) {
         SetKey(a.defaults, "support_dual_head", "yes");
         p.unlisted = {"VERSION"};
     },
     nullptr, std::nullopt, {}, 61, "C:-61", kNothing, nullptr, "Failed to backup image"},
    // The refusal comes after the post-actions and is the run's only outcome: no success
    // record or lines before it.
    {"DriverBufferRefused", NoSetup, nullptr, EPERM, {}, 23, "C:-23", kDecompressed,
     "Please reboot the system and upgrade immediately.",
     "fail to malloc mtd driver buffer, error = 1, Operation not permitted", false},
    {"DriverBufferRefusedKeepsEarlierCode",
     [](ApplianceSpec &, PatchSpec &p) { Patch(p, "unique", "vexo_arm_other"); }, nullptr, EPERM,
     {}, 12, "A:-12", kNothing, nullptr, "fail to malloc mtd driver buffer, error = 1"},
    // A cksum that prints a line and fails gives no checksum line (the patch's checksum file
    // has none for its archive: the line is the one computed on the volume).
    {"CksumFails",
     [](ApplianceSpec &a, PatchSpec &p) {
         MoveSizes(a, p);
         p.unlisted = {"hda1.tgz"};
     },
     [] { vexo::test::WriteFile("/usr/bin/cksum", "#!/bin/sh\necho 1 2 $3\nexit 1\n"); },
     std::nullopt, {}, 26, "C:-26", "lost+found upd@te", nullptr, "cksum popen failed!"},
    // Flash images on a machine without a FIS directory: the flash step's directory read.
    {"FlashWithoutFisDirectory", [](ApplianceSpec &, PatchSpec &p) { p.noflash = false; },
     nullptr, ENOSYS, {}, 18, "P:-18", kNothing, nullptr, "fail to get partition info"},
};

void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

class FailureTest : public testing::TestWithParam<Failure> {};

TEST_P(FailureTest, EndsWithItsCodeAndKeepsThePatch) {
    VEXO_REQUIRE_APPLIANCE();
    const Failure &c = GetParam();
    ApplianceSpec spec;
    PatchSpec patch;
    c.setup(spec, patch);
    Fixture fx;
    if (c.prepare) fx.prepare = c.prepare;
    fx.syscall405 = c.syscall405;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
    fx.Collect(kMessage).Collect(kUpdateLog);
    RunSpec run;
    run.args = c.args;
    const Result r = Sandbox(fx).Run([&] { return RunAndNote(appliance, spec.patch_dir, run); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["exit"], std::to_string(c.exit)) << r.Describe();
    EXPECT_EQ(notes["progress"], c.progress);
    EXPECT_EQ(notes["volume"], c.volume);
    EXPECT_EQ(notes["patch"], c.patchKept ? "unchanged" : "changed") << notes["patch_names"];
    EXPECT_EQ(notes["tmproot"], "free");
    if (c.message != nullptr) {
        EXPECT_EQ(r.File(kMessage).content, "extramsg=\"" + std::string(c.message) + "\"\n");
    } else {
        EXPECT_EQ(r.File(kMessage).content, "");  // the empty file the name is taken with
    }
    EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
    EXPECT_EQ(LogTexts(r.File(kUpdateLog).content).back(),
              "Failed to accomplish the update! (errno = " + std::to_string(c.exit) + ")");
    // One run, one outcome.
    EXPECT_EQ(r.File(kUpdateLog).content.find("Congratulations"), std::string::npos);
    EXPECT_FALSE(r.Logged("Congratulations", LOG_ERR));
}

INSTANTIATE_TEST_SUITE_P(Table, FailureTest, testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// A system partition already on /tmpRoot is used as it is: -d, an installation-environment
// run and a running-system run go on as with /tmpRoot free (the recovery copy is written),
// while another device on /tmpRoot still gets the mount, and so does a /tmpRoot that shows
// the partition's device but not its root: a directory of it bound there, or the partition
// under a file system mounted over it, each showing a system newer than the patch. The
// version rules then read the partition's own system, and the recovery copy lands on it,
// never in what /tmpRoot showed.
TEST(UpdateRun, SystemPartitionAlreadyOnTmpRoot) {
    VEXO_REQUIRE_APPLIANCE();
    enum class Shows { Mounted, Bound, Covered };
    struct Case {
        const char *name;
        bool running;
        std::vector<std::string> args;
        const char *onTmpRoot;  // what stands mounted there before the run
        bool copied;            // a new recovery copy on the system partition
        bool alreadyLine;       // "already mounted" logged (no second mount)
        Shows shows = Shows::Mounted;
    };
    const Case cases[] = {
        {"DiskCheck", false, {"-d", vexo::test::kPatchDir}, "/dev/md0", false, true},
        {"InstallationEnvironment", false, {}, "/dev/md0", true, true},
        {"RunningSystem", true, {}, "/dev/md0", true, true},
        {"AnotherDeviceIsMountedOver", true, {}, "tmpfs", true, false},
        {"ADirectoryOfThePartitionBoundThere", false, {}, "/dev/md0", true, false, Shows::Bound},
        {"ATmpfsOverThePartition", false, {}, "/dev/md0", true, false, Shows::Covered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec spec;
        spec.running = c.running;
        if (!c.running) DiskSystem(spec, "7321");
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, {}, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            fs::create_directories("/tmpRoot");
            const bool tmpfs = std::string(c.onTmpRoot) == "tmpfs";
            // A system newer than the patch, which the version rules would refuse (10).
            const auto newer = [](const std::string &root) {
                fs::create_directories(root + "/etc.defaults");
                vexo::test::WriteFile(root + "/etc.defaults/VERSION",
                          "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                          "productversion=\"6.0\"\nbuildnumber=\"7500\"\n");
            };
            if (c.shows == Shows::Bound) {
                fs::create_directories("/mnt/sys");
                if (::mount(c.onTmpRoot, "/mnt/sys", "ext4", 0, nullptr) != 0) return 1;
                newer("/mnt/sys/sub");
                if (::mount("/mnt/sys/sub", "/tmpRoot", nullptr, MS_BIND, nullptr) != 0) return 1;
                ::umount2("/mnt/sys", MNT_DETACH);
            } else if (::mount(c.onTmpRoot, "/tmpRoot", tmpfs ? "tmpfs" : "ext4", 0, nullptr) != 0 ||
                       (c.shows == Shows::Covered &&
                        ::mount("tmpfs", "/tmpRoot", "tmpfs", 0, "size=1m") != 0)) {
                return 1;
            }
            if (c.shows == Shows::Covered) newer("/tmpRoot");
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), c.args).exit_code));
            Sandbox::Note("tmpRoot", MountedAt("/tmpRoot"));
            Sandbox::Note("volume", Names("/volume1"));
            fs::create_directories("/mnt");
            if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0) return 2;
            Sandbox::Note("copy", Names("/mnt/.vexo/patch"));
            ::umount("/mnt");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), "0") << r.Describe();
        EXPECT_FALSE(r.Logged("mount root partition failed", LOG_ERR)) << r.Describe();
        EXPECT_EQ(r.Logged("already mounted. dev=/dev/md0, path=/tmpRoot", LOG_ERR), c.alreadyLine)
            << r.Describe();
        if (c.args.empty()) {
            EXPECT_EQ(r.notes.at("volume"), kDecompressed);
        } else {
            // The check took nothing off that it did not put there.
            EXPECT_EQ(r.notes.at("tmpRoot"), c.onTmpRoot);
        }
        if (c.copied) {
            EXPECT_NE(r.notes.at("copy").find("checksum.vexo"), std::string::npos)
                << r.notes.at("copy");
            EXPECT_EQ(r.notes.at("copy").find("old-image"), std::string::npos);
        } else {
            EXPECT_EQ(r.notes.at("copy"), "old-image");
        }
    }
}

// The disk version check (-d) of the installation environment, started while an update run
// uses the system partition on /tmpRoot (right after the run's analysis, then its recovery
// copy, mounted it there), never runs beside it: it waits for the run's lock, and ends
// with 4 when the run outlasts its wait (here at once: the sandbox answers its sleeps). The
// run reads the disk's version and writes its recovery copy on the system partition, never
// into the ramdisk's empty /tmpRoot.
TEST(UpdateRun, TheDiskCheckNeverRunsBesideAnUpdateRun) {
    VEXO_REQUIRE_APPLIANCE();
    const struct {
        const char *name;
        const char *disk;  // the build of the system on the disk
        int nth;           // -d starts right after the run's nth mount on /tmpRoot
        const char *exit;
        bool copied;  // a new recovery copy on the system partition
    } cases[] = {
        // The patch (7400) is older than the disk's system: the version rule refuses it.
        {"at the analysis", "7500", 1, "10", false},
        {"at the recovery copy", "7321", 2, "0", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec spec;
        spec.running = false;
        DiskSystem(spec, c.disk);
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.instant_sleep = true;  // the check's wait for the run lock
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, {}, &error)) << error;
        const int nth = c.nth;
        const Result r = Sandbox(fx).Run([&appliance, nth] {
            // /bin/mount as the run calls it, then at its nth mount on /tmpRoot the check.
            if (::rename("/bin/mount", "/bin/mount.real") != 0) return 1;
            vexo::test::WriteFile(
                "/bin/mount",
                "#!/bin/sh\n/bin/mount.real \"$@\"; rc=$?\n"
                "for a; do last=$a; done\n"
                "if [ $rc = 0 ] && [ \"$last\" = /tmpRoot ]; then\n"
                "  n=$(( $(cat /vexo-tmproot-mounts 2>/dev/null || echo 0) + 1 ))\n"
                "  echo $n > /vexo-tmproot-mounts\n"
                "  if [ $n = " + std::to_string(nth) + " ]; then\n    " +
                    appliance.Program() + " -d " + vexo::test::kPatchDir +
                    "; echo $? > /vexo-disk-check\n"
                "  fi\n"
                "fi\n"
                "exit $rc\n");
            ::chmod("/bin/mount", 0755);
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            const std::string check = vexo::test::ReadFile("/vexo-disk-check");
            Sandbox::Note("check", check.empty() ? "never started" : check);
            fs::create_directories("/mnt");
            if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0) return 2;
            Sandbox::Note("copy", Names("/mnt/.vexo/patch"));
            ::umount("/mnt");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("check"), "4\n") << r.Describe();
        EXPECT_TRUE(r.Logged("another update run is in progress (/run/vexoupdate.lock was not had "
                             "within 300 seconds)",
                             LOG_ERR))
            << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), c.exit) << r.Describe();
        EXPECT_TRUE(r.Logged(std::string("orgBuildNumber = ") + c.disk + ", newBuildNumber=7400",
                             LOG_ERR))
            << r.Describe();
        if (c.copied) {
            EXPECT_NE(r.notes.at("copy").find("checksum.vexo"), std::string::npos)
                << r.notes.at("copy");
            EXPECT_EQ(r.notes.at("copy").find("old-image"), std::string::npos);
        } else {
            EXPECT_EQ(r.notes.at("copy"), "old-image");
        }
    }
}

// A failed staging gives the patch back whole: the same patch then runs to its end.
TEST(UpdateRun, TheSamePatchSucceedsAfterAFailedRun) {
    VEXO_REQUIRE_APPLIANCE();
    ApplianceSpec spec;
    PatchSpec patch;
    MoveSizes(spec, patch);
    Fixture fx;
    fx.prepare = [] { vexo::test::CksumFailsOnceAtTheMovedArchive(":"); };
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        const std::string before = Listing(spec.patch_dir);
        Sandbox::Note("first", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
        Sandbox::Note("kept", Listing(spec.patch_dir) == before ? "yes" : "no");
        Sandbox::Note("second", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
        Sandbox::Note("volume", Names("/volume1"));
        Sandbox::Note("verify", std::to_string(VEXOChecksumFileVerify("/volume1", 0)));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["first"], "26");
    EXPECT_EQ(notes["kept"], "yes");
    EXPECT_EQ(notes["second"], "0") << r.Describe();
    EXPECT_EQ(notes["volume"], kMoved);
    EXPECT_EQ(notes["verify"], "0");
}

// Links planted at the run's fixed names in /tmp are never written through, and a caller that
// ignores SIGCHLD does not break the run's waits for its children.
TEST(UpdateRun, PlantedLinksAndAnIgnoredSigchld) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    fx.File("/etc/victim", "untouched").Collect("/etc/victim");
    fx.Link("/tmp/checksum.vexo.recover", "/etc/victim");
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        Sandbox::Note("exit", std::to_string(
                                  RunUpdater(appliance.Program(), {}, false, "/", true).exit_code));
        Sandbox::Note("volume", Names("/volume1"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("volume"), kDecompressed);
    EXPECT_EQ(r.File("/etc/victim").content, "untouched");
    EXPECT_TRUE(r.Logged("successfully backup image for System Migration", LOG_ERR));
}

// The caller's umask decides nothing: under umask 0 every file and directory the run makes
// on the volume, itself or through the shell (the archive xz writes through the shell's
// redirection), and the update log, are writable by root alone.
TEST(UpdateRun, UnderUmaskZeroNothingTheRunMakesIsWritableByOthers) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        ::umask(0);
        Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
        Sandbox::Note("volume", Names("/volume1"));
        std::string open;
        for (const auto &e : std::filesystem::recursive_directory_iterator("/volume1")) {
            const std::string path = e.path().string();
            struct stat st {};
            if (path.rfind("/volume1/lost+found", 0) == 0 ||
                path.rfind("/volume1/upd@te", 0) == 0 || ::lstat(path.c_str(), &st) != 0) {
                continue;
            }
            if ((st.st_mode & 022) != 0 || st.st_uid != 0) open += path + " ";
        }
        struct stat log {};
        if (::lstat(SZF_UPDATE_LOG, &log) != 0 || (log.st_mode & 022) != 0 || log.st_uid != 0) {
            open += SZF_UPDATE_LOG;
        }
        Sandbox::Note("open", open);
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("volume"), kDecompressed);
    EXPECT_EQ(r.notes.at("open"), "");
}

// Whose patch directory: another user's directory (a /tmp/upd@te anyone may make before a
// group update on an eMMC model), a directory others may write (the patch's own or one
// above it) or a second name of a file ends the run with 3 before anything of the patch
// runs, reaches the flash or is moved; root's own /tmp/upd@te below the sticky /tmp runs.
TEST(UpdateRun, OnlyRootsOwnPatchDirectoryAndFilesRun) {
    VEXO_REQUIRE_APPLIANCE();
    using Plant = std::function<void(const std::string &)>;
    auto chmodDir = [](const char *szDir, mode_t mode) {
        return [=](const std::string &) {
            if (::chmod(szDir, mode) != 0) throw std::runtime_error("chmod");
        };
    };
    struct Case {
        const char *name;
        bool groupFromTmp;  // -g on an eMMC model, started by a bare name from /tmp/upd@te
        Plant plant;        // after the patch is written
        int exit;
        const char *logged;
    };
    const Case cases[] = {
        {"another user's /tmp/upd@te", true,
         [](const std::string &dir) {
             if (::chown(dir.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
         },
         3, "patch directory /tmp/upd@te refused: /tmp/upd@te is not root's own (owner 65534, "},
        {"a second name of root's file as the manutil", false,
         [](const std::string &dir) {
             if (::unlink((dir + "/updater_manutil").c_str()) != 0 ||
                 ::link((dir + "/VERSION").c_str(), (dir + "/updater_manutil").c_str()) != 0)
                 throw std::runtime_error("link");
         },
         3, "/volume1/upd@te/updater_manutil has 2 names, refused (owner 0, mode 0644)"},
        {"root's patch directory that everybody may write", false,
         chmodDir("/volume1/upd@te", 0777), 3,
         "patch directory /volume1/upd@te refused: /volume1/upd@te may be written by others "
         "than root (owner 0, mode 0777)"},
        {"root's sticky patch directory that everybody may write", false,
         chmodDir("/volume1/upd@te", 01777), 3,
         "patch directory /volume1/upd@te refused: /volume1/upd@te may be written by others "
         "than root (owner 0, mode 1777)"},
        {"root's patch directory that the user's group may write", false,
         [](const std::string &dir) {
             if (::chown(dir.c_str(), 0, 65534) != 0 || ::chmod(dir.c_str(), 0775) != 0)
                 throw std::runtime_error("chown");
         },
         3, "patch directory /volume1/upd@te refused: /volume1/upd@te may be written by others "
            "than root (owner 0, mode 0775)"},
        {"a volume above the patch that everybody may write", false,
         chmodDir("/volume1", 0777), 3,
         "patch directory /volume1/upd@te refused: /volume1 may be written by others than root "
         "(owner 0, mode 0777)"},
        {"root's /tmp/upd@te below the sticky /tmp", true, [](const std::string &) {}, 0,
         "Start of the updater..."},
    };
    for (const Case &c : cases) {
        ApplianceSpec spec;
        PatchSpec patch;
        // Images and a manutil of root's own: a refused run must start and flash none of them.
        patch.noflash = false;
        patch.files.push_back({"updater_manutil", "#!/bin/sh\ntouch /ran\n", 0755, 0, 0});
        if (c.groupFromTmp) {
            spec.defaults.push_back({"support_emmc_boot", "yes"});
            spec.patch_dir = "/tmp/upd@te";
        }
        if (c.exit == 0) {
            patch.noflash = true;
        } else {
            patch.files.push_back({"zImage", "kernel image\n", 0644, 0, 0});
        }
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.prepare = [dir = spec.patch_dir, plant = c.plant] { plant(dir); };
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << c.name << ": " << error;
        fx.Collect("/ran");
        RunSpec run;
        if (c.groupFromTmp) {
            run.args = {"-g"};
            run.program = "updater";
            run.cwd = spec.patch_dir;
        }
        const Result r = Sandbox(fx).Run([&] { return RunAndNote(appliance, spec.patch_dir, run); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), std::to_string(c.exit)) << c.name << "\n" << r.Describe();
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << c.name << "\n" << r.Describe();
        if (c.exit == 0) {
            EXPECT_TRUE(r.File("/ran").exists()) << c.name;
            continue;
        }
        // Nothing ran, reached the flash or was moved.
        EXPECT_EQ(r.notes.at("progress"), "A:-3") << c.name;
        EXPECT_FALSE(r.File("/ran").exists()) << c.name;
        EXPECT_FALSE(r.Logged("Start flash update")) << c.name;
        EXPECT_FALSE(r.Logged("exist, execute")) << c.name;
        EXPECT_EQ(r.notes.at("patch"), "unchanged") << c.name;
        if (!c.groupFromTmp) {
            EXPECT_EQ(r.notes.at("volume"), "lost+found upd@te") << c.name;
        }
    }
}

// Another user who may write the patch directory keeps creating and renaming a manutil of
// their own in it and exchanging a same-size image with root's: every run is refused before
// anything of the patch is used, never only the runs the user happens to lose.
TEST(UpdateRun, APatchDirectoryRacedByAnotherUserIsRefusedEveryTime) {
    VEXO_REQUIRE_APPLIANCE();
    // A fault winning one round in two slips through 16 rounds once in 65536.
    constexpr int kRounds = 16;
    PatchSpec patch;
    patch.noflash = false;
    patch.files.push_back({"zImage", std::string(4096, 'K'), 0644, 0, 0});
    Fixture fx;
    fx.syscall405 = ENOSYS;
    fx.prepare = [] {
        if (::chmod("/volume1/upd@te", 01777) != 0) throw std::runtime_error("chmod");
    };
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
    fx.Collect("/volume1/ran");
    const Result r = Sandbox(fx).Run([&] {
        const pid_t racer = ::fork();
        if (racer == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            ::chdir("/volume1/upd@te");
            const std::string script = "#!/bin/sh\ntouch /volume1/ran\n";
            const std::string image(4096, 'Z');
            for (unsigned i = 0;; ++i) {
                const int m = ::open(".m", O_WRONLY | O_CREAT | O_TRUNC, 0755);
                if (m >= 0) {
                    (void)!::write(m, script.data(), script.size());
                    ::close(m);
                    ::rename(".m", "updater_manutil");
                }
                const int z = ::open(".z", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (z >= 0) {
                    (void)!::write(z, image.data(), image.size());
                    ::close(z);
                    ::renameat2(AT_FDCWD, ".z", AT_FDCWD, "zImage", RENAME_EXCHANGE);
                }
                if (i % 2 == 0) ::unlink("updater_manutil");
            }
        }
        int refused = 0;
        for (int round = 0; round < kRounds; ++round) {
            const auto run = RunUpdater(appliance.Program(), {});
            refused += run.exit_code == 3 ? 1 : 0;
        }
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        Sandbox::Note("refused", std::to_string(refused));
        Sandbox::Note("volume", Names("/volume1"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("refused"), std::to_string(kRounds)) << r.Describe();
    EXPECT_FALSE(r.File("/volume1/ran").exists());
    EXPECT_FALSE(r.Logged("exist, execute"));
    EXPECT_FALSE(r.Logged("Start flash update"));
    EXPECT_TRUE(r.Logged("patch directory /volume1/upd@te refused: /volume1/upd@te may be "
                         "written by others than root (owner 0, mode 1777)",
                         LOG_ERR));
}

// Runs body as the other user (uid and gid 65534) in a child; throws when it fails, so a
// plant that the user could not make never passes for one that was refused.
void AsOtherUser(const std::function<bool()> &body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the other user's step failed");
}

bool Overwrite(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                   static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

void Modes(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
    if (::lchown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chown " + path);
}

// Every file and directory of the patch the run executes, flashes, moves, stages, checksums
// or decides by must be root's own and writable by neither group nor others: one the other
// user owns or may write (and, for the tool and an image, did rewrite) ends the run with 3
// before anything of the patch runs, reaches the flash or is staged, naming the file, its
// owner and its mode. The same patch all root's own runs.
TEST(UpdateRun, EveryFileOfThePatchMustBeRootsOnly) {
    VEXO_REQUIRE_APPLIANCE();
    using Plant = std::function<void(const std::string &)>;
    auto modes = [](const char *name, uid_t uid, gid_t gid, mode_t mode) {
        return [=](const std::string &dir) { Modes(dir + "/" + name, uid, gid, mode); };
    };
    // The mode lets the user rewrite the file, and they do.
    auto rewritten = [](const char *name, gid_t gid, mode_t mode, std::string text) {
        return [=](const std::string &dir) {
            const std::string path = dir + "/" + name;
            Modes(path, 0, gid, mode);
            AsOtherUser([&] { return Overwrite(path, text); });
        };
    };
    const std::string theirs = "#!/bin/sh\ntouch /ran-by-user\n";
    struct Case {
        const char *name;
        bool flash;  // without the no-flash marker
        Plant plant;
        const char *logged;  // after "/volume1/upd@te/"
    };
    const Case cases[] = {
        {"the tool, 0757, rewritten by the user", false,
         rewritten("updater_manutil", 0, 0757, theirs),
         "updater_manutil may be written by others than root, refused (owner 0, mode 0757)"},
        {"the tool, 0775 with the user's group, rewritten", false,
         rewritten("updater_manutil", 65534, 0775, theirs),
         "updater_manutil may be written by others than root, refused (owner 0, mode 0775)"},
        {"an image, 0757, rewritten by the user", true, rewritten("zImage", 0, 0757, "theirs\n"),
         "zImage may be written by others than root, refused (owner 0, mode 0757)"},
        {"an image, 0775 with the user's group, rewritten", true,
         rewritten("zImage", 65534, 0775, "theirs\n"),
         "zImage may be written by others than root, refused (owner 0, mode 0775)"},
        {"the MTD boot loader image of the user's", true, modes("RedBoot.msys", 65534, 65534, 0644),
         "RedBoot.msys is not root's own file, refused (owner 65534, mode 0644)"},
        {"the boot-loader script, 0666", true, modes("uboot_do_upd.sh", 0, 0, 0666),
         "uboot_do_upd.sh may be written by others than root, refused (owner 0, mode 0666)"},
        {"the system archive, 0666", false, modes("hda1.tgz", 0, 0, 0666),
         "hda1.tgz may be written by others than root, refused (owner 0, mode 0666)"},
        {"the checksum file of the user's", false, modes("checksum.vexo", 65534, 65534, 0644),
         "checksum.vexo is not root's own file, refused (owner 65534, mode 0644)"},
        {"the version record, 0646", false, modes("VERSION", 0, 0, 0646),
         "VERSION may be written by others than root, refused (owner 0, mode 0646)"},
        {"the no-flash marker of the user's", false, modes("noflashupdate", 65534, 65534, 0644),
         "noflashupdate is not root's own file, refused (owner 65534, mode 0644)"},
        {"packages/ that everybody may write", false, modes("packages", 0, 0, 0777),
         "packages may be written by others than root, refused (owner 0, mode 0777)"},
        {"packages/ of the user's", false, modes("packages", 65534, 65534, 0755),
         "packages is not root's own directory, refused (owner 65534, mode 0755)"},
        {"a package of the user's", false, modes("packages/FooUpdater.spk", 65534, 65534, 0644),
         "packages/FooUpdater.spk is not root's own file, refused (owner 65534, mode 0644)"},
        {"the index archive, 0664 with the user's group", false,
         modes("indexdb.txz", 0, 65534, 0664),
         "indexdb.txz may be written by others than root, refused (owner 0, mode 0664)"},
        {"the disk-pack image of the user's", false,
         modes("vexohdpack_img.txz", 65534, 65534, 0644),
         "vexohdpack_img.txz is not root's own file, refused (owner 65534, mode 0644)"},
        {"the firmware tool, 0777", false, modes("sas_fw_upgrade_tool", 0, 0, 0777),
         "sas_fw_upgrade_tool may be written by others than root, refused (owner 0, mode 0777)"},
        {"a link in the patch", true,
         [](const std::string &dir) {
             if (::symlink("/etc/shadow", (dir + "/rd.bin").c_str()) != 0)
                 throw std::runtime_error("symlink");
         },
         "rd.bin is no regular file, refused (owner 0, mode 0777)"},
        {"all root's own", false, [](const std::string &) {}, nullptr},
    };
    for (const Case &c : cases) {
        PatchSpec patch;
        patch.noflash = !c.flash;
        patch.hdpack = true;
        patch.fw_tool = true;
        patch.files.push_back({"updater_manutil", "#!/bin/sh\ntouch /ran\n", 0755, 0, 0});
        patch.files.push_back({"zImage", "kernel image\n", 0644, 0, 0});
        patch.files.push_back({"RedBoot.msys", "boot loader\n", 0644, 0, 0});
        patch.files.push_back({"uboot_do_upd.sh", "exit 0\n", 0644, 0, 0});
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.prepare = [plant = c.plant] { plant(vexo::test::kPatchDir); };
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << c.name << ": " << error;
        fx.Collect("/ran").Collect("/ran-by-user").Collect("/etc/shadow");
        const Result r = Sandbox(fx).Run(
            [&] { return RunAndNote(appliance, vexo::test::kPatchDir, {}); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_FALSE(r.File("/ran-by-user").exists()) << c.name;
        if (c.logged == nullptr) {
            EXPECT_EQ(r.notes.at("exit"), "0") << c.name << "\n" << r.Describe();
            EXPECT_TRUE(r.File("/ran").exists()) << c.name;
            continue;
        }
        EXPECT_EQ(r.notes.at("exit"), "3") << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("progress"), "A:-3") << c.name;
        EXPECT_TRUE(r.Logged(std::string(vexo::test::kPatchDir) + "/" + c.logged, LOG_ERR))
            << c.name << "\n" << r.Describe();
        EXPECT_FALSE(r.File("/ran").exists()) << c.name;
        EXPECT_FALSE(r.Logged("exist, execute")) << c.name;
        EXPECT_FALSE(r.Logged("Start flash update")) << c.name;
        EXPECT_EQ(r.notes.at("volume"), kNothing) << c.name;
        EXPECT_EQ(r.notes.at("patch"), "unchanged") << c.name;
    }
}

// The volume the run stages on, and every directory above it, must be root's alone, sticky
// or not: the run makes new names there by name. A link or the other user's own file at a
// staged name on a sticky volume, a -v volume everybody may write, another user's or a link:
// the run ends with 3 before anything runs or is staged, and what the user planted (and
// what their link points at) stays as it was.
TEST(UpdateRun, TheVolumeMustBeRootsAlone) {
    VEXO_REQUIRE_APPLIANCE();
    const char *const kStaged[] = {"VexoUpgrade.tar",        "VexoUpgrade.tar.gz",
                                   "checksum.vexo",          "VexoUpgradeIndexdb.txz",
                                   "VexoUpgradeVexohdpackImg.txz", "sas_fw_upgrade_tool"};
    const char *const kStagedDirs[] = {"VexoUpgradePackages", "vexob@ckup"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void()> plant;
        const char *logged;
        std::string volume;  // /volume1 afterwards
    };
    const std::string sticky = "volume /volume1 refused: /volume1 may be written by others "
                               "than root (owner 0, mode 1777)";
    auto stickyVolume = [] {
        if (::chmod("/volume1", 01777) != 0) throw std::runtime_error("chmod");
    };
    const Case cases[] = {
        {"a sticky volume with the user's link at the archive's name", {"-x"},
         [=] {
             stickyVolume();
             AsOtherUser([] { return ::symlink("/etc/victim", "/volume1/VexoUpgrade.tar") == 0; });
         },
         sticky.c_str(), "VexoUpgrade.tar lost+found upd@te"},
        {"a sticky volume with the user's own file at every staged name", {},
         [=] {
             stickyVolume();
             AsOtherUser([&] {
                 bool ok = true;
                 for (const char *name : kStaged)
                     ok = vexo::test::WriteFile(std::string("/volume1/") + name, "theirs\n") && ok;
                 for (const char *name : kStagedDirs)
                     ok = ::mkdir((std::string("/volume1/") + name).c_str(), 0777) == 0 && ok;
                 return ok;
             });
         },
         sticky.c_str(),
         "VexoUpgrade.tar VexoUpgrade.tar.gz VexoUpgradeIndexdb.txz VexoUpgradePackages "
         "VexoUpgradeVexohdpackImg.txz checksum.vexo lost+found sas_fw_upgrade_tool upd@te "
         "vexob@ckup"},
        {"a small update on a sticky volume", {"-r", "/volume1"}, stickyVolume, sticky.c_str(),
         kNothing},
        {"-v of a volume everybody may write", {"-v", "/volume2"},
         [] {
             if (::mkdir("/volume2", 0777) != 0) throw std::runtime_error("mkdir");
         },
         "volume /volume2 refused: /volume2 may be written by others than root (owner 0, mode "
         "0777)",
         kNothing},
        {"-v of another user's volume", {"-v", "/volume2"},
         [] {
             if (::mkdir("/volume2", 0755) != 0 || ::chown("/volume2", 65534, 65534) != 0)
                 throw std::runtime_error("mkdir");
         },
         "volume /volume2 refused: /volume2 is not root's own (owner 65534, mode 0755)", kNothing},
        {"-v of a link", {"-v", "/volume2"},
         [] {
             if (::symlink("/volume1", "/volume2") != 0) throw std::runtime_error("symlink");
         },
         "volume /volume2 refused: fail to open /volume2 [Too many levels of symbolic links]",
         kNothing},
    };
    for (const Case &c : cases) {
        PatchSpec patch;
        patch.hdpack = true;
        patch.fw_tool = true;
        patch.files.push_back({"updater_manutil", "#!/bin/sh\ntouch /ran\n", 0755, 0, 0});
        Fixture fx;
        fx.syscall405 = ENOSYS;
        fx.File("/etc/victim", "untouched").Collect("/etc/victim");
        fx.prepare = c.plant;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << c.name << ": " << error;
        fx.Collect("/ran");
        for (const char *name : kStaged) fx.Collect(std::string("/volume1/") + name);
        RunSpec run;
        run.args = c.args;
        const Result r = Sandbox(fx).Run(
            [&] { return RunAndNote(appliance, vexo::test::kPatchDir, run); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), "3") << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("progress"), "A:-3") << c.name;
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << c.name << "\n" << r.Describe();
        EXPECT_FALSE(r.File("/ran").exists()) << c.name;
        EXPECT_FALSE(r.Logged("exist, execute")) << c.name;
        EXPECT_EQ(r.notes.at("volume"), c.volume) << c.name;
        EXPECT_EQ(r.notes.at("patch"), "unchanged") << c.name;
        EXPECT_EQ(r.File("/etc/victim").content, "untouched") << c.name;
        for (const char *name : kStaged) {
            const auto &f = r.File(std::string("/volume1/") + name);
            if (f.exists() && f.type == vexo::test::FileState::Regular) {
                EXPECT_EQ(f.content, "theirs\n") << c.name << ": " << name;
                EXPECT_EQ(f.uid, 65534u) << c.name << ": " << name;
            }
        }
    }
}

// Any user may hold a shared lock on the status files, as the interface's reader does.
// Held for the whole of a refused run, it keeps neither record out: the interface reads
// this run's failure (never the earlier run's success) and this run's sentence, each in a
// file of root's that others cannot write.
TEST(UpdateRun, AnotherUsersLockKeepsNoRecordOut) {
    VEXO_REQUIRE_APPLIANCE();
    struct Case {
        const char *name;
        std::vector<const char *> locked;
        std::function<void(ApplianceSpec &, PatchSpec &)> setup;
        const char *exit;
        const char *progress;
        const char *message;
    };
    const Case cases[] = {
        {"the progress record", {kProgress},
         [](ApplianceSpec &, PatchSpec &p) { Patch(p, "buildnumber", "7321"); }, "10", "A:-10",
         nullptr},
        {"the message file", {kMessage},
         [](ApplianceSpec &, PatchSpec &p) { Patch(p, "extractsize", "60000"); }, "16", "A:-16",
         "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all "
         "files and restore to factory default.\"\n"},
        {"both", {kProgress, kMessage},
         [](ApplianceSpec &, PatchSpec &p) { Patch(p, "extractsize", "60000"); }, "16", "A:-16",
         "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all "
         "files and restore to factory default.\"\n"},
    };
    for (const Case &c : cases) {
        ApplianceSpec spec;
        PatchSpec patch;
        c.setup(spec, patch);
        Fixture fx;
        fx.syscall405 = ENOSYS;
        // What an earlier, successful run left.
        fx.File(kProgress, "R:0:      ").File(kMessage, "extramsg=\"an earlier sentence\"\n");
        fx.Collect(kProgress).Collect(kMessage);
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << c.name << ": " << error;
        const Result r = Sandbox(fx).Run([&] {
            std::vector<std::unique_ptr<vexo::test::LockHolder>> holders;
            bool held = true;
            for (const char *path : c.locked) {
                holders.push_back(std::make_unique<vexo::test::LockHolder>(path, 65534, LOCK_SH));
                held = held && holders.back()->held();
            }
            const int exit = held ? RunUpdater(appliance.Program(), {}).exit_code : -1;
            Sandbox::Note("progress", vexo::test::ReadProgress());
            Sandbox::Note("exit", held ? std::to_string(exit) : "the lock was not held");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), c.exit) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("progress"), c.progress) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(r.File(kMessage).content, c.message) << c.name;
        }
        for (const char *path : {kProgress, kMessage}) {
            const auto &f = r.File(path);
            EXPECT_EQ(f.type, vexo::test::FileState::Regular) << c.name << ": " << path;
            EXPECT_EQ(f.uid, 0u) << c.name << ": " << path;
            EXPECT_EQ(f.mode & 022, 0u) << c.name << ": " << path;
        }
        EXPECT_FALSE(r.Logged("Failed to write")) << c.name << "\n" << r.Describe();
    }
}

// The no-free-inode table. Another user uses up a small /tmp (inodes, bytes or both) and
// keeps spare files holding their own record, renaming one onto the record's name whenever
// it is free (a rename needs no inode); or root's earlier record stands there under their
// shared lock. No failed run reads as success, nor shows their sentence:
// - their file is taken over in place (or, where /tmp has room for a new file, replaced), and
//   the name stays root's to the run's last record, so no spare of theirs comes back;
// - where their process still holds the file it left there open for writing, the run changes
//   nothing (nothing staged, no flash: it stops before its checks) and ends with 4, its
//   failure record in the file, root's now, and the log naming the process.
TEST(UpdateRun, TheNoFreeInodeTable) {
    VEXO_REQUIRE_APPLIANCE();
    using vexo::test::Room;
    enum class At { kTheirSpares, kTheirHeldSpares, kRootsLocked };
    constexpr char kTheirMessage[] = "extramsg=\"Update complete.\"\n";
    constexpr char kTooBig[] =
        "System volume is insufficient to extract upgrade patch, please backup all files and "
        "restore to factory default.";
    struct Case {
        const char *path;  // the record attacked
        At at;
        Room room;
        bool goodPatch;        // else one that fails: 10 (progress rows), 16 (message rows)
        const char *exit;
        const char *progress;  // as the interface reads it
        const char *extramsg;  // the message file's extramsg as a reader gets it, "-": none
    };
    const Case cases[] = {
        {kProgress, At::kTheirSpares, Room::kInodes, false, "10", "A:-10", "-"},
        {kProgress, At::kTheirSpares, Room::kBoth, false, "10", "A:-10", "-"},
        {kProgress, At::kTheirHeldSpares, Room::kInodes, true, "4", "A:-4", "-"},
        {kProgress, At::kTheirHeldSpares, Room::kBoth, true, "4", "A:-4", "-"},
        {kProgress, At::kRootsLocked, Room::kInodes, false, "10", "A:-10", "-"},
        {kProgress, At::kRootsLocked, Room::kBoth, false, "10", "A:-10", "-"},
        {kMessage, At::kTheirSpares, Room::kInodes, false, "16", "A:-16", kTooBig},
        {kMessage, At::kTheirSpares, Room::kBoth, false, "16", "A:-16", kTooBig},
        {kMessage, At::kTheirHeldSpares, Room::kInodes, true, "4", "A:-4", "-"},
        {kMessage, At::kTheirHeldSpares, Room::kBoth, true, "4", "A:-4", "-"},
    };
    for (const Case &c : cases) {
        const bool held = c.at == At::kTheirHeldSpares;
        const std::string name = std::string(c.path) + ", " +
                                 (c.at == At::kRootsLocked ? "root's locked"
                                  : held                   ? "their held spares"
                                                           : "their spares") +
                                 ", " + vexo::test::RoomName(c.room) + " used up";
        const bool progressRow = std::strcmp(c.path, kProgress) == 0;
        ApplianceSpec spec;
        PatchSpec patch;
        if (!c.goodPatch) {
            if (progressRow) {
                Patch(patch, "buildnumber", "7321");
            } else {
                Patch(patch, "extractsize", "60000");
            }
        }
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << name << ": " << error;
        const Result r = Sandbox(fx).Run([&] {
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,nr_inodes=32,mode=1777") != 0) return 1;
            // What an earlier, successful run left: root's own records.
            if (!vexo::test::WriteFile(kProgress, "R:0:      ") || ::chmod(kProgress, 0644) != 0) {
                return 2;
            }
            std::optional<vexo::test::SpareRenamer> spares;
            std::optional<vexo::test::LockHolder> holder;
            if (c.at == At::kRootsLocked) {
                holder.emplace(c.path, 65534, LOCK_SH);
                if (!holder->held()) return 3;
            } else {
                if (progressRow && ::unlink(kProgress) != 0) return 4;
                spares.emplace(65534, c.path, progressRow ? "R:0:      " : kTheirMessage, 6, held);
                if (!spares->ready()) return 5;
            }
            if (!vexo::test::FillAs(65534, "/tmp", c.room)) return 6;
            const int exit = RunUpdater(appliance.Program(), {}).exit_code;
            Sandbox::Note("exit", std::to_string(exit));
            for (const char *path : {kProgress, kMessage}) {
                struct stat st {};
                if (::lstat(path, &st) == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
                    Sandbox::Note("not root's", path);
                }
            }
            Sandbox::Note("progress", vexo::test::ReadProgress());
            char value[512] = {};
            const bool sentence =
                KOVACFileGetKeyValue(kMessage, "extramsg", value, sizeof value, 0) > 0;
            Sandbox::Note("extramsg", sentence ? value : "-");
            Sandbox::Note("volume", Names("/volume1"));
            Sandbox::Note("holder", spares ? std::to_string(spares->pid()) : "");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), c.exit) << name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.count("not root's"), 0u) << name;
        EXPECT_EQ(r.notes.at("progress"), c.progress) << name;
        EXPECT_EQ(r.notes.at("extramsg"), c.extramsg) << name;
        if (held) {
            EXPECT_EQ(r.notes.at("volume"), kNothing) << name;
            EXPECT_TRUE(r.Logged(std::string(c.path) + " is held open by process " +
                                     r.notes.at("holder") + " (their-spares) of user 65534, "
                                     "which can still write it",
                                 LOG_ERR))
                << name << "\n" << r.Describe();
            EXPECT_TRUE(r.Logged(
                "another process can write the update's records: nothing is changed", LOG_ERR));
            EXPECT_FALSE(r.Logged("orgBuildNumber")) << name << ": the run went on to its checks";
        }
    }
}

// A filesystem mounted on a record's name (another user's FUSE mount may say its file is
// root's) is none of the run's: the run changes nothing, ends with 4 and says why; nothing
// is written through the mount.
TEST(UpdateRun, AMountAtARecordNameStopsTheRun) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        if (::mkdir("/mnt-other", 0755) != 0 ||
            ::mount("tmpfs", "/mnt-other", "tmpfs", 0, "size=16k") != 0 ||
            !vexo::test::WriteFile("/mnt-other/f", "R:0:      ") ||
            ::chmod("/mnt-other/f", 0644) != 0 || !vexo::test::WriteFile(kMessage, "") ||
            ::mount("/mnt-other/f", kMessage, nullptr, MS_BIND, nullptr) != 0) {
            return 1;
        }
        const int exit = RunUpdater(appliance.Program(), {}).exit_code;
        Sandbox::Note("exit", std::to_string(exit));
        Sandbox::Note("progress", vexo::test::ReadProgress());
        Sandbox::Note("mounted", vexo::test::ReadFile("/mnt-other/f"));
        Sandbox::Note("volume", Names("/volume1"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "4") << r.Describe();
    EXPECT_EQ(r.notes.at("progress"), "A:-4");
    EXPECT_EQ(r.notes.at("mounted"), "R:0:      ");
    EXPECT_EQ(r.notes.at("volume"), kNothing);
    EXPECT_TRUE(r.Logged("/tmp/update.message is a mount the run did not make", LOG_ERR))
        << r.Describe();
}

// Another user's FUSE mount at the progress name, whether root may enter it (allow_other)
// or not, is taken off the name, never asked anything (its server could keep the run waiting
// for ever, or answer R:0 for the interface), and the run goes on with root's own record.
// With allow_other they can stack five there, one on another: every one is taken off.
TEST(UpdateRun, AnotherUsersFuseMountAtARecordNameIsTakenOff) {
    VEXO_REQUIRE_APPLIANCE();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int kMostStacked = 5;
    for (const bool allowOther : {true, false}) {
        SCOPED_TRACE(allowOther ? "allow_other" : "root kept out");
        // (Without allow_other, fusermount3 cannot reach their own mount to stack another.)
        const int stacked = allowOther ? kMostStacked : 1;
        Fixture fx;
        fx.syscall405 = ENOSYS;
        vexo::test::FusePlantFixture(fx, allowOther);
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            vexo::test::FusePlant plants[kMostStacked];
            for (int i = 0; i < stacked; ++i) {
                const std::string mounted = plants[i].Mount(
                    kProgress, 65534,
                    std::string("fsname=R:0,subtype=plant") + (allowOther ? ",allow_other" : ""),
                    true);
                if (!mounted.empty()) {
                    Sandbox::Note("plant", mounted);
                    return 1;
                }
            }
            for (vexo::test::FusePlant &plant : plants) plant.Requests();  // the mounting's own
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            std::string asked;
            for (vexo::test::FusePlant &plant : plants) asked += plant.Requests();
            Sandbox::Note("asked", asked);
            Sandbox::Note("progress", vexo::test::ReadProgress());
            struct stat st {};
            Sandbox::Note("roots", ::lstat(kProgress, &st) == 0 && S_ISREG(st.st_mode) &&
                                           st.st_uid == 0 && !vexo::IsMountRoot(kProgress)
                                       ? "yes"
                                       : "no");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), "0") << r.Describe();
        EXPECT_EQ(r.notes.at("asked"), "") << r.Describe();
        EXPECT_EQ(r.notes.at("progress"), "R:0");
        EXPECT_EQ(r.notes.at("roots"), "yes");
        int detached = 0;
        for (const auto &line : r.log) {
            detached += line.text.find("/tmp/update.progress taken back: a mount of [R:0] "
                                       "(fuse.plant) by uid 65534 detached") != std::string::npos;
        }
        EXPECT_EQ(detached, stacked) << r.Describe();
    }
}

// A patch directory on another user's FUSE mount (theirs at /tmp/upd@te, its server saying
// everything is root's) is refused with 3 before anything of it runs, and its server is never
// asked anything.
TEST(UpdateRun, APatchDirectoryOnAnotherUsersMountIsRefused) {
    VEXO_REQUIRE_APPLIANCE();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const bool allowOther : {true, false}) {
        SCOPED_TRACE(allowOther ? "allow_other" : "root kept out");
        Fixture fx;
        fx.syscall405 = ENOSYS;
        vexo::test::FusePlantFixture(fx, allowOther);
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            vexo::test::FusePlant plant;
            const std::string mounted =
                plant.Mount("/tmp/upd@te", 65534, allowOther ? "allow_other" : "");
            if (!mounted.empty()) {
                Sandbox::Note("plant", mounted);
                return 1;
            }
            // Root's program, started as the updater of their directory (its patch directory
            // is the part of its own path before the last slash).
            std::vector<std::string> words;
            const char *emulator = std::getenv("VEXO_EMULATOR");
            std::istringstream emulated(emulator != nullptr ? emulator : "");
            for (std::string word; emulated >> word;) words.push_back(word);
            const bool native = words.empty();
            if (!native) words.insert(words.end(), {"-0", "/tmp/upd@te/updater"});
            words.push_back(native ? "/tmp/upd@te/updater" : appliance.Program());
            const pid_t child = ::fork();
            if (child == 0) {
                std::vector<char *> argv;
                for (std::string &word : words) argv.push_back(word.data());
                argv.push_back(nullptr);
                if (native) {
                    ::execv(appliance.Program().c_str(), argv.data());
                } else {
                    ::execvp(argv[0], argv.data());
                }
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            Sandbox::Note("exit", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
            Sandbox::Note("asked", plant.Requests());
            Sandbox::Note("volume", Names("/volume1"));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), "3") << r.Describe();
        EXPECT_EQ(r.notes.at("asked"), "") << r.Describe();
        EXPECT_EQ(r.notes.at("volume"), kNothing);
        EXPECT_TRUE(r.Logged("patch directory /tmp/upd@te refused: /tmp/upd@te is not root's "
                             "own (owner 65534",
                             LOG_ERR))
            << r.Describe();
    }
}

// Started by another user, the run is refused for not being root's, not for a patch
// directory that root owns.
TEST(UpdateRun, ARunNotAsRootSaysSo) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            const auto run = RunUpdater(appliance.Program(), {});
            ::_exit(run.exit_code < 0 ? 101 : run.exit_code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        Sandbox::Note("exit", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        Sandbox::Note("volume", Names("/volume1"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "3") << r.Describe();
    EXPECT_EQ(r.notes.at("volume"), "lost+found upd@te");
    EXPECT_TRUE(r.Logged("updater must run as root (effective user 65534), refused", LOG_ERR))
        << r.Describe();
    EXPECT_FALSE(r.Logged("is not root's own"));
}

// A second run while one holds the run lock is refused before it touches anything, also the
// progress record the interface is watching.
TEST(UpdateRun, ASecondRunAtOnceIsRefused) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    fx.File(kProgress, "P:40:      ");
    // On build 7135 a failure end would reset the services' reason: not for this refusal.
    ApplianceSpec spec;
    System(spec, "buildnumber", "7135");
    fx.File(vexo::svctest::MainPath("pkgA"),
            vexo::svctest::ValidMain(R"("is_package":"yes","custom":["zev-upgrade"])"));
    fx.Collect(vexo::svctest::RuntimePath("pkgA"));
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        const int fd = ::open("/run/vexoupdate.lock", O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        RunAndNote(appliance, vexo::test::kPatchDir, {});
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["exit"], "4");
    EXPECT_EQ(notes["progress"], "P:40");
    EXPECT_EQ(notes["volume"], kNothing);
    EXPECT_EQ(notes["patch"], "unchanged");
    EXPECT_TRUE(r.Logged("another update run is in progress", LOG_ERR)) << r.Describe();
    EXPECT_FALSE(r.File(vexo::svctest::RuntimePath("pkgA")).exists());
}

// A run lock that cannot be had (a mount point stands at its name) keeps no one from
// updating.
TEST(UpdateRun, WithoutARunLockTheRunGoesOn) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    fx.Mount("vexo-lock", "/run/vexoupdate.lock", "tmpfs", 0, "size=16k");
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] { return RunAndNote(appliance, vexo::test::kPatchDir, {}); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "0");
    EXPECT_EQ(r.notes.at("volume"), kDecompressed);
    EXPECT_TRUE(r.Logged("fail to open the run lock /run/vexoupdate.lock", LOG_ERR));
}

// The interface reads the progress file under a shared flock while the run goes on: every
// record it sees is whole and the phases come in order.
TEST(UpdateRun, TheInterfaceReadsWholeRecordsDuringTheRun) {
    VEXO_REQUIRE_APPLIANCE();
    PatchSpec patch;
    patch.archive_bytes = 24 << 20;
    ApplianceSpec spec;
    spec.volume_mib = 160;
    Fixture fx;
    fx.syscall405 = ENOSYS;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
    const Result r = Sandbox(fx).Run([&] {
        std::atomic<bool> done = false;
        int exitCode = -1;
        std::thread runner([&] {
            exitCode = RunUpdater(appliance.Program(), {"-x"}).exit_code;
            done = true;
        });
        std::vector<std::string> seen;
        while (!done) {
            const std::string record = vexo::test::ReadProgress();
            if (!record.empty() && (seen.empty() || seen.back() != record)) seen.push_back(record);
            ::usleep(2000);  // an interface polls; it does not hold the lock all the time
        }
        runner.join();
        const std::string last = vexo::test::ReadProgress();
        if (seen.empty() || seen.back() != last) seen.push_back(last);
        Sandbox::Note("exit", std::to_string(exitCode));
        Sandbox::Note("seen", Join(seen));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    auto notes = r.notes;
    EXPECT_EQ(notes["exit"], "0");
    // Letters in phase order, values of C never falling, each record letter:number.
    std::istringstream records(notes["seen"]);
    std::string order;
    int lastC = -1;
    for (std::string rec; records >> rec;) {
        ASSERT_GE(rec.size(), 3u) << rec;
        ASSERT_EQ(rec[1], ':') << rec;
        const int value = std::stoi(rec.substr(2));
        if (order.empty() || order.back() != rec[0]) order += rec[0];
        if (rec[0] == 'C') {
            EXPECT_GE(value, lastC) << notes["seen"];
            lastC = value;
        }
    }
    EXPECT_EQ(order, "CR") << notes["seen"];
    EXPECT_EQ(notes["seen"].substr(notes["seen"].rfind(' ') + 1), "R:0");
}

// A failed run on build 7135 takes "zev-upgrade" out of the "custom" list of every package
// service that has it, and leaves every other service alone.
TEST(UpdateRun, AFailedRunOnBuild7135ResetsTheReason) {
    VEXO_REQUIRE_APPLIANCE();
    using vexo::svctest::MainPath;
    using vexo::svctest::RuntimePath;
    using vexo::svctest::ValidMain;
    ApplianceSpec spec;
    System(spec, "buildnumber", "7135");
    Fixture fx;
    fx.File(MainPath("pkgA"), ValidMain(R"("is_package":"yes","custom":["keep","zev-upgrade"])"));
    fx.File(MainPath("pkgB"), ValidMain(R"("is_package":"yes","custom":["other"])"));
    fx.File(MainPath("sysC"), ValidMain(R"("custom":["zev-upgrade"])"));
    for (const char *s : {"pkgA", "pkgB", "sysC"}) fx.Collect(RuntimePath(s));
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, spec, {}, &error)) << error;
    const Result r = Sandbox(fx).Run([&] { return RunAndNote(appliance, spec.patch_dir, {}); });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "20");
    EXPECT_TRUE(r.Logged("Start reset reason for v.7135 ", LOG_ERR)) << r.Describe();
    EXPECT_EQ(vexo::svctest::PyCanon(r.File(RuntimePath("pkgA")).content),
              R"({"custom":["keep"]})");
    EXPECT_FALSE(r.File(RuntimePath("pkgB")).exists());
    EXPECT_FALSE(r.File(RuntimePath("sysC")).exists());
}

// On any other build the failure end only says so.
TEST(UpdateRun, AFailedRunOnAnotherBuildResetsNothing) {
    VEXO_REQUIRE_APPLIANCE();
    using vexo::svctest::MainPath;
    using vexo::svctest::RuntimePath;
    Fixture fx;
    fx.File(MainPath("pkgA"),
            vexo::svctest::ValidMain(R"("is_package":"yes","custom":["zev-upgrade"])"));
    fx.Collect(RuntimePath("pkgA"));
    PatchSpec patch;
    Patch(patch, "unique", "vexo_arm_other");
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
    const Result r = Sandbox(fx).Run([&] { return RunAndNote(appliance, vexo::test::kPatchDir, {}); });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("exit"), "12");
    EXPECT_TRUE(r.Logged("No need to reset reason for v.7321 ", LOG_ERR)) << r.Describe();
    EXPECT_FALSE(r.File(RuntimePath("pkgA")).exists());
}

}  // namespace

namespace {

std::string CommandOutput(const std::string &command) {
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// One executable with everything linked in: no program interpreter, no shared objects.
TEST(Program, LinkedStatically) {
#ifndef VEXO_UPDATER_STATIC
    GTEST_SKIP() << "the sanitizer build links the program dynamically";
#else
    const std::string headers = CommandOutput("readelf -lW " VEXO_UPDATER_PROGRAM);
    ASSERT_NE(headers.find("LOAD"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
    EXPECT_EQ(CommandOutput("readelf -dW " VEXO_UPDATER_PROGRAM).find("NEEDED"), std::string::npos);
#endif
}

// -h prints the banner and the seven usage lines, and still leaves the start line in the
// update log.
TEST(Program, HelpPrintsUsage) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, {}, &error)) << error;
    fx.Collect(kUpdateLog).Collect(kProgress);
    const Result r = Sandbox(fx).Run([&] {
        std::string emulator = VEXO_EMULATOR;
        Sandbox::Note("out", CommandOutput(emulator + " '" + appliance.Program() + "' -h"));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::istringstream out(r.notes.at("out"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << r.notes.at("out");
    EXPECT_EQ(lines[1], "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    EXPECT_EQ(lines[7], " -k: execute pre/post hook");
    EXPECT_EQ(LogTexts(r.File(kUpdateLog).content), std::vector<std::string>{"Start of the update..."});
    EXPECT_FALSE(r.File(kProgress).exists());
}

}  // namespace
