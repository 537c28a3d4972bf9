// Host side of the appliance's devices in the sandbox: loop devices over filesystem images,
// a pseudo-terminal, stand-in programs and the flash simulator's files.
#include "vexo_sandbox_devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "flashsim.hpp"
#include "vexo_owners.hpp"
#include "vexo_scratch_owner.hpp"

namespace vexo::test {

namespace {

// Host tools and the control node used to make images and loop devices; BlockUnavailable and
// FilesystemUnavailable check the same paths before a test relies on them.
constexpr char kMke2fs[] = "/sbin/mke2fs";
constexpr char kMkfsVfat[] = "/sbin/mkfs.vfat";
constexpr char kMkfsBtrfs[] = "/sbin/mkfs.btrfs";
constexpr char kLoopControl[] = "/dev/loop-control";

// Formats "what: message" from an errno value captured by the caller.
std::string Errno(const std::string &what, int err) { return what + ": " + std::strerror(err); }

// Loops until every byte is written, because write may accept only part of the data; EINTR
// retries, and any other error returns false with errno set.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A file of the staging tree for mke2fs -d, with its parents.
bool StageFile(const std::string &root, const FileSpec &f, std::string *error) {
    // Leading slashes are stripped because appending an absolute path with std::filesystem's
    // operator/ would replace root: "/etc/x" becomes root/etc/x.
    const std::size_t first = f.path.find_first_not_of('/');
    const std::filesystem::path path =
        std::filesystem::path(root) / (first == std::string::npos ? "" : f.path.substr(first));
    std::error_code ec;
    // An error here is not reported directly; the open below then fails and reports it.
    std::filesystem::create_directories(path.parent_path(), ec);
    // Created 0600 and then given f.mode with fchmod, so the process umask cannot change the mode.
    // fchown keeps the owner, which mke2fs -d copies into the image. O_NOFOLLOW refuses a symbolic
    // link in place of the file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0600));
    if (!fd || !WriteAll(fd.get(), f.content) || ::fchmod(fd.get(), f.mode) != 0 ||
        ::fchown(fd.get(), f.uid, f.gid) != 0) {
        *error = Errno("stage " + path.string(), errno);
        return false;
    }
    return true;
}

// Runs a host program with its output into `log`; its exit status, or -1.
int RunLogged(const std::vector<std::string> &argv, const std::string &log) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Flushes stdio before forking so the child cannot write the parent's buffered output a second
    // time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The log descriptor is close-on-exec, but its dup2 copies on 1 and 2 are not, so only
        // those copies reach the program. If the log cannot be opened the program keeps the
        // inherited outputs.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(args[0], args.data());
        // Status 127 reports a failed exec, which makes the caller's status check fail.
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program killed by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the whole file, or "" when it cannot be opened.
std::string ReadText(const std::string &path) {
    std::string out;
    UniqueFile f(std::fopen(path.c_str(), "re"));
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    return out;
}

// "ro,data=ordered" -> MS_RDONLY and "data=ordered".
void SplitOptions(const std::string &options, unsigned long *flags, std::string *data) {
    // Scans up to and including the end, so a trailing empty item is seen and skipped. With
    // "ro,data=ordered", "ro" sets MS_RDONLY, at moves to 3, the last item runs to the end and
    // adds "data=ordered", and at = 16 ends the loop. "rw" and empty items are dropped.
    std::size_t at = 0;
    while (at <= options.size()) {
        std::size_t comma = options.find(',', at);
        if (comma == std::string::npos) comma = options.size();
        const std::string opt = options.substr(at, comma - at);
        if (opt == "ro") {
            *flags |= MS_RDONLY;
        } else if (!opt.empty() && opt != "rw") {
            if (!data->empty()) data->push_back(',');
            *data += opt;
        }
        at = comma + 1;
    }
}

}  // namespace

// ---- Loop devices and filesystem images -----------------------------------------------

bool MakeFilesystem(const std::string &image, const std::string &fstype, std::string *error,
                    const std::string &root) {
    // One directory hash seed for every image: a directory lists its names in the same order
    // on every image made, so a run over one repeats a run over another call for call.
    std::vector<std::string> argv = {kMke2fs, "-q", "-F", "-t", fstype, "-E",
                                     "nodiscard,hash_seed=8f3c1d2e-4b5a-4c6d-9e7f-0a1b2c3d4e5f"};
    // vfat and btrfs replace the whole mke2fs command, so none of its -E options reach them.
    if (fstype == "vfat") argv = {kMkfsVfat};
    if (fstype == "btrfs") argv = {kMkfsBtrfs, "-q", "-f"};
    // The staged tree is passed as "-d root" after the tool's own options and before the image,
    // which always comes last.
    if (!root.empty()) argv.insert(argv.end(), {"-d", root});
    argv.push_back(image);
    // The log sits beside the image. It is removed on success and kept on failure, where its text
    // also goes into *error.
    const std::string log = image + ".mkfs.log";
    if (RunLogged(argv, log) != 0) {
        *error = argv[0] + " for " + fstype + " failed: " + ReadText(log);
        return false;
    }
    ::unlink(log.c_str());
    return true;
}

// Tests in parallel race for the same free device: the loser retries.
int AttachLoop(int image_fd, const std::string &label, std::string *device, std::string *error,
               const std::string &node) {
    // A sandbox's own /dev may lack the control node.
    if (!node.empty() && ::access(kLoopControl, F_OK) != 0 &&
        ::mknod(kLoopControl, S_IFCHR | 0600, makedev(10, 237)) != 0) {
        *error = Errno("mknod " + std::string(kLoopControl), errno);
        return -1;
    }
    UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control) {
        *error = Errno(kLoopControl, errno);
        return -1;
    }
    // Each attempt asks for a fresh free number, because another process may take the previous one
    // between this query and LOOP_CONFIGURE.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            *error = Errno("LOOP_CTL_GET_FREE", errno);
            return -1;
        }
        const std::string path = node.empty() ? "/dev/loop" + std::to_string(n) : node;
        // Any node left from an earlier attempt is removed and made again with the new free number
        // as its minor, so path always points at the device just chosen.
        if (!node.empty()) {
            ::unlink(node.c_str());
            if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) != 0) {
                *error = Errno("mknod " + node, errno);
                return -1;
            }
        }
        UniqueFd loop(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop) {
            if (errno == ENOENT) {  // the node is still being made
                ::usleep(10000);
                continue;
            }
            *error = Errno(path, errno);
            return -1;
        }
        // LOOP_CONFIGURE attaches the image and sets autoclear in one call. The name field is
        // "vexo-test <label>", cut by snprintf to the field's size.
        loop_config config{};
        config.fd = static_cast<__u32>(image_fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::snprintf(reinterpret_cast<char *>(config.info.lo_file_name),
                      sizeof config.info.lo_file_name, "vexo-test %s", label.c_str());
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
            *device = path;
            // The caller owns the returned descriptor; the device stays attached at least until it
            // is closed.
            return loop.release();
        }
        // EBUSY means the device was claimed meanwhile, so the loop tries again; any other error
        // ends the attempt.
        if (errno != EBUSY) {
            *error = Errno("LOOP_CONFIGURE " + path, errno);
            return -1;
        }
    }
    *error = "no free loop device after 100 attempts";
    return -1;
}

// ---- Block devices ------------------------------------------------------------------------

std::string ApplianceDevices::BlockUnavailable() {
    // Checks run in order: root first, then the control node, then mke2fs, and the first failure's
    // reason is returned.
    if (::geteuid() != 0) return "loop devices need root";
    if (::access(kLoopControl, R_OK | W_OK) != 0) return Errno(kLoopControl, errno);
    if (::access(kMke2fs, X_OK) != 0) return Errno(kMke2fs, errno);
    return "";
}

bool ApplianceDevices::Block(Fixture &fx, const BlockSpec &spec, std::string *error) {
    // Rejects before any host change: a relative or empty node, a zero size, an unknown type,
    // files or a mount on a type that cannot take them, and the root as mount point.
    if (spec.node.empty() || spec.node[0] != '/' || spec.mib == 0) {
        *error = "a block device needs an absolute node name and a size";
        return false;
    }
    const bool ext = spec.fstype == "ext2" || spec.fstype == "ext3" || spec.fstype == "ext4";
    if (!ext && spec.fstype != "vfat" && spec.fstype != "btrfs" && spec.fstype != "none") {
        *error = "a block device holds ext2, ext3, ext4, vfat, btrfs or none, not " + spec.fstype;
        return false;
    }
    if (!ext && (!spec.files.empty() || (spec.fstype == "none" && !spec.mount_point.empty()))) {
        *error = "files and mounts need an ext2, ext3 or ext4 image (or a vfat or btrfs mount)";
        return false;
    }
    // The sandbox's processes are chrooted already: a mount on "/" would lie under their root.
    if (spec.mount_point == "/") {
        *error = "a block device cannot be mounted on the sandbox's root";
        return false;
    }
    // The scratch directory is made on the first Block call and shared by every later image of
    // this object.
    if (scratch_.empty()) {
        char dir[] = "/tmp/vexo-blockdev.XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            *error = Errno("mkdtemp", errno);
            return false;
        }
        scratch_ = dir;
        // Whoever finds the directory after this process was killed may take it away.
        if (!RecordScratchOwner(scratch_)) {
            *error = Errno("record the owner of " + scratch_, errno);
            return false;
        }
    }
    // Images and staging roots are numbered by the count of devices attached so far: the first
    // call uses image0 and root0.
    const std::string id = std::to_string(loops_.size());
    const std::string image = scratch_ + "/image" + id;
    UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // mib << 20 converts MiB to bytes: the default 8 gives an 8388608-byte file of zeros.
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(spec.mib) << 20) != 0) {
        *error = Errno("create " + image, errno);
        return false;
    }
    // none: the zeros of the new image, which no filesystem recognises.
    std::string root;
    if (!spec.files.empty()) {
        root = scratch_ + "/root" + id;
        for (const FileSpec &f : spec.files) {
            if (!StageFile(root, f, error)) return false;
        }
    }
    if (spec.fstype != "none" && !MakeFilesystem(image, spec.fstype, error, root)) return false;
    // The loop device's path and descriptor are filled in by AttachLoop below; the node doubles as
    // the loop's label.
    Loop loop{spec.node, "", -1, {spec.node, spec.fstype, spec.mount_point, spec.mount_options}};
    loop.fd = AttachLoop(fd.get(), spec.node, &loop.device, error);
    if (loop.fd < 0) return false;
    struct stat st {};
    // The loop device's own major and minor numbers are copied into the fixture's node, so opening
    // that node inside reaches this loop device.
    if (::fstat(loop.fd, &st) != 0) {
        *error = Errno("stat " + loop.device, errno);
        ::close(loop.fd);
        return false;
    }
    // The descriptor is held in loops_ until the destructor, which keeps the device attached for
    // the whole run.
    loops_.push_back(loop);
    fx.Node(spec.node, S_IFBLK | 0660, major(st.st_rdev), minor(st.st_rdev));
    // What the device's disk holds, past every cache of the filesystem on it, for the
    // power-cut model.
    fx.Bind(image, BackingFile(spec.node), true);
    // The mount goes through spec.node, not the host's loop path; SplitOptions turns "ro" into a
    // flag and passes the rest as data.
    if (!spec.mount_point.empty()) {
        unsigned long flags = 0;
        std::string data;
        SplitOptions(spec.mount_options, &flags, &data);
        fx.Mount(spec.node, spec.mount_point, spec.fstype, flags, data);
    }
    return true;
}

std::string ApplianceDevices::FilesystemUnavailable(const std::string &fstype) {
    if (std::string why = BlockUnavailable(); !why.empty()) return why;
    // Any type other than btrfs or vfat is checked against mke2fs.
    const std::string mkfs = fstype == "btrfs" ? kMkfsBtrfs
                             : fstype == "vfat" ? kMkfsVfat
                                                : kMke2fs;
    if (::access(mkfs.c_str(), X_OK) != 0) return Errno(mkfs + " (for " + fstype + ")", errno);
    // Lines of /proc/filesystems end in a tab, the name and a newline, so "\text4\n" matches only
    // the exact name, with or without the nodev column.
    const std::string known = ReadText("/proc/filesystems");
    if (known.find("\t" + fstype + "\n") == std::string::npos) {
        return "this kernel has no " + fstype + " driver (/proc/filesystems)";
    }
    return "";
}

// One entry per successful Block call, in call order.
std::vector<ApplianceDevices::BlockInfo> ApplianceDevices::Blocks() const {
    std::vector<BlockInfo> blocks;
    for (const Loop &l : loops_) blocks.push_back(l.info);
    return blocks;
}

// "/dev/sda4" gives "/vexo-test/disk/dev/sda4".
std::string ApplianceDevices::BackingFile(const std::string &node) {
    return std::string(kStandInDir) + "/disk" + node;
}

std::string ApplianceDevices::LoopDevice(const std::string &node) const {
    // Returns the device of the first Block call made with that node.
    for (const Loop &l : loops_) {
        if (l.node == node) return l.device;
    }
    return "";
}

// ---- Serial line --------------------------------------------------------------------------

bool ApplianceDevices::SerialLine(Fixture &fx, std::string *error, const std::string &node) {
    // A second call is refused, since master_ and slave_ hold one line only.
    if (master_ >= 0) {
        *error = "one serial line per ApplianceDevices";
        return false;
    }
    // On any failure below, the UniqueFd owners close what was opened, and master_ and slave_ stay
    // unset.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128] = {};
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        *error = Errno("pseudo-terminal", errno);
        return false;
    }
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio {};
    if (!slave || ::tcgetattr(slave.get(), &tio) != 0) {
        *error = Errno(name, errno);
        return false;
    }
    // Bytes pass as written: a board controller's line has no terminal processing.
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave.get(), TCSANOW, &tio) != 0) {
        *error = Errno(std::string("raw mode on ") + name, errno);
        return false;
    }
    // The slave's /dev/pts path is bound onto node inside. Ownership passes to this object only
    // after every step has succeeded.
    fx.Bind(name, node);
    master_ = master.release();
    slave_ = slave.release();
    return true;
}

std::string ApplianceDevices::SerialRead(int timeout_ms) {
    std::string out;
    if (master_ < 0) return out;
    // Only the first poll waits timeout_ms; later rounds poll with 0, so the loop drains what is
    // ready and then returns. A timeout, an error, an event without POLLIN, or a read of 0 or less
    // ends it.
    for (int wait = timeout_ms;; wait = 0) {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & POLLIN) == 0) break;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Closing the loop descriptors lets autoclear detach each device once nothing mounts it. The
// scratch images are removed last, and errors are ignored.
ApplianceDevices::~ApplianceDevices() {
    for (const Loop &l : loops_) ::close(l.fd);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    if (!scratch_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }
}

// ---- Stand-in programs --------------------------------------------------------------------

void StandInCksum(Fixture &fx) {
    // The host's cksum is bound read-only at /vexo-test/cksum.real, and the script takes its place
    // at /usr/bin/cksum. "cksum -o 3 /data/f" shifts two words and runs "cksum.real /data/f".
    const std::string real = std::string(kStandInDir) + "/cksum.real";
    static const char kScript[] =
        "#!/bin/sh\n"
        "# The appliance's cksum: \"-o 3\" asks for the POSIX CRC, which the plain form prints.\n"
        "case \"$1\" in\n"
        "-o) if [ \"$2\" = 3 ]; then shift 2; else echo \"cksum: unsupported -o $2\" >&2; "
        "exit 1; fi ;;\n"
        "-o3) shift ;;\n"
        "-o*) echo \"cksum: unsupported $1\" >&2; exit 1 ;;\n"
        "esac\n"
        "exec %s \"$@\"\n";
    char script[512];
    // The script's only %s is the real program's path; the buffer is large enough for the script
    // plus that path.
    std::snprintf(script, sizeof script, kScript, real.c_str());
    fx.Bind("/usr/bin/cksum", real, true).File("/usr/bin/cksum", script, 0755);
}

void StandInSfdisk(Fixture &fx, const std::string &device, int partition,
                   const std::string &listing) {
    static const char kScript[] =
        "#!/bin/sh\n"
        "# The appliance's sfdisk as a test describes it: the listing it gave for the device\n"
        "# and partition asked.\n"
        "printf '%s\\n' \"$*\" >> /vexo-test/sfdisk.calls\n"
        "dev= part= next=\n"
        "for a; do\n"
        "  if [ -n \"$next\" ]; then part=$a; next=; continue; fi\n"
        "  case \"$a\" in\n"
        "  -N) next=1 ;;\n"
        "  -N*) part=${a#-N} ;;\n"
        "  -*) ;;\n"
        "  *) dev=$a ;;\n"
        "  esac\n"
        "done\n"
        "f=/vexo-test/sfdisk/$(printf '%s' \"$dev\" | tr / _).${part:-all}\n"
        "if [ -z \"$dev\" ] || [ ! -f \"$f\" ]; then\n"
        "  echo \"sfdisk: no listing for ${dev:-no device} ${part:-all}\" >&2\n"
        "  exit 1\n"
        "fi\n"
        "exec cat \"$f\"\n";
    // The script is added once per fixture; each call adds only its listing file.
    const bool installed = std::any_of(fx.files.begin(), fx.files.end(),
                                       [](const FileSpec &f) { return f.path == "/sbin/sfdisk"; });
    if (!installed) fx.File("/sbin/sfdisk", kScript, 0755);
    // The key must match the name the script derives with tr: "/dev/sda" and partition 1 give
    // "_dev_sda.1", and partition 0 or less gives "_dev_sda.all".
    std::string key = device;
    std::replace(key.begin(), key.end(), '/', '_');
    key += "." + (partition > 0 ? std::to_string(partition) : std::string("all"));
    // Listings are added without a mode, unlike the script, since cat only reads them.
    fx.File(std::string(kStandInDir) + "/sfdisk/" + key, listing);
}

// ---- Flash simulator ----------------------------------------------------------------------

void BindFlash(Fixture &fx, const flashsim::Simulator &sim) {
    std::vector<std::string> names;
    // Names are sorted so the binds come in the same order whatever order readdir returns. An
    // unreadable directory binds nothing.
    if (UniqueDir dir(::opendir(sim.MountDir().c_str())); dir) {
        while (const dirent *e = ::readdir(dir.get())) names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        // Only "mtd" followed by at least one digit and nothing else counts, so "mtd" alone and
        // "mtdx" are skipped; "." and ".." fall through every branch.
        const bool mtd = name.size() > 3 && name.compare(0, 3, "mtd") == 0 &&
                         name.find_first_not_of("0123456789", 3) == std::string::npos;
        if (mtd || name == "vexobios") {
            fx.Bind(sim.Path(name), "/dev/" + name);
        } else if (name == "vexo_install_flag") {
            fx.Bind(sim.Path(name), "/proc/sys/kernel/" + name);
        }
    }
}

namespace {

// Scans every errno value below 4096 for the name glibc's strerrorname_np gives it; a name from
// the simulator that is not found becomes EIO.
int ErrnoByName(std::string_view name) {
    for (int err = 1; err < 4096; ++err) {
        const char *known = strerrorname_np(err);
        if (known != nullptr && name == known) return err;
    }
    return EIO;
}

// One stopped request of the unit layout, answered through the simulator's control file.
DeviceAnswer ForwardUnitRequest(const flashsim::Simulator &sim,
                                const std::vector<std::pair<std::string, struct stat>> &devices,
                                const DeviceRequest &call) {
    // The stopped call's file is matched by device and inode against the stats taken in
    // ForwardUnitRequests; a file that is not one of them gets ENOTTY.
    std::string device;
    for (const auto &[name, st] : devices) {
        if (st.st_dev == call.dev && st.st_ino == call.ino) device = name;
    }
    if (device.empty()) return {0, ENOTTY};  // not one of the simulator's devices
    char number[16];
    // Request 0x1234, for example, is sent as "0x00001234".
    std::snprintf(number, sizeof number, "0x%08X", call.request);
    std::string command = "request " + device + " " + number;
    constexpr std::size_t kTable = 4 * flashsim::kUnitPartitions;
    if (call.request == flashsim::kUnitFormat) {
        // The unit count is the argument itself, an int to the driver.
        command += " " + std::to_string(static_cast<uint32_t>(call.arg));
    } else if (call.request == flashsim::kUnitPartition) {
        // The table is read from the caller's memory at arg and sent as lowercase hex, two digits
        // per byte; a failed read answers EFAULT.
        uint8_t table[kTable];
        if (!call.Read(call.arg, table, sizeof table)) return {0, EFAULT};
        command += " ";
        for (uint8_t byte : table) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(byte));
            command += hex;
        }
    }
    std::string reply;
    // A non-zero return from Control is passed on as the call's errno.
    if (const int err = sim.Control(command, &reply); err != 0) return {0, err};
    // "result R\ndata HEX\n", or "result -1 ENAME\n".
    long long result = 0;
    char word[64] = {};
    // A success reply such as "result 0\ndata ..." also scans two fields, with word "data", so
    // only a negative result is treated as an error name.
    if (std::sscanf(reply.c_str(), "result %lld %63s", &result, word) == 2 && result < 0) {
        return {0, ErrnoByName(word)};
    }
    if (std::sscanf(reply.c_str(), "result %lld", &result) != 1) return {0, EIO};
    if (call.request == flashsim::kUnitInfo) {
        const std::size_t at = reply.find("data ");
        std::vector<uint8_t> bytes;
        // Hex pairs are read after "data " until a non-hex character; without "data " no bytes are
        // read.
        for (std::size_t i = at == std::string::npos ? reply.size() : at + 5;
             i + 1 < reply.size() && std::isxdigit(static_cast<unsigned char>(reply[i])); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(reply.substr(i, 2), nullptr, 16)));
        }
        // The information reply must hold exactly 2 * kTable bytes before it is written back to
        // the caller's memory at arg.
        if (bytes.size() != 2 * kTable) return {0, EIO};
        if (!call.Write(call.arg, bytes.data(), bytes.size())) return {0, EFAULT};
    }
    return {result, 0};
}

}  // namespace

// The stats are taken once, when this is called, for mtd0 up to kUnitPartitions - 1; files missing
// then are never matched later.
void ForwardUnitRequests(Fixture &fx, const flashsim::Simulator &sim) {
    std::vector<std::pair<std::string, struct stat>> devices;
    for (uint32_t j = 0; j < flashsim::kUnitPartitions; ++j) {
        const std::string name = "mtd" + std::to_string(j);
        struct stat st {};
        if (::stat(sim.Path(name).c_str(), &st) == 0) devices.emplace_back(name, st);
    }
    // The relay stops only the three listed requests. The lambda holds sim by reference and its
    // own copy of devices.
    fx.device_requests = DeviceRequestRelay{
        {flashsim::kUnitFormat, flashsim::kUnitPartition, flashsim::kUnitInfo},
        [&sim, devices](const DeviceRequest &call) {
            return ForwardUnitRequest(sim, devices, call);
        }};
}

}  // namespace vexo::test
