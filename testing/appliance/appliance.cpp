// The appliance root and the patch builder for whole update runs in the sandbox.
#include "vexo_appliance.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "vexo_fd_passing.hpp"
#include "vexo_flash_images.hpp"
#include "vexo_owners.hpp"
#include "vexo_seccomp.hpp"
#include "vexodev.h"

namespace vexo::test {

namespace {

namespace fs = std::filesystem;

// Where the running system's root (the system partition) is mounted.
constexpr char kSysroot[] = "/sysroot";
// The eMMC model's boot partition.
constexpr char kEmmcBootDev[] = "/dev/sda4";
// The flash simulator's own files, bound inside.
constexpr char kFlashControl[] = "/vexo-test/flash-control";
// FlashHeld reads the flash's bytes from this file and compares each set's partition images
// against them at the offsets the FIS records give.
constexpr char kFlashImage[] = "/vexo-test/flash-image";
// FlashHeld reads the simulator's FIS records and the flash's base address from this file through
// ReadStateFrom.
constexpr char kFlashState[] = "/vexo-test/flash-state";

// The current errno text is appended only when errno is non-zero. Callers whose failure is not a
// system call's set errno to 0 first, so no stale error text is attached. Every failure reaches
// the test as a std::runtime_error.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// Single-quotes text for /bin/sh. Each embedded quote closes the word, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string &text) {
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// A failure to start, a death by signal and any non-zero exit status all throw. errno is cleared
// because the status, not errno, holds the reason.
void Shell(const std::string &command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        Fail("command failed: " + command);
    }
}

// Missing parent directories are created first. The chmod after the write gives the file exactly
// mode, whatever the umask or the mode an existing file had.
void Write(const std::string &path, const std::string &content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // flush reports a failed write, and also a stream that never opened, since writing to it
    // already failed.
    if (!out.flush()) {
        Fail("write " + path);
    }
    out.close();
    ::chmod(path.c_str(), mode);
}

// Unpacked system archive data: half pseudo-random, half text, so xz has real work in both
// directions.
void WriteArchive(const std::string &path, uint64_t bytes) {
    // xz reads the raw data on its standard input and compresses it at the lowest preset with one
    // thread into path. The path is quoted for the shell that popen runs.
    const std::string command = "xz -0 -T1 -c > " + Quote(path);
    FILE *pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
        Fail("popen xz");
    }
    // One 64 KiB block is refilled on each pass and handed to xz.
    std::vector<unsigned char> block(1 << 16);
    // With a fixed seed, every archive of a given size is byte-identical from run to run.
    uint32_t state = 0x2545F491u;
    uint64_t done = 0;
    // n counts blocks and done counts bytes already written. The last block is cut short, so
    // exactly bytes bytes go in: for bytes = 100000 the second pass writes 100000 - 65536 = 34464.
    for (uint64_t n = 0; done < bytes; ++n) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            // (i / 2048) % 2 picks alternate 2048-byte runs: bytes 0..2047 come from the
            // generator, 2048..4095 from the text, and so on.
            if ((i / 2048) % 2 == 0) {
                // A linear congruential step. Only the top byte of the state is used, since the
                // low bits of such a generator repeat with short periods.
                state = state * 1664525u + 1013904223u;
                block[i] = static_cast<unsigned char>(state >> 24);
            } else {
                // The 21 characters of the phrase repeat, shifted by n % 3, so successive blocks
                // carry one of three variants of the text.
                block[i] = static_cast<unsigned char>("system archive block "[i % 21] + n % 3);
            }
        }
        const std::size_t cb = static_cast<std::size_t>(std::min<uint64_t>(block.size(), bytes - done));
        // A short write means xz stopped reading. The pipe is closed before the throw so the child
        // is waited for.
        if (std::fwrite(block.data(), 1, cb, pipe) != cb) {
            ::pclose(pipe);
            Fail("write to xz");
        }
        done += cb;
    }
    // pclose waits for xz to finish. A non-zero exit means the archive at path is incomplete.
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        Fail("xz failed");
    }
}

}  // namespace

// Builds one line of a patch's checksum file for name, relative to dir. The line is cksum's output
// (checksum, size, name) followed by the end of the sample VEXOChecksumSample takes (offset plus
// size) and the sample's sum. A sample at offset 512 of 1024 bytes with sum 77 adds " 1536 77".
std::string ChecksumLine(const std::string &dir, const std::string &name) {
    // cksum runs inside dir so that it prints the relative name, as the checksum file lists it.
    // The "--" keeps a name that starts with a dash from being read as an option.
    const std::string command = "cd " + Quote(dir) + " && /usr/bin/cksum -- " + Quote(name);
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        Fail("popen cksum");
    }
    char line[1024] = {};
    // Only the first line is read. A missing line and a non-zero exit of cksum both throw.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) {
        errno = 0;
        Fail("cksum " + name);
    }
    // The newline is cut so the sample fields can go on the same line.
    line[std::strcspn(line, "\n")] = '\0';
    int offset = -1, sum = 0, size = 0;
    if (VEXOChecksumSample((dir + "/" + name).c_str(), &offset, &sum, &size) != 0) {
        errno = 0;
        Fail("sample " + name);
    }
    return std::string(line) + " " + std::to_string(static_cast<long>(offset) + size) + " " +
           std::to_string(sum) + "\n";
}

// Returns dir's entry names, sorted and joined by single blanks. It returns "-" when dir cannot be
// opened or read, so a missing directory is told apart from an empty one, which gives "".
std::string Names(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads never throw; the loop stops at the first error.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        return "-";
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &n : names) {
        text += (text.empty() ? "" : " ") + n;
    }
    return text;
}

// Replaces /usr/bin/cksum with a shell wrapper. The first call whose third argument is name, or a
// path ending in /name, runs action, then exits 1 when fail is set. Every later call, and every
// call for another name, is passed on to the real program under cksum.appliance. The marker file
// /vexo-cksum-once makes the action happen once per sandbox.
void CksumOnceAt(const std::string &name, const std::string &action, bool fail) {
    constexpr char kAppliance[] = "/usr/bin/cksum.appliance";
    // The real program is moved, not copied, so the wrapper can take its name and still exec it
    // from the new name.
    if (::rename("/usr/bin/cksum", kAppliance) != 0) {
        Fail("rename /usr/bin/cksum");
    }
    Write("/usr/bin/cksum",
          "#!/bin/sh\n"
          "case \"$3\" in " + Quote(name) + "|*/" + Quote(name) + ")\n"
          "  if [ ! -e /vexo-cksum-once ]; then\n"
          "    : > /vexo-cksum-once; " + action + (fail ? "; exit 1" : "") + "\n"
          "  fi ;;\n"
          "esac\n"
          "exec " + std::string(kAppliance) + " \"$@\"\n",
          0755);
}

// Builds a shell action for CksumOnceAt. Python's prlimit lowers the soft RLIMIT_FSIZE of $PPID,
// the wrapper's parent (the program that ran cksum), to bytes and keeps the hard limit. That
// process's later writes past bytes then meet the file-size limit.
std::string FileSizeLimitAction(uint64_t bytes) {
    return "/usr/bin/python3 -c 'import resource as r, sys; "
           "r.prlimit(int(sys.argv[1]), r.RLIMIT_FSIZE, "
           "(int(sys.argv[2]), r.getrlimit(r.RLIMIT_FSIZE)[1]))' $PPID " +
           std::to_string(bytes);
}

// The cksum of VexoUpgrade.tar.gz, under any directory, runs action once and then fails with
// status 1.
void CksumFailsOnceAtTheMovedArchive(const std::string &action) {
    CksumOnceAt("VexoUpgrade.tar.gz", action, true);
}

// Keeps the list's order. An existing key is changed in place, a new key goes to the end, and an
// empty optional removes the key's first entry. Removing a key that is absent does nothing.
void SetKey(KeyList &keys, const std::string &key, std::optional<std::string> value) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto &kv) { return kv.first == key; });
    if (!value) {
        if (it != keys.end()) {
            keys.erase(it);
        }
    } else if (it != keys.end()) {
        it->second = *value;
    } else {
        keys.emplace_back(key, *value);
    }
}

// Writes one key="value" line per entry, in list order. Values are written as they stand, without
// escaping.
std::string KeyFileText(const KeyList &keys) {
    std::string text;
    for (const auto &[key, value] : keys) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

// Writes the directory a run installs from. It writes VERSION with the size keys filled in, the
// updater program, a generated archive, the optional packages and marker files, and the spec's
// extra files with their owners. checksum.vexo comes last and covers every file written before it.
void WritePatch(const std::string &dir, const PatchSpec &spec, const std::string &program) {
    // The sandbox's umask is 0: the patch's directories (and a /volume1 made on the way)
    // are made as an appliance makes them, closed to others, as the run requires of every
    // directory of a patch and of the volume it stages on.
    struct Umask {
        // The local object puts the old umask back when WritePatch returns or throws.
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask022;
    fs::create_directories(dir);
    // Root's own directory that only root may write, as the run requires of a patch.
    if (::chmod(dir.c_str(), 0755) != 0) {
        Fail("chmod " + dir);
    }
    KeyList version = spec.version;
    const auto has = [&](const char *key) {
        return std::any_of(version.begin(), version.end(), [&](const auto &kv) { return kv.first == key; });
    };
    // Size keys the spec does not give get defaults. extractsize is the archive's size in KiB plus
    // one; the others are fixed. For archive_bytes = 10000, extractsize is 10000 / 1024 + 1 = 10.
    const char *const sizes[][2] = {
        {"extractsize", nullptr}, {"packageextractsize", "16"},
        {"indexdbextractsize", "8"}, {"vexohdpackimgextractsize", "0"}};
    for (const auto &s : sizes) {
        if (!has(s[0])) {
            SetKey(version, s[0], s[1] != nullptr ? s[1] : std::to_string(spec.archive_bytes / 1024 + 1));
        }
    }
    // drop runs after the defaults, so a dropped size key stays absent instead of being refilled.
    for (const std::string &key : spec.drop) {
        SetKey(version, key, std::nullopt);
    }
    Write(dir + "/VERSION", KeyFileText(version));
    if (!program.empty()) {
        // The program is copied into the patch as updater, which is the path Build records in
        // program_.
        Shell("cp " + Quote(program) + " " + Quote(dir + "/updater"));
    }
    // With archive_bytes 0 no archive is written, but extractsize is still set to 0 / 1024 + 1 =
    // 1.
    if (spec.archive_bytes > 0) {
        WriteArchive(dir + "/hda1.tgz", spec.archive_bytes);
    }
    if (spec.packages) {
        Write(dir + "/packages/FooUpdater.spk", std::string(3000, 'f'));
        Write(dir + "/packages/BarTool.spk", std::string(5000, 'b'));
    }
    if (spec.indexdb) {
        Write(dir + "/indexdb.txz", "index database\n");
    }
    if (spec.hdpack) {
        Write(dir + "/vexohdpack_img.txz", "disk pack image\n");
    }
    if (spec.fw_tool) {
        Write(dir + "/sas_fw_upgrade_tool", "#!/bin/sh\nexit 0\n", 0755);
    }
    if (spec.noflash) {
        Write(dir + "/noflashupdate", "");
    }
    // Extra files are written after the fixed ones, so a file spec with the same path as a fixed
    // file replaces it.
    for (const FileSpec &f : spec.files) {
        Write(dir + "/" + f.path, f.content, f.mode);
        // Another user's file in the patch (a chown keeps the mode but its set-id bits).
        if ((f.uid != 0 || f.gid != 0) && ::chown((dir + "/" + f.path).c_str(), f.uid, f.gid) != 0) {
            Fail("chown " + f.path);
        }
    }
    // Without checksum, the patch has no checksum.vexo at all.
    if (!spec.checksum) {
        return;
    }
    std::vector<std::string> names;
    // Every regular file under dir, at any depth, is listed by its relative path, except
    // checksum.vexo itself and the names in unlisted. Sorting makes the file's order independent
    // of the directory's order.
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_regular_file() && name != "checksum.vexo" &&
            std::find(spec.unlisted.begin(), spec.unlisted.end(), name) == spec.unlisted.end()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names) {
        text += ChecksumLine(dir, name);
    }
    // listed_as adds a second line for a file under another name, with the same checksum, size and
    // sample. The file's own line stays unless unlisted drops it. FlashPatch uses this to list
    // rd.bin again as rd.gz.
    for (const auto &[file, name] : spec.listed_as) {
        // The same words with the other name: checksum, size, name, sample end, sample sum.
        std::istringstream words(ChecksumLine(dir, file));
        std::string crc, size, listed, end, sum;
        words >> crc >> size >> listed >> end >> sum;
        text += crc + " " + size + " " + name + " " + end + " " + sum + "\n";
    }
    // Written last, so the checksum file is not among the files it lists.
    Write(dir + "/checksum.vexo", text);
}

// Returns the name used in messages. None, and any value outside the enum, give "none".
const char *MediumName(BootMedium medium) {
    switch (medium) {
    case BootMedium::Mtd:
        return "MTD";
    case BootMedium::Usb:
        return "USB";
    case BootMedium::Emmc:
        return "eMMC";
    case BootMedium::None:
        break;
    }
    return "none";
}

namespace {

// The MTD partitions a patch of the medium writes, by FIS name, from its images by file name.
std::map<std::string, std::string> FlashPartitions(BootMedium medium, int generation) {
    // On MTD, two image files are renamed to their FIS entries (RedBoot.msys to RedBoot, rd.bin to
    // rd.gz), and the others keep their file names. eMMC takes NewImages as they are. USB and None
    // give no partitions.
    std::map<std::string, std::string> parts;
    if (medium == BootMedium::Mtd) {
        for (const auto &[file, bytes] : SampleFlashImages(generation)) {
            parts[file == "RedBoot.msys" ? "RedBoot" : file == "rd.bin" ? "rd.gz" : file] = bytes;
        }
    } else if (medium == BootMedium::Emmc) {
        parts = NewImages(generation);
    }
    return parts;
}

}  // namespace

// Returns the boot set a device holds before any patch. For each partition that generation 1
// writes, it takes the shipped flash's content of the partition with that name. USB and eMMC also
// get the old boot-partition images.
BootSet ShippedSet(BootMedium medium) {
    BootSet set{"shipped", {}, {}};
    const FlashLayout shipped = ShippedFlash();
    for (const auto &[name, bytes] : FlashPartitions(medium, 1)) {
        for (const auto &p : shipped.partitions) {
            // A partition name the shipped layout lacks is left out of the set.
            if (p.name == name) set.mtd[name].assign(p.content.begin(), p.content.end());
        }
    }
    if (medium == BootMedium::Usb || medium == BootMedium::Emmc) set.boot = OldImages();
    return set;
}

// Returns the set that a complete install of the given generation leaves: its images under their
// FIS names and, for USB and eMMC, the new boot images.
BootSet PatchSet(BootMedium medium, int generation) {
    BootSet set{"patch " + std::to_string(generation), FlashPartitions(medium, generation), {}};
    if (medium == BootMedium::Usb || medium == BootMedium::Emmc) set.boot = NewImages(generation);
    return set;
}

// Returns the patch files that carry a medium's images. MTD takes the sample flash images by file
// name. USB and eMMC take the boot patch's files, and rd.bin is listed again as rd.gz. None marks
// the patch noflashupdate.
PatchSpec FlashPatch(BootMedium medium, int generation) {
    PatchSpec patch;
    patch.noflash = medium == BootMedium::None;
    if (medium == BootMedium::Mtd) {
        for (const auto &[file, bytes] : SampleFlashImages(generation)) {
            patch.files.push_back({file, bytes});
        }
    } else if (medium != BootMedium::None) {
        for (const auto &[file, bytes] : BootPatch(NewImages(generation))) {
            // The boot patch's own checksum.vexo is left out, because WritePatch writes one for
            // the whole patch.
            if (file != "checksum.vexo") patch.files.push_back({file, bytes});
        }
        patch.listed_as = {{"rd.bin", "rd.gz"}};
    }
    return patch;
}

// Returns the first reason the appliance cannot be built here, checked in order: the sandbox, then
// the block devices, then, for media with flash, the simulator and its request support. The result
// is empty when nothing is missing.
std::string Appliance::Unavailable(BootMedium medium) {
    std::string why = Sandbox::Unavailable();
    if (why.empty()) {
        why = ApplianceDevices::BlockUnavailable();
    }
    if (why.empty() && (medium == BootMedium::Mtd || medium == BootMedium::Emmc)) {
        why = vexo::flashsim::Simulator::SkipReason();
        if (why.empty()) why = vexo::flashsim::Simulator::RequestSkipReason();
    }
    return why;
}

// The boot medium's devices: the flash simulator (started here, bound with its control,
// image and state files), a boot partition with the old images, and what the kernel answers.
bool Appliance::BuildMedium(Fixture &fx, const ApplianceSpec &spec, std::string *error) {
    const BootMedium medium = spec.medium;
    if (medium == BootMedium::Mtd || medium == BootMedium::Emmc) {
        // The simulator is owned by this Appliance through sim_, so it runs as long as the
        // Appliance exists.
        sim_ = std::make_unique<vexo::flashsim::Simulator>();
        if (!sim_->Start(ShippedFlash(), error)) return false;
        BindFlash(fx, *sim_);
        fx.Bind(sim_->Path("control"), kFlashControl);
        fx.Bind(sim_->Path("image"), kFlashImage, true);
        fx.Bind(sim_->Path("state"), kFlashState, true);
        fx.syscall405 = 0;
    }
    if (medium == BootMedium::Usb || medium == BootMedium::Emmc) {
        const bool usb = medium == BootMedium::Usb;
        // The USB stick and the eMMC boot partition differ only in their node. Both start as a 4
        // MiB ext2 that holds the old images.
        if (!dev_.Block(fx, {.node = usb ? SZ_BOOT_PARTITION_DEV : kEmmcBootDev, .fstype = "ext2",
                             .mib = 4, .files = PartitionFiles(OldImages())},
                        error)) {
            return false;
        }
    }
    // Only USB gets these kernel answers and the instant sleeps.
    if (medium == BootMedium::Usb) {
        fx.Kernel("vexo_dyn_module", "1\n").Kernel("vexo_install_flag", "0\n");
        // fx.syscall405 is 0 with a flash medium and ENOSYS on USB. eMMC keeps the 0 set above,
        // since this branch does not run for it.
        fx.syscall405 = ENOSYS;
        // The settling waits between the install and the verification.
        fx.instant_sleep = true;
    }
    return true;
}

bool Appliance::Build(Fixture &fx, const ApplianceSpec &given, const PatchSpec &patch,
                      std::string *error) {
    ApplianceSpec spec = given;
    // eMMC appliances say so in vexoinfo.conf. Working on a copy leaves the caller's spec
    // unchanged.
    if (spec.medium == BootMedium::Emmc) spec.defaults.push_back({"support_emmc_boot", "yes"});
    if (spec.running) {
        fx.Dir("/initrd");
    }
    fx.File("/etc.defaults/VERSION", KeyFileText(spec.version));
    fx.File("/etc.defaults/vexoinfo.conf", KeyFileText(spec.defaults));
    for (const FileSpec &f : spec.root_files) {
        fx.File(f.path, f.content, f.mode, f.uid, f.gid);
    }
    // spec_ is stored after the eMMC default is added, so MediaHeld, BootCopies and
    // FlashRecordStage see the spec as it was built.
    spec_ = spec;
    // In the running system "/" is the system partition: its /.vexo is the partition's.
    const bool atRoot = spec.system_mounted && spec.running && spec.system_mib > 0;
    // /.vexo must exist as a mount point before the bind made after the system partition is
    // mounted at /sysroot.
    if (atRoot) fx.Dir("/.vexo");
    // An fstype of "none" or "btrfs" gets no files; other filesystems are filled with
    // system_files.
    if (spec.system_mib > 0 &&
        !dev_.Block(fx, {.node = "/dev/md0", .fstype = spec.system_fstype, .mib = spec.system_mib,
                         .files = spec.system_fstype == "none" ? std::vector<FileSpec>{}
                                  : spec.system_fstype == "btrfs" ? std::vector<FileSpec>{}
                                                               : spec.system_files,
                         .mount_point = atRoot ? kSysroot : ""},
                    error)) {
        return false;
    }
    if (atRoot) fx.Mount(std::string(kSysroot) + "/.vexo", "/.vexo", "", MS_BIND);
    // volumetab lists the volume with the same device and mount point it is built on.
    if (spec.volume_mib > 0) {
        if (!dev_.Block(fx, {.node = "/dev/md2", .fstype = spec.volume_fstype, .mib = spec.volume_mib,
                             .mount_point = "/volume1"},
                        error)) {
            return false;
        }
        fx.File("/run/vexostorage/volumetab",
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    }
    if (!BuildMedium(fx, spec, error)) {
        return false;
    }
    StandInCksum(fx);
    // The updater built on the host is bound at kUpdaterProgram. WritePatch later copies it from
    // there into the patch as updater.
    const std::string host = VEXO_UPDATER_PROGRAM;
    const std::string inside = kUpdaterProgram;
    fx.Bind(host, inside, true);
    program_ = spec.patch_dir + "/updater";
    // The fixture's earlier prepare step is kept and runs after this one. dir, patch and inside
    // are captured by value, so the lambda does not depend on Build's arguments outliving it.
    auto earlier = std::move(fx.prepare);
    fx.prepare = [dir = spec.patch_dir, patch, inside, earlier] {
        // The appliance starts without an update history, whatever the host's root holds.
        ::unlink("/var/log/vexoupdate.log");
        WritePatch(dir, patch, inside);
        if (earlier) {
            earlier();
        }
    };
    return true;
}

namespace {

#if defined(__x86_64__)
// Follows the child's system calls and keeps what each pwrite to the progress file wrote.
int TraceProgress(pid_t pid, std::vector<std::string> *pRecords,
                  const std::function<void(const std::string &)> &onRecord) {
    int status = 0;
    // The child raised SIGSTOP after PTRACE_TRACEME, and that first stop is awaited before the
    // options are set.
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return -1;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // Holds the signal to hand back on the next resume; 0 passes none.
    int signal = 0;
    // Syscall stops alternate between entry and exit and look alike, so entry tracks which one
    // this is.
    bool entry = true;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, 0, signal) != 0) {
            return -1;
        }
        signal = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return status;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        // With PTRACE_O_TRACESYSGOOD, a syscall stop reports SIGTRAP | 0x80, so any other stop is
        // a signal delivery.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The exec's own trap is not the program's; any other signal is passed on.
            signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (entry) {
            user_regs_struct regs {};
            ::ptrace(PTRACE_GETREGS, pid, 0, &regs);
            // Only pwrite64 calls of 1 to 255 bytes are read. On x86-64, rdi, rsi and rdx hold the
            // descriptor, the buffer and the length.
            if (regs.orig_rax == SYS_pwrite64 && regs.rdx > 0 && regs.rdx < 256) {
                char link[256] = {};
                // The descriptor is resolved through /proc, so the progress file is matched by its
                // exact path.
                const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(regs.rdi);
                if (::readlink(fd.c_str(), link, sizeof link - 1) > 0 &&
                    std::strcmp(link, "/tmp/update.progress") == 0) {
                    std::string data(regs.rdx, '\0');
                    iovec local = {data.data(), data.size()};
                    iovec remote = {reinterpret_cast<void *>(regs.rsi), data.size()};
                    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) ==
                        static_cast<ssize_t>(data.size())) {
                        // A record is kept up to its second colon: "P:20:x" gives "P:20". With one
                        // colon or none, the second find returns npos and the whole data is kept.
                        pRecords->push_back(data.substr(0, data.find(':', data.find(':') + 1)));
                        if (onRecord) {
                            onRecord(pRecords->back());
                        }
                    }
                }
            }
        }
        // Flips only on syscall stops; a signal stop goes back to the loop above without flipping.
        entry = !entry;
    }
}
#endif

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
// LeakSanitizer cannot run under ptrace: the sanitizer build checks leaks instead.
constexpr bool kTraceable = true;
#else
// Without tracing, run.progress stays empty, and ProgressTraced tells tests so beforehand.
constexpr bool kTraceable = false;
#endif

// The program's command line: through the emulator in the cross build.
std::vector<std::string> CommandWords(const std::string &program,
                                      const std::vector<std::string> &args) {
    // VEXO_EMULATOR is split on blanks. When it is empty, the words are just the program and its
    // args.
    std::vector<std::string> words;
    std::istringstream emulator(VEXO_EMULATOR);
    for (std::string w; emulator >> w;) {
        words.push_back(w);
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

UpdaterRun Start(const std::string &program, const std::vector<std::string> &args, bool trace,
                 const std::string &cwd, bool ignoreSigchld,
                 const std::function<void(const std::string &)> &onRecord) {
    (void)onRecord;  // only a traced run has records to hand out
    std::vector<std::string> words = CommandWords(program, args);
    // emulated is true when the emulator added words before the program.
    const bool emulated = words.size() > args.size() + 1;
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    UpdaterRun run;
    // Tracing needs the x86-64 build without the address sanitizer, a caller that asks for it, and
    // a program run directly rather than through the emulator.
    run.traced = kTraceable && trace && !emulated;
    // Flushing stdio before fork keeps buffered output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // A failed fork returns run with traced already set and nothing else filled in.
    if (pid < 0) {
        return run;
    }
    // In the child, exit 126 means the chdir failed and 127 that the exec failed.
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        // A bare program name is found in the working directory, as a shell in the patch
        // directory would find it.
        if (program.find('/') == std::string::npos) {
            // The working directory goes first in PATH. When PATH is unset, /usr/bin:/bin follows
            // it.
            const char *path = std::getenv("PATH");
            ::setenv("PATH", (cwd + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        }
        // SIG_IGN for SIGCHLD survives the exec. The program's children are then reaped by the
        // kernel, and its waits end with ECHILD once they are gone.
        if (ignoreSigchld) {
            ::signal(SIGCHLD, SIG_IGN);
        }
        // Stopping before the exec lets the parent set the trace options before the program's
        // first system call.
        if (run.traced) {
            ::ptrace(PTRACE_TRACEME, 0, 0, 0);
            ::raise(SIGSTOP);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
#if defined(__x86_64__)
    if (run.traced) {
        status = TraceProgress(pid, &run.progress, onRecord);
    } else
#endif
    {
        // wait4 also gives the program's peak resident set size in KiB, and EINTR retries the
        // wait. A traced run leaves max_rss_kb unset.
        rusage usage {};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        run.max_rss_kb = usage.ru_maxrss;
    }
    // A death by signal, or a trace that fails with -1, gives exit code -1.
    run.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

// Runs without a record callback: run.progress is still filled when trace is asked for and
// possible.
UpdaterRun RunUpdater(const std::string &program, const std::vector<std::string> &args, bool trace,
                      const std::string &cwd, bool ignoreSigchld) {
    return Start(program, args, trace, cwd, ignoreSigchld, {});
}

// Always asks for tracing, from "/", and hands each progress record to onRecord as it is written.
// Where tracing is not possible, the run goes untraced and onRecord is never called.
UpdaterRun WatchUpdater(const std::string &program, const std::vector<std::string> &args,
                        const std::function<void(const std::string &)> &onRecord) {
    return Start(program, args, true, "/", false, onRecord);
}

// Tells a test beforehand whether progress records will be collected: the build must be traceable
// and no emulator configured.
bool ProgressTraced() { return kTraceable && std::string_view(VEXO_EMULATOR).empty(); }

// Reads the progress record as another reader would, under a shared flock; O_NOFOLLOW refuses a
// link at the name. Unlike TraceProgress, it needs two colons: "P:20:x" gives "P:20", while "P:20"
// gives "". A missing file or an empty read also gives "".
std::string ReadProgress() {
    const int fd = ::open("/tmp/update.progress", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // At most 63 bytes are read, so the zeroed last byte always ends the text.
    char buffer[64] = {};
    ssize_t n = -1;
    if (::flock(fd, LOCK_SH) == 0) {
        n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    if (n <= 0) {
        return {};
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    return second == std::string::npos ? std::string() : text.substr(0, second);
}

}  // namespace vexo::test

// ---- The power-cut model ----------------------------------------------------------------------

namespace vexo::test {

namespace {

namespace fs = std::filesystem;

// Where a copy of a device's disk is kept inside.
std::string CopyOf(const std::string &node) { return std::string(kStandInDir) + "/power-cut" + node; }

// A path a call names: the argument at `path` is a string (joined to the directory the
// descriptor argument at `dir` stands for, or to the working directory when dir is -1), or,
// with dir -2, a descriptor whose file is named.
struct PathArg {
    // Index of the descriptor argument a relative path is resolved against; -1 and -2 have the
    // meanings given above.
    int dir;
    // Index, among the call's six arguments, of the string pointer, or of the descriptor when dir
    // is -2.
    int path;
};
// One supervised call: its number on this architecture, the name used in listings and in
// CallsNamed, and where its paths lie.
struct CallPaths {
    long nr;
    const char *name;
    std::vector<PathArg> args;
};

// Calls whose SYS_ number this architecture lacks are left out by the guards, so CallsNamed
// quietly skips their names. symlink and symlinkat list only the new link's path, since their
// first string is the link's text, not a path they change.
const std::vector<CallPaths> &CallTable() {
    static const std::vector<CallPaths> table = {
#ifdef SYS_rename
        {SYS_rename, "rename", {{-1, 0}, {-1, 1}}},
#endif
#ifdef SYS_renameat
        {SYS_renameat, "renameat", {{0, 1}, {2, 3}}},
#endif
        {SYS_renameat2, "renameat2", {{0, 1}, {2, 3}}},
        {SYS_fsync, "fsync", {{-2, 0}}},
        {SYS_fdatasync, "fdatasync", {{-2, 0}}},
        {SYS_syncfs, "syncfs", {{-2, 0}}},
        {SYS_sync, "sync", {}},
#ifdef SYS_unlink
        {SYS_unlink, "unlink", {{-1, 0}}},
#endif
        {SYS_unlinkat, "unlinkat", {{0, 1}}},
#ifdef SYS_rmdir
        {SYS_rmdir, "rmdir", {{-1, 0}}},
#endif
#ifdef SYS_open
        {SYS_open, "open", {{-1, 0}}},
#endif
#ifdef SYS_creat
        {SYS_creat, "creat", {{-1, 0}}},
#endif
        {SYS_openat, "openat", {{0, 1}}},
#ifdef SYS_mkdir
        {SYS_mkdir, "mkdir", {{-1, 0}}},
#endif
        {SYS_mkdirat, "mkdirat", {{0, 1}}},
#ifdef SYS_link
        {SYS_link, "link", {{-1, 0}, {-1, 1}}},
#endif
        {SYS_linkat, "linkat", {{0, 1}, {2, 3}}},
#ifdef SYS_symlink
        {SYS_symlink, "symlink", {{-1, 1}}},
#endif
        {SYS_symlinkat, "symlinkat", {{1, 2}}},
        {SYS_ioctl, "ioctl", {{-2, 0}}},
        {SYS_write, "write", {{-2, 0}}},
        {SYS_writev, "writev", {{-2, 0}}},
        {SYS_pwrite64, "pwrite64", {{-2, 0}}},
        {SYS_pwritev, "pwritev", {{-2, 0}}},
#ifdef SYS_pwritev2
        {SYS_pwritev2, "pwritev2", {{-2, 0}}},
#endif
        {SYS_execve, "execve", {{-1, 0}}},
        {SYS_execveat, "execveat", {{0, 1}}},
    };
    return table;
}

// Matches by number only, in table order rather than the order of names; an unknown name adds
// nothing.
std::vector<CallMatch> CallsNamed(std::initializer_list<const char *> names) {
    std::vector<CallMatch> calls;
    for (const CallPaths &c : CallTable()) {
        for (const char *name : names) {
            if (std::strcmp(c.name, name) == 0) calls.push_back({c.nr});
        }
    }
    return calls;
}

// The MTD requests that change what the flash holds, by name.
constexpr std::pair<uint32_t, const char *> kFlashRequests[] = {
    {vexo::flashsim::kMemErase, "MEMERASE"},
    {0x40104D14u, "MEMERASE64"},
    {vexo::flashsim::kPartitionSize, "PARTSIZE"},
    {vexo::flashsim::kFisEntry, "FISENTRY"},
};

// Returns "" when path is not a link or cannot be read. A target longer than 4095 bytes is cut to
// 4095.
std::string ReadLinkText(const std::string &path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A NUL-terminated string of the stopped caller, read a page at most at a time.
std::string CallerString(pid_t pid, uint64_t address) {
    // Gathers at most 4096 bytes. Each read stays within the caller's current page, so an unmapped
    // next page fails only the read that reaches it. For an address ending in 0xFF0, the first
    // read takes 4096 - 4080 = 16 bytes.
    std::string out;
    while (out.size() < 4096) {
        char buf[256];
        const std::size_t n = std::min<uint64_t>(sizeof buf, 4096 - address % 4096);
        iovec local{buf, n};
        iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), n};
        // A failed read ends the string with what was gathered so far.
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) break;
        const std::size_t end = std::string_view(buf, n).find('\0');
        out.append(buf, end == std::string_view::npos ? n : end);
        if (end != std::string_view::npos) break;
        address += n;
    }
    return out;
}

// The call's name and the paths it names.
std::vector<std::string> NamedPaths(const seccomp_notif &req, std::string *name) {
    std::vector<std::string> paths;
    const pid_t pid = static_cast<pid_t>(req.pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const CallPaths &c : CallTable()) {
        // *name is set only for a call in the table; for any other call, name stays as given and
        // no paths come back.
        if (c.nr != req.data.nr) continue;
        *name = c.name;
        // An ioctl is named with its request: a flash request's name from kFlashRequests, or else
        // its number in hex, such as "ioctl 0x00001234".
        if (c.nr == SYS_ioctl) {
            const auto request = static_cast<uint32_t>(req.data.args[1]);
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", request);
            std::string word = hex;
            for (const auto &[nr, what] : kFlashRequests) {
                if (nr == request) word = what;
            }
            *name += " " + word;
        }
        for (const PathArg &a : c.args) {
            const int fd = static_cast<int>(req.data.args[a.path]);
            // A descriptor argument is named by whatever /proc shows for it, which may be a pipe
            // or socket name.
            if (a.dir == -2) {
                paths.push_back(ReadLinkText(proc + "/fd/" + std::to_string(fd)));
                continue;
            }
            std::string path = CallerString(pid, req.data.args[a.path]);
            // A relative path is joined to the caller's working directory, or to the path of its
            // directory descriptor; a descriptor equal to AT_FDCWD also means the working
            // directory. Paths are not normalized, so ".." and links stay as named.
            if (!path.empty() && path[0] != '/') {
                const int dir = a.dir < 0 ? AT_FDCWD : static_cast<int>(req.data.args[a.dir]);
                path = ReadLinkText(dir == AT_FDCWD ? proc + "/cwd"
                                                    : proc + "/fd/" + std::to_string(dir)) +
                       "/" + path;
            }
            paths.push_back(path);
        }
    }
    return paths;
}

// The flash simulator carries the stopped request of the caller out as far as the cut lets
// it (the tear rule of its control language), before the caller is killed: the flash then
// holds what the request had done when the power went.
bool TearFlashRequest(const seccomp_notif &req, const std::vector<std::string> &paths,
                      const CutAt &at, std::string *error) {
    // The argument's size comes from the size field encoded in the request number, as the _IOC
    // macros read it.
    const uint32_t request = static_cast<uint32_t>(req.data.args[1]);
    std::vector<unsigned char> arg(_IOC_SIZE(request));
    iovec local{arg.data(), arg.size()};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(req.data.args[2])), arg.size()};
    // paths[0] is the device the ioctl's descriptor names; without it, or without the argument
    // bytes, nothing is sent.
    if (paths.empty() || ::process_vm_readv(static_cast<pid_t>(req.pid), &local, 1, &remote, 1,
                                            0) != static_cast<ssize_t>(arg.size())) {
        *error = "the cut request's argument cannot be read";
        return false;
    }
    // The simulator knows a device by its base name, such as mtd3 for /dev/mtd3.
    const std::string device = fs::path(paths[0]).filename().string();
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(request));
    std::string hex;
    for (const unsigned char b : arg) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
        hex += two;
    }
    // Both commands go in one write: a fail rule with at.tear for this device and request, then
    // the request itself with its argument bytes in hex.
    const std::string text = "fail " + device + " " + number + " 1 EIO tear=" + at.tear +
                             "\nrequest " + device + " " + number + " " + hex + "\n";
    const UniqueFd control(::open(at.flash_control.c_str(), O_WRONLY | O_CLOEXEC));
    // A failed open and a short write both count as refusal.
    if (!control || ::write(control.get(), text.data(), text.size()) !=
                        static_cast<ssize_t>(text.size())) {
        *error = "the flash simulator refused the torn request: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// Every process of the sandbox but its init and this scenario.
std::vector<pid_t> OtherProcesses() {
    // Only numeric /proc entries are processes. Skipping pid 1 and this process means the stops
    // and kills below spare the sandbox's init and the scenario itself.
    std::vector<pid_t> pids;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != 1 && pid != ::getpid()) pids.push_back(pid);
    }
    return pids;
}

// The process's state letter ('T' stopped, 'Z' ended; 0 when it is gone).
char StateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may contain blanks or ')', so the state letter is taken after the
    // last ')': "12 (a) b) S 1" gives 'S'. An unreadable stat file gives 0.
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

// Waits until every other process is in one of the states (or gone).
bool AllOthers(const char *states) {
    // Polls for up to 500 rounds of 10 ms, about five seconds, checking every process again in
    // each round.
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (const pid_t pid : OtherProcesses()) {
            const char state = StateOf(pid);
            all = all && (state == 0 || std::strchr(states, state) != nullptr);
        }
        if (all) return true;
        ::usleep(10000);
    }
    return false;
}

// The filesystem at dir commits what its journal (or btrfs transaction) holds, writing no
// file's data: a new scratch file's fsync on the ext family, a transaction commit on btrfs.
bool CommitJournal(const std::string &dir) {
    struct statfs sfs {};
    if (::statfs(dir.c_str(), &sfs) != 0) return false;
    // On btrfs, BTRFS_IOC_START_SYNC starts a transaction commit and returns its id, and
    // BTRFS_IOC_WAIT_SYNC waits until that transaction is on disk.
    if (static_cast<uint32_t>(sfs.f_type) == BTRFS_SUPER_MAGIC) {
        const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        uint64_t transid = 0;
        return fd && ::ioctl(fd.get(), BTRFS_IOC_START_SYNC, &transid) == 0 &&
               ::ioctl(fd.get(), BTRFS_IOC_WAIT_SYNC, &transid) == 0;
    }
    const std::string lost = dir + "/lost+found";
    // The scratch file goes into lost+found when there is one, otherwise into dir itself, and it
    // is left there. Its fsync has to commit its creation together with the journal's earlier
    // changes.
    const std::string scratch = (fs::is_directory(lost) ? lost : dir) + "/.power-cut-commit";
    const UniqueFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return fd && ::fsync(fd.get()) == 0;
}

// The byte ranges of fd's file that hold data, [start, end): a hole reads as zeros, so what
// lies outside them needs no reading.
std::vector<std::pair<off_t, off_t>> DataRanges(int fd, off_t size) {
    std::vector<std::pair<off_t, off_t>> ranges;
    for (off_t at = 0; at < size;) {
        // SEEK_DATA finds the next data at or after at, and SEEK_HOLE the hole after it, where the
        // end of the file counts as a hole. A 10 MiB file with data only from 1 MiB to 2 MiB gives
        // one range [1 MiB, 2 MiB).
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: nothing but a hole from here
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // A failed SEEK_HOLE takes the rest of the file as data.
        if (hole < 0) hole = size;
        ranges.emplace_back(data, std::min(hole, size));
        at = hole;
    }
    return ranges;
}

// Copies the disk's backing file as it stands, nothing synced: passes until one finds nothing
// new, so the copy is one moment of the disk even while the kernel still writes to it. Only
// the ranges that hold data in the disk or in the copy are read (a disk image is mostly
// holes), and the copy stays sparse where the disk reads as zeros.
bool CopyAsItStands(const std::string &from, const std::string &to, std::string *error) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    fs::create_directories(fs::path(to).parent_path());
    // O_TRUNC followed by ftruncate to the disk's size makes the copy start as one hole of the
    // right size, reading as zeros.
    const UniqueFd out(::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    struct stat st {};
    if (!in || !out || ::fstat(in.get(), &st) != 0 || ::ftruncate(out.get(), st.st_size) != 0) {
        *error = "copy " + from + ": " + std::strerror(errno);
        return false;
    }
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> disk(kChunk), copy(kChunk);
    // Up to 10 passes run. A first pass with no change still goes on, so at least two passes run,
    // and the last one confirms that nothing moved.
    for (int pass = 0; pass < 10; ++pass) {
        bool changed = false;
        std::vector<std::pair<off_t, off_t>> ranges = DataRanges(in.get(), st.st_size);
        // The copy's own data ranges are compared too. Where the disk has since become a hole, it
        // reads as zeros, differs, and the copy gets those zeros.
        for (const auto &r : DataRanges(out.get(), st.st_size)) ranges.push_back(r);
        std::sort(ranges.begin(), ranges.end());
        // Overlapping ranges from the two lists are compared once, since each starts no earlier
        // than done.
        off_t done = 0;  // everything before it compared in this pass
        for (const auto &[start, end] : ranges) {
            for (off_t at = std::max(start, done); at < end; at += static_cast<off_t>(kChunk)) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<off_t>(kChunk, end - at));
                // n may fall short of want near the end of the file; only n bytes are compared and
                // written.
                const ssize_t n = ::pread(in.get(), disk.data(), want, at);
                if (n < 0 ||
                    ::pread(out.get(), copy.data(), static_cast<std::size_t>(n), at) != n) {
                    *error = "copy " + from + ": " + std::strerror(errno);
                    return false;
                }
                if (std::memcmp(disk.data(), copy.data(), static_cast<std::size_t>(n)) != 0) {
                    changed = true;
                    if (::pwrite(out.get(), disk.data(), static_cast<std::size_t>(n), at) != n) {
                        *error = "write " + to + ": " + std::strerror(errno);
                        return false;
                    }
                }
            }
            done = std::max(done, end);
        }
        if (!changed && pass > 0) return true;
    }
    *error = from + " kept changing while it was copied";
    return false;
}

}  // namespace

// Match lists for cuts by kind of call; each holds only the numbers this architecture defines.
std::vector<CallMatch> RenameCalls() { return CallsNamed({"rename", "renameat", "renameat2"}); }
std::vector<CallMatch> SyncCalls() { return CallsNamed({"fsync", "fdatasync", "syncfs"}); }
std::vector<CallMatch> UnlinkCalls() { return CallsNamed({"unlink", "unlinkat", "rmdir"}); }
std::vector<CallMatch> OpenCalls() { return CallsNamed({"open", "openat", "creat"}); }
std::vector<CallMatch> ExecCalls() { return CallsNamed({"execve", "execveat"}); }
std::vector<CallMatch> IoctlCalls() { return CallsNamed({"ioctl"}); }

// Lists the calls that can change what a power cut keeps: creating, linking, renaming, removing,
// syncing and writing calls by number. open and openat are listed only as matched on their flags
// argument with O_CREAT, and ioctl only as matched on its request argument for each flash request.
// A plain open is therefore never a state call.
std::vector<CallMatch> StateCalls() {
    std::vector<CallMatch> calls =
        CallsNamed({"creat", "mkdir", "mkdirat", "link", "linkat", "symlink", "symlinkat",
                    "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "fsync",
                    "fdatasync", "syncfs", "sync", "write", "writev", "pwrite64", "pwritev",
                    "pwritev2"});
#ifdef SYS_open
    calls.push_back({SYS_open, 1, O_CREAT});
#endif
    calls.push_back({SYS_openat, 2, O_CREAT});
    for (const auto &[request, what] : kFlashRequests) {
        calls.push_back({SYS_ioctl, 1, request, true});
    }
    return calls;
}

// Cuts at the nth listed call that changes a disk or the flash (on_disks); calls that touch only
// the root, /tmp or a pipe are not counted. With nth 0, seen never equals nth, so no call is cut;
// ListStateCalls relies on this.
CutAt StateCallAt(int nth) {
    CutAt at{StateCalls(), "", nth};
    at.on_disks = true;
    return at;
}

namespace {

// A mount as a process sees it: its mount point and its source.
struct MountSeen {
    std::string point, source;
};

// A word of mountinfo with its escapes (\040 for a blank ...) undone.
std::string Unescaped(const std::string &word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Mountinfo writes blank, tab, newline and backslash as a backslash and three octal
        // digits, so "a\040b" gives "a b". A backslash without three characters after it is copied
        // as it is.
        if (word[i] == '\\' && i + 3 < word.size()) {
            out += static_cast<char>(std::strtol(word.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += word[i];
        }
    }
    return out;
}

std::vector<MountSeen> MountsOf(pid_t pid) {
    std::vector<MountSeen> mounts;
    std::ifstream info("/proc/" + std::to_string(pid) + "/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        const auto dash = std::find(w.begin(), w.end(), "-");
        // The fifth word is the mount point, and the source is the second word after the lone "-"
        // that ends the optional fields. "36 35 98:0 / /mnt rw - ext3 /dev/md2 rw" gives /mnt and
        // /dev/md2.
        if (w.size() < 5 || dash == w.end() || dash + 2 >= w.end()) continue;
        mounts.push_back({Unescaped(w[4]), Unescaped(*(dash + 2))});
    }
    return mounts;
}

// What a stopped call changes that a power cut keeps: "flash" (an MTD device: its writes and
// requests take effect at once), the node of the device whose filesystem holds a path the
// call names (by the caller's mounts, whatever the mount point), "every disk" for sync, or ""
// (the sandbox's root, /tmp, a pipe ...).
std::string ChangedBy(const seccomp_notif &req, const std::vector<std::string> &paths,
                      const std::vector<std::string> &nodes) {
    const long nr = static_cast<long>(req.data.nr);
    if (nr == SYS_sync) return "every disk";
    for (const std::string &path : paths) {
        // A path under /dev/mtd counts as flash for any call in the table, even an open.
        if (path.rfind("/dev/mtd", 0) == 0) return "flash";
    }
    // A write or a request changes a disk only through a sync, which counts by itself.
    const bool flashOnly = nr == SYS_ioctl || nr == SYS_write || nr == SYS_writev ||
                           nr == SYS_pwrite64 || nr == SYS_pwritev
#ifdef SYS_pwritev2
                           || nr == SYS_pwritev2
#endif
        ;
    // A call with no path found cannot be placed on a disk.
    if (flashOnly || paths.empty()) return "";
    const std::vector<MountSeen> mounts = MountsOf(static_cast<pid_t>(req.pid));
    for (const std::string &path : paths) {
        const MountSeen *best = nullptr;
        for (const MountSeen &m : mounts) {
            // The longest mount point that contains the path wins. Among equal lengths the later
            // mount wins, since it covers the earlier one. With / on the root and /volume1 on
            // /dev/md2, /volume1/x maps to /dev/md2.
            const bool under = m.point == "/" || path == m.point ||
                               path.rfind(m.point + "/", 0) == 0;
            if (under && (best == nullptr || m.point.size() >= best->point.size())) best = &m;
        }
        // Only each path's own mount is checked. A path on a mount outside nodes does not fall
        // back to a shorter mount; the next path is tried, so a rename from /tmp into /volume1
        // counts through its second path.
        if (best != nullptr &&
            std::find(nodes.begin(), nodes.end(), best->source) != nodes.end()) {
            return best->source;
        }
    }
    return "";
}

// The progress record as the file holds it now, read without its lock (the writer may be the
// stopped caller): "P:20", or "".
std::string ProgressNow() {
    const UniqueFd fd(::open("/tmp/update.progress", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char buffer[64] = {};
    if (!fd || ::pread(fd.get(), buffer, sizeof buffer - 1, 0) <= 0) return "";
    // The zeroed buffer makes this a C string, so anything after an embedded NUL is dropped.
    const std::string text = buffer;
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    return second == std::string::npos ? std::string() : text.substr(0, second);
}

// Runs the program under the filter of at's calls: cuts it at the call at names, or, with
// listing, lets every call go and lists the state-changing ones.
CutOutcome Supervise(const ApplianceDevices &devices, const std::string &program,
                     const std::vector<std::string> &args, const CutAt &at, Listing *listing) {
    CutOutcome out;
    std::vector<std::string> nodes;
    for (const auto &block : devices.Blocks()) nodes.push_back(block.node);
    int sv[2];
    // The SEQPACKET socket carries the listener descriptor from the child to the parent as one
    // message.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        out.error = std::string("socketpair: ") + std::strerror(errno);
        return out;
    }
    // Both ends are owned here. The child uses childEnd, and the parent drops its own copy right
    // after the fork.
    UniqueFd channel(sv[0]), childEnd(sv[1]);
    std::vector<std::string> words = CommandWords(program, args);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        out.error = std::string("fork: ") + std::strerror(errno);
        return out;
    }
    if (pid == 0) {
        // The filter is installed in the child just before the exec, so only the program and the
        // processes it starts are supervised. Each CallMatch asks for a user notification; every
        // other call runs untouched.
        SyscallFilter filter;
        for (const CallMatch &c : at.calls) {
            filter.Add({c.nr, c.arg, c.mask, c.equal}, SECCOMP_RET_USER_NOTIF);
        }
        const long listener = filter.Install(SECCOMP_FILTER_FLAG_NEW_LISTENER);
        // The listener exists at first only in the child. It is sent to the parent and closed
        // here, so the program never holds it.
        if (listener < 0 || !SendFd(childEnd.get(), static_cast<int>(listener))) ::_exit(126);
        ::close(static_cast<int>(listener));
        // Exit 126 marks a setup failure in the child, and 127 a failed exec.
        if (::chdir("/") != 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // With the parent's copy of the child's end closed, a child that dies before sending leaves
    // the receive at end of file instead of waiting forever.
    childEnd.reset();
    UniqueFd listener(ReceiveFd(channel.get()));
    int status = 0;
    // No listener means the filter could not be installed or sent; the model then reports itself
    // unavailable, not an error.
    if (!listener) {
        ::waitpid(pid, &status, 0);
        out.unavailable = "the power-cut model stops a run by a seccomp user-notification "
                          "filter, which cannot be installed here (qemu-user refuses them)";
        return out;
    }
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        out.error = std::string("SECCOMP_GET_NOTIF_SIZES: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return out;
    }
    // The kernel's notification structures may be larger than these headers declare, so each
    // buffer gets the larger of the two sizes.
    std::vector<char> reqBuf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> respBuf(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto *req = reinterpret_cast<seccomp_notif *>(reqBuf.data());
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuf.data());
    int seen = 0;
    bool reaped = false;
    for (;;) {
        // The program's exit is collected without blocking in each round, because its children can
        // still raise notifications after it ends.
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pollfd p{listener.get(), POLLIN, 0};
        // 50 ms rounds let the loop notice the program's exit while no call arrives.
        if (::poll(&p, 1, 50) < 0 && errno != EINTR) break;
        // The listener reports hang-up once no process holds the filter. The loop ends only when
        // the program has also been reaped.
        if ((p.revents & POLLIN) == 0) {
            // Hang-up: no process under the filter is left.
            if ((p.revents & (POLLHUP | POLLERR)) != 0 && reaped) break;
            continue;
        }
        // The kernel requires a zeroed buffer for SECCOMP_IOCTL_NOTIF_RECV.
        std::fill(reqBuf.begin(), reqBuf.end(), 0);
        // A receive can fail when the caller went away in the meantime; the next round tries
        // again.
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
        std::string name;
        const std::vector<std::string> paths = NamedPaths(*req, &name);
        // The caller still waits: what was read was its own.
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) != 0) continue;
        // changed is worked out only when the cut depends on it or calls are listed, since it
        // reads the caller's mountinfo.
        const std::string changed = at.on_disks || listing != nullptr ? ChangedBy(*req, paths, nodes) : "";
        // The call is in phase when its change lands on at.on, when that is given, and the current
        // progress record matches at.progress as a glob, such as "P:2*".
        const bool inPhase =
            (at.on.empty() || changed == at.on) &&
            (at.progress.empty() || ::fnmatch(at.progress.c_str(), ProgressNow().c_str(), 0) == 0);
        // Every condition that at sets must hold. With on_disks the call must also change
        // something a cut keeps, and a non-zero at.request must be the ioctl's request.
        const bool matches =
            (!at.on_disks || (!changed.empty() && inPhase)) &&
            (at.path.empty() || std::any_of(paths.begin(), paths.end(), [&](const std::string &p) {
                 return ::fnmatch(at.path.c_str(), p.c_str(), 0) == 0;
             })) &&
            (at.request == 0 ||
             (req->data.nr == SYS_ioctl && static_cast<uint32_t>(req->data.args[1]) == at.request));
        // Listing lets every call go on. It lists only the calls that change a disk or the flash,
        // with the progress at that moment.
        if (listing != nullptr) {
            if (!changed.empty()) {
                ListedCall listed{name, ProgressNow(), changed};
                for (const std::string &path : paths) listed.call += " " + path;
                listing->calls.push_back(listed);
            }
            std::fill(respBuf.begin(), respBuf.end(), 0);
            resp->id = req->id;
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, resp);
            continue;
        }
        // With fail_with set, the nth matching call fails with that errno instead of being cut,
        // and the run goes on; later matches pass. seen is incremented once per matching call in
        // either mode.
        if (matches && at.fail_with != 0 && ++seen == at.nth) {
            out.failed = true;
            out.call = name;
            for (const std::string &path : paths) out.call += " " + path;
            std::fill(respBuf.begin(), respBuf.end(), 0);
            resp->id = req->id;
            // The caller's call returns -1 with errno set to fail_with.
            resp->error = -at.fail_with;
            resp->val = -1;
            ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, resp);
            continue;
        }
        if (!matches || at.fail_with != 0 || ++seen != at.nth) {
            std::fill(respBuf.begin(), respBuf.end(), 0);
            resp->id = req->id;
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: it went
            continue;
        }
        // The power goes here: everything stops where it is, the disks are read as they hold
        // what was written to them, and nothing of the run goes on.
        out.cut = true;
        out.call = name;
        for (const std::string &path : paths) out.call += " " + path;
        // Every process but init and this one is stopped, helpers included, before any disk is
        // read.
        for (const pid_t other : OtherProcesses()) ::kill(other, SIGSTOP);
        // 'T' and 't' are stopped, 'Z' and 'X' ended. After a failed wait, each later step is
        // skipped because out.error is no longer empty.
        if (!AllOthers("TtZX")) out.error = "the run's processes did not all stop";
        // commit_first commits those filesystems' journals before the copies, so the copies hold
        // what a commit had made durable.
        for (const std::string &dir : at.commit_first) {
            if (out.error.empty() && !CommitJournal(dir)) {
                out.error = "the journal of " + dir + " could not commit: " + std::strerror(errno);
            }
        }
        // Each disk's backing file is copied as it stands; BootCopies later mounts these copies.
        for (const auto &block : devices.Blocks()) {
            if (out.error.empty()) {
                CopyAsItStands(ApplianceDevices::BackingFile(block.node), CopyOf(block.node),
                               &out.error);
            }
        }
        // The tear comes after the copies, while the caller is still stopped inside the request
        // being torn.
        if (out.error.empty() && !at.tear.empty()) {
            TearFlashRequest(*req, paths, at, &out.error);
        }
        // Everything is killed, the program is reaped, and the others are waited for until they
        // are zombies or gone.
        for (const pid_t other : OtherProcesses()) ::kill(other, SIGKILL);
        ::waitpid(pid, &status, 0);
        AllOthers("ZX");
        return out;
    }
    // Reached after a poll error or a hang-up; the program is waited for if it was not reaped yet.
    if (!reaped) ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace

// The outcome carries the program's exit code only when the program ended before any cut.
CutOutcome RunUntilCut(const ApplianceDevices &devices, const std::string &program,
                       const std::vector<std::string> &args, const CutAt &at) {
    return Supervise(devices, program, args, at, nullptr);
}

Listing ListStateCalls(const ApplianceDevices &devices, const std::string &program,
                       const std::vector<std::string> &args) {
    Listing listing;
    // StateCallAt(0) selects the state calls with on_disks, and Supervise's listing branch lets
    // each of them go, so nothing is cut or failed.
    const CutOutcome run = Supervise(devices, program, args, StateCallAt(0), &listing);
    listing.unavailable = run.unavailable;
    listing.error = run.error;
    listing.exit_code = run.exit_code;
    return listing;
}

// Models the boot after a cut. Every mount of the devices, and everything at or under their mount
// points, is detached. Each device's copy is then attached to a loop device and mounted again
// where and as the device was, and /tmp is emptied last.
bool BootCopies(const ApplianceDevices &devices, std::string *error) {
    const auto blocks = devices.Blocks();
    // Down: every mount of the devices, and whatever lies on or below their mount points.
    const auto gone = [&](const std::string &source, const std::string &at) {
        for (const auto &b : blocks) {
            if (source == b.node) return true;
            if (!b.mount_point.empty() &&
                (at == b.mount_point || at.rfind(b.mount_point + "/", 0) == 0)) {
                return true;
            }
        }
        return false;
    };
    // Detaching can uncover mounts that lay beneath, so up to 8 passes repeat until none is left.
    for (int pass = 0; pass < 8; ++pass) {
        std::vector<std::string> points;
        for (const MountSeen &m : MountsOf(::getpid())) {
            if (gone(m.source, m.point)) points.push_back(m.point);
        }
        if (points.empty()) break;
        // Points are detached in reverse mountinfo order, later mounts first, so a mount on top
        // goes before the one under it.
        for (auto it = points.rbegin(); it != points.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
    }
    // Up again, on the copies.
    for (const auto &b : blocks) {
        UniqueFd image(::open(CopyOf(b.node).c_str(), O_RDWR | O_CLOEXEC));
        std::string device;
        if (!image) {
            *error = "no copy of " + b.node + ": " + std::strerror(errno);
            return false;
        }
        const int loop = AttachLoop(image.get(), "power-cut " + b.node, &device, error, b.node);
        if (loop < 0) return false;
        // Kept open for the rest of the scenario, as the test process keeps the fixture's:
        // a loop device clears itself once nothing holds it.
        static std::vector<UniqueFd> held;
        // held is static, so the loop descriptors stay held across every call of BootCopies until
        // the process ends.
        held.emplace_back(loop);
        if (b.mount_point.empty()) continue;
        // In mount_options, "ro" becomes MS_RDONLY and "rw" is dropped as the default; the rest
        // pass as filesystem data. "ro,user_xattr" gives MS_RDONLY with "user_xattr".
        unsigned long flags = 0;
        std::string data;
        std::istringstream options(b.mount_options);
        for (std::string opt; std::getline(options, opt, ',');) {
            if (opt == "ro") {
                flags |= MS_RDONLY;
            } else if (!opt.empty() && opt != "rw") {
                data += (data.empty() ? "" : ",") + opt;
            }
        }
        if (::mount(b.node.c_str(), b.mount_point.c_str(), b.fstype.c_str(), flags,
                    data.empty() ? nullptr : data.c_str()) != 0) {
            *error = "mount the copy of " + b.node + " on " + b.mount_point + ": " +
                     std::strerror(errno);
            return false;
        }
    }
    // A boot starts with an empty /tmp.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec)) fs::remove_all(e.path(), ec);
    return true;
}

// The running system's /.vexo bind is made again on the remounted copy of the system partition, as
// Build made it.
bool Appliance::BootCopies(std::string *error) const {
    if (!vexo::test::BootCopies(dev_, error)) return false;
    if (spec_.system_mounted && spec_.running && spec_.system_mib > 0 &&
        ::mount((std::string(kSysroot) + "/.vexo").c_str(), "/.vexo", nullptr, MS_BIND,
                nullptr) != 0) {
        *error = std::string("bind the system partition's /.vexo: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing file and an empty one both give "".
    return in ? text.str() : std::string();
}

// The MTD flash as the next boot reads it: the set whose partitions all hold their images
// where their FIS entries say, with the directory's entries as shipped otherwise.
std::string FlashHeld(const std::vector<BootSet> &sets) {
    vexo::flashsim::State st;
    // The simulator's state file gives the FIS records and the flash's base address; the image
    // file gives its bytes.
    if (!vexo::flashsim::ReadStateFrom(kFlashState, &st)) return "neither (no flash state)";
    const std::string image = FileText(kFlashImage);
    // Each entry the shipped directory has must still be there, once.
    std::string missing;
    // A shipped record that is missing or appears twice means the directory cannot boot any set.
    for (const auto &r : ShippedFlash().records) {
        const auto count = std::count_if(st.records.begin(), st.records.end(),
                                         [&](const auto &now) { return now.name == r.name; });
        if (count != 1) missing += " [" + r.name + "]";
    }
    if (!missing.empty()) return "neither (the directory lacks" + missing + ")";
    std::string detail;
    for (const BootSet &set : sets) {
        if (set.mtd.empty()) continue;
        std::string off;
        for (const auto &[name, bytes] : set.mtd) {
            const auto *r = st.Record(name);
            // A record's offset in the image is its flash address minus the flash's base: a base
            // of 0x1000000 and a record at 0x1040000 give offset 0x40000.
            const uint64_t at = r == nullptr ? 0 : uint64_t{r->flash_base} - st.flash_base;
            // A partition matches when its record has exactly the image's length as data length,
            // room for it, and the image's bytes at that offset.
            if (r == nullptr || r->data_length != bytes.size() || r->size < bytes.size() ||
                at + bytes.size() > image.size() || image.compare(at, bytes.size(), bytes) != 0) {
                off += " " + name;
            }
        }
        // The first matching set in the caller's order wins; sets without MTD images are skipped.
        if (off.empty()) return set.name;
        detail += (detail.empty() ? "" : ";") + std::string(" not ") + set.name + ":" + off;
    }
    // substr(1) drops the leading blank, giving for example "neither (not shipped: rd.gz; not
    // patch 2: RedBoot)".
    return "neither (" + detail.substr(1) + ")";
}

// A boot partition as the next boot reads it: the set whose files it holds, its checksum file
// verifying them.
std::string BootHeld(const std::string &device, const std::vector<BootSet> &sets) {
    // A partition a run left mounted is read where it is.
    std::string dir;
    // The last mount of device in this process's table decides where the partition is read.
    for (const MountSeen &m : MountsOf(::getpid())) {
        if (m.source == device) dir = m.point;
    }
    // When the partition is not mounted, it is mounted here read-only as ext2 and unmounted again
    // before returning.
    const bool ours = dir.empty();
    if (ours) {
        dir = std::string(kStandInDir) + "/boot-read";
        fs::create_directories(dir);
        if (::mount(device.c_str(), dir.c_str(), "ext2", MS_RDONLY, nullptr) != 0) {
            return std::string("neither (it does not mount: ") + std::strerror(errno) + ")";
        }
    }
    // The checksum file is verified once for the whole partition. A set counts only when its files
    // match and the verification passes; matching files with a failed verification give "not
    // <set>: its checksum file".
    const bool verifies = VEXOChecksumVerify(dir.c_str()) == 0;
    std::string held, detail;
    for (const BootSet &set : sets) {
        if (set.boot.empty()) continue;
        std::string off;
        for (const auto &[name, bytes] : set.boot) {
            if (FileText(dir + "/" + name) != bytes) off += " " + name;
        }
        if (off.empty() && verifies) {
            held = set.name;
            break;
        }
        detail += (detail.empty() ? "" : ";") + std::string(" not ") + set.name + ":" +
                  (off.empty() ? " its checksum file" : off);
    }
    if (ours) ::umount(dir.c_str());
    return held.empty() ? "neither (" + detail.substr(1) + ")" : held;
}

}  // namespace

// eMMC has both flash and a boot partition. One set's name comes back only when every medium names
// that same set, otherwise each medium is reported as what=held, such as "MTD=patch 2
// boot=shipped".
std::string Appliance::MediaHeld(const std::vector<BootSet> &sets) const {
    std::vector<std::pair<std::string, std::string>> media;
    if (spec_.medium == BootMedium::Mtd || spec_.medium == BootMedium::Emmc) {
        media.emplace_back("MTD", FlashHeld(sets));
    }
    if (spec_.medium == BootMedium::Usb || spec_.medium == BootMedium::Emmc) {
        media.emplace_back("boot", BootHeld(spec_.medium == BootMedium::Usb ? SZ_BOOT_PARTITION_DEV
                                                                            : kEmmcBootDev,
                                            sets));
    }
    // Two media that both read "neither ..." are still reported one by one, with their details.
    bool same = !media.empty();
    for (const auto &[what, held] : media) {
        same = same && held == media.front().second && held.find("neither") != 0;
    }
    if (same) return media.front().second;
    std::string text;
    for (const auto &[what, held] : media) text += (text.empty() ? "" : " ") + what + "=" + held;
    return text.empty() ? "no medium" : text;
}

// Returns the first line of .vexo/flash/record that starts with stage=, as it stands. It returns
// "gone" when the file cannot be opened or is empty, and "no stage" when it has lines but none
// starts with stage=.
std::string Appliance::FlashRecordStage() const {
    std::string root = "/";
    // In the running system the record is under "/" (the partition's /.vexo where it is
    // mounted there).
    const bool mountHere = !spec_.running;
    if (mountHere) {
        // The installation environment: the partition as the next run mounts it.
        root = std::string(kStandInDir) + "/system-read";
        fs::create_directories(root);
        if (::mount("/dev/md0", root.c_str(), spec_.system_fstype.c_str(), MS_RDONLY, nullptr) != 0) {
            return std::string("unreadable (") + std::strerror(errno) + ")";
        }
    }
    std::ifstream record(root + "/.vexo/flash/record");
    std::string stage = "gone";
    // Lines before the stage line set "no stage"; finding the stage line replaces that.
    for (std::string line; std::getline(record, line);) {
        if (line.rfind("stage=", 0) == 0) {
            stage = line;
            break;
        }
        stage = "no stage";
    }
    if (mountHere) ::umount(root.c_str());
    return stage;
}

}  // namespace vexo::test
