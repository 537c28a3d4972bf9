// Whole update runs in the sandbox: a patch directory written from a short description, and
// an appliance root around it (running system or installation environment, the system
// partition as a loop ext4 device, /volume1 as a real filesystem of a chosen size, the
// volume table and the cksum stand-in).
//
//   vexo::test::Fixture fx;
//   vexo::test::Appliance appliance;            // keep it until the sandbox has run
//   vexo::test::PatchSpec patch;                // a good noflashupdate patch
//   ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
//   auto r = vexo::test::Sandbox(fx).Run([&] {
//       const auto run = vexo::test::RunUpdater(appliance.Program(), {"-x"});
//       ...
//   });
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flashsim.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"

namespace vexo::test {

// Keys of a VERSION file in file order.
using KeyList = std::vector<std::pair<std::string, std::string>>;

// Sets key to value (replacing its line, or appending); nullopt removes the key.
void SetKey(KeyList &keys, const std::string &key, std::optional<std::string> value);
// The key=value file text of keys, values in double quotes.
std::string KeyFileText(const KeyList &keys);

inline constexpr char kApplianceUnique[] = "vexo_x86_vx1";
inline constexpr char kPatchDir[] = "/volume1/upd@te";
// Inside: the built updater program, from which a patch gets its copy (WritePatch).
inline constexpr char kUpdaterProgram[] = "/vexo-test/updater.program";

struct PatchSpec {
    // The patch's VERSION: build 7400 of version 6.1 for kApplianceUnique; the extract sizes
    // are filled from the archive when left out.
    KeyList version = {{"unique", kApplianceUnique}, {"majorversion", "6"},
                       {"minorversion", "1"},        {"buildphase", "0"},
                       {"productversion", "6.1"},    {"buildnumber", "7400"}};
    uint64_t archive_bytes = 256 << 10;  // hda1.tgz unpacked (real XZ data); 0: no hda1.tgz
    bool packages = true;                // packages/ with two package files
    bool indexdb = true;                 // indexdb.txz
    bool hdpack = false;                 // vexohdpack_img.txz
    bool fw_tool = false;                // sas_fw_upgrade_tool, executable
    bool noflash = true;                 // the marker "noflashupdate"
    std::vector<FileSpec> files;         // more files, paths relative to the patch directory
                                         // (with their owner)
    bool checksum = true;                // write checksum.vexo
    std::vector<std::string> unlisted;   // names left out of checksum.vexo
    std::vector<std::string> drop;       // VERSION keys left out (after the sizes are filled)
    // checksum.vexo also lists a file under another name (file, name): a boot image's line
    // names it as the boot partition does ("rd.bin" as "rd.gz").
    std::vector<std::pair<std::string, std::string>> listed_as;
};

// Writes the patch into dir, with the program copied in as "updater" (inside the sandbox,
// e.g. from a fixture's prepare step). Throws std::runtime_error when it cannot.
void WritePatch(const std::string &dir, const PatchSpec &spec, const std::string &program);

// Inside (from a fixture's prepare step): the line of the checksum file format for dir/name,
// as a run writes it.
std::string ChecksumLine(const std::string &dir, const std::string &name);
// Inside: the names in dir, sorted, joined by blanks ("-" when dir cannot be read).
std::string Names(const std::string &dir);
// Inside: the first time a run asks the cksum stand-in for a file called name (bare or with
// its directory), it runs the shell command action ($PPID is the run) and then fails, or with
// fail false answers as usual; every other call is answered as before. Once per sandbox.
void CksumOnceAt(const std::string &name, const std::string &action, bool fail);
// Shell text for such an action: the run ($PPID) writes no file past bytes from then on (a
// longer write kills it with SIGXFSZ, or fails where that signal is ignored). Needs only
// python3, which every tier has.
std::string FileSizeLimitAction(uint64_t bytes);
// CksumOnceAt the moved archive ("VexoUpgrade.tar.gz"), failing.
void CksumFailsOnceAtTheMovedArchive(const std::string &action);

// The machine's boot medium: none (no flash update, or one the test lays itself), the MTD
// flash (the simulator, strict, as shipped), a USB boot device (its ext2 boot partition at
// /dev/vexoboot2 with the old boot images, the kernel's USB-boot answer, instant sleeps for
// the settling waits) or an eMMC model (its ext2 boot partition at /dev/sda4, which the run
// mounts itself, and the MTD flash).
enum class BootMedium { None, Mtd, Usb, Emmc };
const char *MediumName(BootMedium medium);  // "none", "MTD", "USB", "eMMC"

// Boot images a machine's media may hold: the MTD partitions' bytes by FIS name, and the
// boot partition's files by name.
struct BootSet {
    std::string name;
    std::map<std::string, std::string> mtd;
    std::map<std::string, std::string> boot;
};
// The medium's images as shipped (named "shipped").
BootSet ShippedSet(BootMedium medium);
// The images a FlashPatch of that generation writes (named "patch <generation>"); each
// generation has its own bytes.
BootSet PatchSet(BootMedium medium, int generation = 1);
// A patch that updates the medium's boot images (no "noflashupdate"): the MTD flash's boot
// loader, kernel and ramdisk, or the boot partition's kernel, ramdisk and vendor image (the
// eMMC model writes them to its flash too), of that generation, each listed in checksum.vexo.
PatchSpec FlashPatch(BootMedium medium, int generation = 1);

struct ApplianceSpec {
    bool running = true;  // "/initrd" present; false: the installation environment
    BootMedium medium = BootMedium::None;
    // In the running system "/" is the system partition: /dev/md0 is mounted at /sysroot and
    // its /.vexo bound on /.vexo, so the flash record lies on the partition (and a power cut
    // reaches it). Otherwise /.vexo is the sandbox's.
    bool system_mounted = false;
    // /etc.defaults/VERSION of the installed system: build 7321 of version 6.0.
    KeyList version = {{"majorversion", "6"},     {"minorversion", "0"},
                       {"buildphase", "0"},       {"productversion", "6.0"},
                       {"buildnumber", "7321"}};
    // /etc.defaults/vexoinfo.conf: a RAID model, so the system partition is /dev/md0.
    KeyList defaults = {{"unique", kApplianceUnique}, {"supportraid", "yes"}};
    unsigned system_mib = 64;  // the system partition /dev/md0; 0: no such device
    std::string system_fstype = "ext4";  // "none": a device no filesystem recognises
    std::vector<FileSpec> system_files = {{"/.vexo/patch/old-image", "old\n"}};  // ext only
    // /volume1 on /dev/md2, ext4; 0: no volume. The patch holds a copy of the static
    // program (some 40 MiB): the default leaves room to decompress a small archive as the
    // program grows.
    unsigned volume_mib = 96;
    std::string volume_fstype = "ext4";  // or btrfs (at least 128 MiB)
    std::string patch_dir = kPatchDir;
    std::vector<FileSpec> root_files;  // more files of the appliance's root
};

class Appliance {
public:
    // Empty when whole runs can be made here (with the flash simulator and its device
    // requests for an MTD or eMMC machine); otherwise why not.
    static std::string Unavailable(BootMedium medium = BootMedium::None);
    // Adds the appliance and a prepare step that writes the patch (after any prepare the
    // fixture already has) to fx. False with *error when a device cannot be made.
    bool Build(Fixture &fx, const ApplianceSpec &spec, const PatchSpec &patch, std::string *error);
    // The program's path inside: the patch directory's "updater".
    const std::string &Program() const { return program_; }
    ApplianceDevices &Devices() { return dev_; }
    const ApplianceDevices &Devices() const { return dev_; }

    // Inside, after a power cut (RunUntilCut): the next boot. The copies of the disks take the
    // devices' places (BootCopies), the system partition is where the running system has it,
    // and the flash stays as the cut left it. False with *error.
    bool BootCopies(std::string *error) const;
    // Inside: which of sets the machine's media hold as the next boot reads them: a set's name
    // when every medium holds it whole (the MTD flash: every FIS entry of the directory as
    // shipped, and each of the set's partitions its image at the place and data length its
    // entry says; a boot partition: each of the set's files, and its checksum file verifies);
    // else, per medium, "MTD=", "boot=" and the set or "neither (...)" with what is neither.
    std::string MediaHeld(const std::vector<BootSet> &sets) const;
    // Inside: the stage line of the flash record on the system partition ("stage=writing"),
    // or "gone".
    std::string FlashRecordStage() const;

private:
    bool BuildMedium(Fixture &fx, const ApplianceSpec &spec, std::string *error);

    ApplianceDevices dev_;
    std::string program_;
    ApplianceSpec spec_;
    std::unique_ptr<vexo::flashsim::Simulator> sim_;
};

// One updater run inside a sandbox scenario.
struct UpdaterRun {
    int exit_code = -1;  // -1: killed or not started
    // Every progress record written during the run, in order, when the run was traced
    // (x86_64 without sanitizers); empty otherwise.
    std::vector<std::string> progress;
    bool traced = false;
    // Peak resident memory of the run in KB (wait4's rusage: the program and the children it
    // waited for); 0 when traced.
    long max_rss_kb = 0;
};

// Runs the program with args from the working directory cwd (through the emulator in the
// cross build; a bare name is looked up in cwd); with trace, records each write of the
// progress file; with ignoreSigchld, the program starts with SIGCHLD ignored.
UpdaterRun RunUpdater(const std::string &program, const std::vector<std::string> &args,
                      bool trace = false, const std::string &cwd = "/",
                      bool ignoreSigchld = false);

// As RunUpdater with trace: onRecord gets each progress record as the program writes it, in
// order, while the program waits at that write. Where runs cannot be traced (ProgressTraced
// false) the program runs untraced and onRecord is never called.
UpdaterRun WatchUpdater(const std::string &program, const std::vector<std::string> &args,
                        const std::function<void(const std::string &)> &onRecord);
// Whether runs here record their progress writes (x86_64 without sanitizers).
bool ProgressTraced();

// The record at the start of /tmp/update.progress as the administration interface reads it
// (a shared flock): "letter:value", or "" when there is none.
std::string ReadProgress();

// ---- The power-cut model -------------------------------------------------------------------
//
// A power cut in the middle of a run, inside a scenario: the run is stopped at a chosen system
// call before the kernel carries it out (a seccomp user-notification filter on the run and
// every process it starts), every process of the sandbox but the scenario is frozen there,
// and the block devices' backing files are copied as they stand, nothing synced: what a
// filesystem holds only in memory is not in the copy, as after a power cut. Then every process
// but the scenario is killed. BootCopies puts the copies in the devices' places, mounts them
// as the fixture did (the journal replayed) and empties /tmp, as the next boot would.
//
//   const CutOutcome cut = RunUntilCut(appliance.Devices(), appliance.Program(), {},
//                                      {RenameCalls(), "*/.vexo/patch.new"});
//   if (cut.cut && BootCopies(appliance.Devices(), &error)) RunUpdater(...);

// A system call by its number; with arg >= 0, only when that argument has a bit of mask
// (equal: is mask), as an open with O_CREAT or one ioctl request.
struct CallMatch {
    CallMatch(long n, int a = -1, uint32_t m = 0, bool e = false)  // a bare number: any such call
        : nr(n), arg(a), mask(m), equal(e) {}
    long nr;
    int arg;
    uint32_t mask;
    bool equal;
};

// The call the power is cut at: the nth call of the run and its children that is one of
// calls and names a path matching path.
struct CutAt {
    std::vector<CallMatch> calls;
    std::string path;  // fnmatch(3) pattern for a path the call names: a path argument joined
                       // to its directory, or the file a descriptor argument stands for;
                       // empty: any
    int nth = 1;
    // Mount points whose filesystem commits its journal (or transaction) at the stop, before
    // the copy: the periodic commit, or another process's fsync, came first. Nothing's data
    // is written by it.
    std::vector<std::string> commit_first = {};
    // Set: no power cut; the call fails with this errno instead and the run goes on (a write
    // error at that call).
    int fail_with = 0;
    // An ioctl (calls: IoctlCalls()): only calls with this request number count; 0 any.
    uint32_t request = 0;
    // With request, a cut inside the flash simulator's work on it: how far it got ("erase:N"
    // or "program:N" of the FIS-entry request's rewrite of the directory's block, as the
    // simulator's tear rule says) and the simulator's control file inside. The simulator
    // carries the stopped request out that far, so the flash keeps the torn block as the
    // disks keep what reached them.
    std::string tear = {};
    std::string flash_control = {};
    // Only calls that change what a device's disk (a path on a filesystem mounted from one of
    // the devices, whatever its mount point) or the MTD flash (/dev/mtdN) holds count, and
    // every sync: with StateCalls, the nth call of ListStateCalls' list.
    bool on_disks = false;
    // With on_disks, only calls that change this (ListedCall::on; empty: any), made while the
    // progress record matches this fnmatch(3) pattern ("C:*"; empty: any): the nth call of a
    // phase of the run.
    std::string on = {};
    std::string progress = {};
};

// The power cut at the nth state-changing call of a run, as ListStateCalls counts them.
CutAt StateCallAt(int nth);

// The system calls of a kind, by their numbers on this target.
std::vector<CallMatch> RenameCalls();  // rename, renameat, renameat2
std::vector<CallMatch> SyncCalls();    // fsync, fdatasync, syncfs
std::vector<CallMatch> UnlinkCalls();  // unlink, unlinkat, rmdir
std::vector<CallMatch> OpenCalls();    // open, openat, creat
std::vector<CallMatch> ExecCalls();    // execve, execveat
// Every call that can change what a disk or the flash holds: creates (an open with O_CREAT,
// creat, mkdir, link and symlink), renames and exchanges, unlinks and rmdir, every sync
// (sync too), the MTD requests that change the flash (erase, partition size, FIS entry) and
// the writes (write and its vector and positioned forms), which change the flash at once.
// With on_disks, only those that name a device's disk or the flash count.
std::vector<CallMatch> IoctlCalls();   // ioctl (the path: the device the descriptor stands for)
std::vector<CallMatch> StateCalls();

struct CutOutcome {
    std::string unavailable;  // the model cannot run here, and why (qemu-user: no seccomp)
    std::string error;        // the model failed
    bool cut = false;         // the run reached the call: the disks are copied as they were
    bool failed = false;      // with fail_with: the run reached the call, which failed
    std::string call;         // that call and the paths it names
    int exit_code = -1;       // how the run ended when it never reached the call
};

// Runs program with args (as RunUpdater does) until the call at; the copies of devices'
// disks are kept inside for BootCopies.
CutOutcome RunUntilCut(const ApplianceDevices &devices, const std::string &program,
                       const std::vector<std::string> &args, const CutAt &at);

// One state-changing call of a run as ListStateCalls saw it.
struct ListedCall {
    std::string call;      // the call and the paths it names, as CutOutcome::call
    std::string progress;  // the progress record last written before it ("P:20"), or ""
    std::string on;        // what it changes: "flash", a device's node ("/dev/md2"), or
                           // "every disk" (sync)
};

struct Listing {
    std::string unavailable;  // as CutOutcome
    std::string error;
    int exit_code = -1;
    std::vector<ListedCall> calls;
};

// Runs program with args to its end (as RunUntilCut, cutting nowhere) and lists every call of
// the run and its children that changes what a device's disk or the flash holds, in order:
// CutAt{StateCallAt(i)} cuts the same run at the ith (from 1), as long as the run makes its
// calls in the same order.
Listing ListStateCalls(const ApplianceDevices &devices, const std::string &program,
                       const std::vector<std::string> &args);

// The next boot after a cut: every mount of the devices (and below their mount points) goes,
// each device's node then reaches its copy, the fixture's mounts of them are made again, and
// /tmp is empty. False with *error.
bool BootCopies(const ApplianceDevices &devices, std::string *error);

// Skips a test of the model where a filesystem it needs is missing, saying why.
#define VEXO_REQUIRE_FILESYSTEM(fstype)                                                      \
    do {                                                                                    \
        const std::string vexo_fs_why_ =                                                    \
            ::vexo::test::ApplianceDevices::FilesystemUnavailable(fstype);                  \
        if (!vexo_fs_why_.empty()) GTEST_SKIP() << fstype << " volumes: " << vexo_fs_why_; \
    } while (0)

}  // namespace vexo::test

// Skips a test of whole update runs on a machine that cannot build an appliance, saying why.
#define VEXO_REQUIRE_APPLIANCE()                                                          \
    do {                                                                                  \
        const std::string vexo_why_ = ::vexo::test::Appliance::Unavailable();            \
        if (!vexo_why_.empty()) GTEST_SKIP() << "whole update runs: " << vexo_why_;       \
    } while (0)
