// The child side of the sandbox: namespaces, mounts, the fixture, the scenario's process.
//
// Process tree: the runner forks `outer`, which unshares the namespaces and forks `init`
// (pid 1 of the new pid namespace). Init builds every mount, chroots, lays down the fixture
// and forks the scenario (pid 2), reaps it, reads back the collected paths and reports.
// When init exits the kernel kills whatever the scenario left running, and with it the
// mount namespace goes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "sandbox_internal.h"
#include "vexo_fd_passing.hpp"
#include "vexo_owners.hpp"
#include "vexo_seccomp.hpp"

namespace vexo::test::detail {

int g_note_fd = -1;

namespace {

// Staging area in the private mount namespace: a tmpfs over /tmp holding the overlay's
// upper and work directories and the new root. Host paths are not needed after the chroot.
constexpr const char *kStage = "/tmp";
constexpr const char *kRoot = "/tmp/root";

struct SetupError {
    bool unavailable;
    std::string message;
};

[[noreturn]] void Throw(const std::string &what, int err, bool unavailable = false) {
    throw SetupError{unavailable, what + ": " + std::strerror(err)};
}

void Sys(int rc, const std::string &what) {
    if (rc < 0) Throw(what, errno);
}

void Mount(const char *source, const std::string &target, const char *type,
           unsigned long flags, const char *data = nullptr) {
    if (::mount(source, target.c_str(), type, flags, data) != 0) {
        Throw(std::string("mount ") + (type != nullptr ? type : "(bind)") + " " +
                  (source != nullptr ? source : "") + " on " + target,
              errno);
    }
}

void RemountReadOnly(const std::string &target, unsigned long extra = 0) {
    Mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | extra);
}

bool WriteAll(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes every missing parent directory of `path` (0755).
void MakeParents(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Throw("mkdir " + dir, errno);
    }
}

void MakeDir(const std::string &path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Throw("mkdir " + path, errno);
}

void WriteFile(const std::string &path, std::string_view content, mode_t mode, uid_t uid,
               gid_t gid) {
    MakeParents(path);
    // A fixture file replaces a link of the same name instead of writing through it.
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        Sys(::unlink(path.c_str()), "unlink " + path);
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       mode));
    if (!fd) Throw("create " + path, errno);
    if (!WriteAll(fd.get(), content.data(), content.size())) Throw("write " + path, errno);
    Sys(::fchmod(fd.get(), mode), "chmod " + path);
    Sys(::fchown(fd.get(), uid, gid), "chown " + path);
    Sys(fd.close(), "close " + path);
}

std::string ReadFd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// ---- Host mounts carried into the sandbox ------------------------------------------------

struct HostMount {
    std::string point;
    std::string fstype;
};

std::string Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '7' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool Within(const std::string &path, std::string_view dir) {
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// Mounts other than the root filesystem that the sandbox must see too (a separate /usr,
// /home, /work ...). Pseudo filesystems and the trees the sandbox replaces are left out.
std::vector<HostMount> ReadHostMounts() {
    static constexpr std::string_view kPseudo[] = {
        "proc",     "sysfs",      "devtmpfs", "devpts",     "cgroup",  "cgroup2",
        "mqueue",   "debugfs",    "tracefs",  "securityfs", "pstore",  "bpf",
        "hugetlbfs", "configfs",  "fusectl",  "autofs",     "binfmt_misc", "efivarfs",
        "nsfs",     "rpc_pipefs", "selinuxfs"};
    static constexpr std::string_view kReplaced[] = {"/proc", "/sys", "/dev", "/tmp", "/run"};
    std::vector<HostMount> mounts;
    UniqueFile f(std::fopen("/proc/self/mountinfo", "re"));
    if (!f) Throw("open /proc/self/mountinfo", errno);
    char *line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, f.get()) > 0) {
        // id parent dev root point options [optional...] - fstype source superoptions
        std::vector<std::string_view> field;
        std::string_view rest(line);
        while (!rest.empty()) {
            const std::size_t sp = rest.find_first_of(" \n");
            if (sp != 0) field.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        auto dash = std::find(field.begin(), field.end(), std::string_view("-"));
        if (field.size() < 5 || dash == field.end() || dash + 1 == field.end()) continue;
        HostMount m{Unescape(field[4]), std::string(dash[1])};
        if (m.point == "/" ||
            std::find(std::begin(kPseudo), std::end(kPseudo), m.fstype) != std::end(kPseudo) ||
            std::any_of(std::begin(kReplaced), std::end(kReplaced),
                        [&](std::string_view d) { return Within(m.point, d); })) {
            continue;
        }
        // A later mount on the same point covers the earlier one.
        std::erase_if(mounts, [&](const HostMount &o) { return o.point == m.point; });
        mounts.push_back(std::move(m));
    }
    std::free(line);
    std::stable_sort(mounts.begin(), mounts.end(), [](const HostMount &a, const HostMount &b) {
        return std::count(a.point.begin(), a.point.end(), '/') <
               std::count(b.point.begin(), b.point.end(), '/');
    });
    return mounts;
}

// Overlay option values escape the separators.
std::string OverlayEscape(const std::string &path) {
    std::string out;
    for (char c : path) {
        if (c == ',' || c == ':' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

void MountOverlay(const std::string &lower, const std::string &layer, const std::string &target) {
    MakeDir(layer, 0700);
    MakeDir(layer + "/upper", 0755);
    MakeDir(layer + "/work", 0700);
    const std::string opts = "lowerdir=" + OverlayEscape(lower) +
                             ",upperdir=" + OverlayEscape(layer + "/upper") +
                             ",workdir=" + OverlayEscape(layer + "/work");
    if (::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) {
        const int err = errno;
        Throw("mount overlay (" + opts + ") on " + target, err,
              err == EPERM || err == ENODEV || err == ENOSYS);
    }
}

struct FileMount {
    std::string point;
    UniqueFd fd;
};

// Submounts: directories get their own overlay (writes stay in the sandbox); a filesystem
// that cannot be an overlay layer is bound read-only. Bind-mounted files (/etc/hosts in a
// container) are copied in after the chroot.
std::vector<FileMount> CarryHostMounts(const std::vector<HostMount> &mounts) {
    std::vector<FileMount> files;
    int n = 0;
    for (const HostMount &m : mounts) {
        struct stat st {};
        if (::stat(m.point.c_str(), &st) != 0) continue;
        const std::string target = std::string(kRoot) + m.point;
        if (S_ISREG(st.st_mode)) {
            UniqueFd fd(::open(m.point.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd) files.push_back({m.point, std::move(fd)});
            continue;
        }
        struct stat tst {};
        if (!S_ISDIR(st.st_mode) || ::stat(target.c_str(), &tst) != 0 || !S_ISDIR(tst.st_mode)) {
            continue;
        }
        try {
            MountOverlay(m.point, std::string(kStage) + "/layer" + std::to_string(++n), target);
        } catch (const SetupError &) {
            if (::mount(m.point.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
                RemountReadOnly(target);
            }
        }
    }
    return files;
}

// ---- /dev, /proc, /sys --------------------------------------------------------------------

void BuildDev(int log_fd) {
    const std::string dev = std::string(kRoot) + "/dev";
    Mount("vexo-dev", dev, "tmpfs", MS_NOSUID, "mode=0755");
    static constexpr struct {
        const char *name;
        unsigned major, minor;
    } kNodes[] = {{"null", 1, 3}, {"zero", 1, 5},    {"full", 1, 7},
                  {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (const auto &node : kNodes) {
        const std::string path = dev + "/" + node.name;
        if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(node.major, node.minor)) != 0) {
            // Where the device cgroup refuses mknod, the host's node serves.
            if (errno != EPERM) Throw("mknod " + path, errno);
            UniqueFd placeholder(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            if (!placeholder) Throw("create " + path, errno);
            Mount((std::string("/dev/") + node.name).c_str(), path, nullptr, MS_BIND);
        }
    }
    static constexpr std::pair<const char *, const char *> kLinks[] = {
        {"fd", "/proc/self/fd"},         {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"},   {"stderr", "/proc/self/fd/2"},
        {"ptmx", "pts/ptmx"}};
    for (const auto &[name, target] : kLinks) {
        Sys(::symlink(target, (dev + "/" + name).c_str()), dev + "/" + name);
    }
    MakeDir(dev + "/pts", 0755);
    Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620,gid=5");
    MakeDir(dev + "/shm", 01777);
    Mount("vexo-shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");

    // syslog(3) inside connects here; the runner holds the other reference to the socket.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string log = dev + "/log";
    if (log.size() >= sizeof addr.sun_path) Throw("socket path " + log, ENAMETOOLONG);
    std::memcpy(addr.sun_path, log.c_str(), log.size() + 1);
    Sys(::bind(log_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), "bind " + log);
    Sys(::chmod(log.c_str(), 0666), "chmod " + log);
}

// /proc/sys/kernel becomes a tmpfs for the maker's files. It starts with a copy of the
// host's own entries, so that libraries reading them (cap_last_cap, osrelease, ngroups_max
// ...) still work, nothing inside can change the host's settings, and /proc/mounts shows
// one mount for it, as on the appliance.
struct KernelEntry {
    std::string name;  // relative to /proc/sys/kernel
    mode_t mode;       // type and permission bits
    std::string content;
};

void SnapshotKernelDir(const std::string &dir, const std::string &rel,
                       std::vector<KernelEntry> &out) {
    UniqueDir d(::opendir(dir.c_str()));
    if (!d) Throw("opendir " + dir, errno);
    while (const dirent *e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back({rel + name, st.st_mode, {}});
            SnapshotKernelDir(path, rel + name + "/", out);
        } else if (S_ISREG(st.st_mode)) {
            // Write-only or refused entries are left out.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (!fd) continue;
            char buf[65536];
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) continue;
            out.push_back({rel + name, st.st_mode, std::string(buf, static_cast<std::size_t>(n))});
        }
    }
}

void BuildKernelDir(const Fixture &fx) {
    const std::string kernel = std::string(kRoot) + "/proc/sys/kernel";
    std::vector<KernelEntry> entries;
    SnapshotKernelDir(kernel, "", entries);
    Mount("vexo-kernel", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555");
    for (KernelEntry &e : entries) {
        const std::string path = kernel + "/" + e.name;
        if (S_ISDIR(e.mode)) {
            MakeDir(path, e.mode & 07777);
            continue;
        }
        // In its own UTS namespace the sandbox shows its own names.
        if (fx.hostname && e.name == "hostname") e.content = *fx.hostname + "\n";
        WriteFile(path, e.content, e.mode & 07777, 0, 0);
    }
}

// The trees that the sandbox lays anew, where a host directory the fixture carries needs a
// mount of its own to stay reachable.
constexpr std::string_view kFresh[] = {"/tmp", "/run"};

// A carried host tree (a checkout under /tmp) at its own path over the fresh /tmp or /run:
// an overlay like the root's, or read-only where it cannot be one. The host path is hidden
// by now; the descriptor opened before reaches it.
void CarryTrees(const std::vector<std::pair<std::string, int>> &carried) {
    int n = 0;
    for (const auto &[path, fd] : carried) {
        const std::string target = std::string(kRoot) + path;
        MakeParents(target);
        MakeDir(target, 0755);
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        try {
            MountOverlay(source, std::string(kStage) + "/carried" + std::to_string(++n), target);
        } catch (const SetupError &) {
            Mount(source.c_str(), target, nullptr, MS_BIND | MS_REC);
            RemountReadOnly(target);
        }
    }
}

void BuildRoot(const Fixture &fx, int log_fd,
               const std::vector<std::pair<std::string, int>> &carried,
               std::vector<FileMount> &file_mounts) {
    const std::vector<HostMount> host_mounts = ReadHostMounts();
    Mount("vexo-sandbox", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
    MakeDir(kRoot, 0755);
    MountOverlay("/", std::string(kStage) + "/layer0", kRoot);
    file_mounts = CarryHostMounts(host_mounts);

    const std::string root = kRoot;
    Mount("vexo-tmp", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Mount("vexo-run", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    CarryTrees(carried);
    BuildDev(log_fd);
    Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    Mount("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
    BuildKernelDir(fx);
}

// ---- Inside the new root ------------------------------------------------------------------

void BringLoopbackUp() {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) Throw("socket", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    Sys(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), "SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    Sys(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), "SIOCSIFFLAGS lo");
}

void LayDownFixture(const Fixture &fx, const std::vector<int> &bind_fds,
                    std::vector<FileMount> &file_mounts) {
    for (FileMount &m : file_mounts) {
        struct stat st {};
        Sys(::fstat(m.fd.get(), &st), "stat " + m.point);
        WriteFile(m.point, ReadFd(m.fd.get()), st.st_mode & 07777, st.st_uid, st.st_gid);
        m.fd.reset();
    }
    for (const DirSpec &d : fx.dirs) {
        MakeParents(d.path);
        MakeDir(d.path, d.mode);
        Sys(::chmod(d.path.c_str(), d.mode), "chmod " + d.path);
        Sys(::lchown(d.path.c_str(), d.uid, d.gid), "chown " + d.path);
    }
    for (const FileSpec &f : fx.files) WriteFile(f.path, f.content, f.mode, f.uid, f.gid);
    for (const LinkSpec &l : fx.links) {
        MakeParents(l.path);
        if (::unlink(l.path.c_str()) != 0 && errno != ENOENT) Throw("unlink " + l.path, errno);
        Sys(::symlink(l.target.c_str(), l.path.c_str()), "symlink " + l.path);
    }
    for (const auto &[name, content] : fx.kernel) {
        if (name.empty() || name.find('/') != std::string::npos) {
            Throw("kernel file name \"" + name + "\"", EINVAL);
        }
        WriteFile("/proc/sys/kernel/" + name, content, 0644, 0, 0);
    }
    for (const NodeSpec &n : fx.nodes) {
        MakeParents(n.path);
        if (::unlink(n.path.c_str()) != 0 && errno != ENOENT) Throw("unlink " + n.path, errno);
        Sys(::mknod(n.path.c_str(), n.mode, makedev(n.major, n.minor)), "mknod " + n.path);
        Sys(::chmod(n.path.c_str(), n.mode & 07777), "chmod " + n.path);
    }
    for (std::size_t i = 0; i < fx.binds.size(); ++i) {
        const BindSpec &b = fx.binds[i];
        struct stat st {};
        Sys(::fstat(bind_fds[i], &st), "stat " + b.source);
        struct stat tst {};
        if (::lstat(b.target.c_str(), &tst) != 0) {
            MakeParents(b.target);
            if (S_ISDIR(st.st_mode)) {
                MakeDir(b.target, 0755);
            } else {
                UniqueFd placeholder(
                    ::open(b.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                if (!placeholder) Throw("create " + b.target, errno);
            }
        }
        // The descriptor was opened on the host before any mount: its magic link reaches
        // the source whatever the sandbox now hides.
        const std::string src = "/proc/self/fd/" + std::to_string(bind_fds[i]);
        Mount(src.c_str(), b.target, nullptr, MS_BIND | MS_REC);
        if (b.read_only) RemountReadOnly(b.target);
    }
    for (const MountSpec &m : fx.mounts) {
        MakeParents(m.target);
        MakeDir(m.target, 0755);
        Mount(m.source.c_str(), m.target, m.fstype.c_str(), m.flags,
              m.data.empty() ? nullptr : m.data.c_str());
    }
    if (fx.hostname) {
        Sys(::sethostname(fx.hostname->data(), fx.hostname->size()), "sethostname");
    }
    if (fx.network) BringLoopbackUp();
    if (fx.prepare) {
        try {
            fx.prepare();
        } catch (const std::exception &e) {
            throw SetupError{false, std::string("fixture prepare: ") + e.what()};
        }
    }
}

// The fixture's system call answers, given by seccomp without entering the kernel: system
// call 405 returns the fixture's result, and with instant_sleep every sleep returns 0 at once
// and every timed semaphore wait times out at once (waits of seconds or minutes then cost
// nothing, and tests count polls instead of time). Returns 0, or the errno of the refused
// filter.
int InstallSyscallAnswers(const Fixture &fx) {
    SyscallFilter filter;
    if (fx.syscall405) filter.Answer({405}, *fx.syscall405);
    if (fx.instant_sleep) {
        filter.Answer({SYS_nanosleep}, 0).Answer({SYS_clock_nanosleep}, 0);
#ifdef SYS_clock_nanosleep_time64
        filter.Answer({SYS_clock_nanosleep_time64}, 0);
#endif
        // semtimedop with a time limit (its fourth argument set; semop without one passes):
        // EAGAIN, as when the limit has passed.
        filter.Answer({.nr = SYS_semtimedop, .arg = 3, .mask = 0xffffffffu}, EAGAIN);
        filter.Answer({.nr = SYS_semtimedop, .arg = 3, .mask = 0xffffffffu, .high = true}, EAGAIN);
#ifdef SYS_semtimedop_time64
        filter.Answer({.nr = SYS_semtimedop_time64, .arg = 3, .mask = 0xffffffffu}, EAGAIN);
#endif
    }
    return filter.Install() != 0 ? errno : 0;
}

// The fixture's device requests: ioctl calls with one of its request numbers wait for the
// test process, which gets the filter's listener over `relay` and answers them. Returns 0,
// or the errno of the refused filter or of the hand-over.
int InstallDeviceRequestRelay(const DeviceRequestRelay &relay, int relay_fd) {
    // The request number is an unsigned int to the kernel: only the low word of the
    // argument counts.
    SyscallFilter filter;
    for (const std::uint32_t request : relay.requests) {
        filter.Add({.nr = SYS_ioctl, .arg = 1, .mask = request, .equal = true},
                   SECCOMP_RET_USER_NOTIF);
    }
    const long listener = filter.Install(SECCOMP_FILTER_FLAG_NEW_LISTENER);
    if (listener < 0) return errno;
    const int fd = static_cast<int>(listener);
    const int err = SendFd(relay_fd, fd) ? 0 : errno;
    ::close(fd);
    return err;
}

[[noreturn]] void RunScenario(const Fixture &fx, const std::function<int()> &scenario,
                              int report_fd, int relay_fd) {
    ::umask(022);
    // A connection the test runner's syslog(3) kept open points at the host's /dev/log.
    ::closelog();
    if (fx.syscall405 || fx.instant_sleep) {
        if (const int err = InstallSyscallAnswers(fx); err != 0) {
#if defined(__arm__)
            // The armv7 tests run under qemu-user, which refuses guest seccomp filters.
            SendRecord(report_fd, Record::Refused,
                       std::string("the fixture's system call answers (system call 405, "
                                   "instant sleeps) need a seccomp filter, which this "
                                   "emulator (qemu-user) refuses: ") +
                           std::strerror(err));
            _exit(125);
#else
            SendRecord(report_fd, Record::ScenarioError,
                       std::string("seccomp filter for the fixture's system call answers: ") +
                           std::strerror(err));
            _exit(125);
#endif
        }
    }
    if (fx.device_requests) {
        if (const int err = InstallDeviceRequestRelay(*fx.device_requests, relay_fd); err != 0) {
#if defined(__arm__)
            SendRecord(report_fd, Record::Refused,
                       std::string("the fixture's device requests need a seccomp "
                                   "user-notification filter, which this emulator "
                                   "(qemu-user) refuses: ") +
                           std::strerror(err));
#else
            SendRecord(report_fd, Record::ScenarioError,
                       std::string("seccomp listener for the fixture's device requests: ") +
                           std::strerror(err));
#endif
            _exit(125);
        }
    }
    if (relay_fd >= 0) ::close(relay_fd);
    g_note_fd = report_fd;
    int rc = 125;
    try {
        rc = scenario();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexo-sandbox: scenario threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vexo-sandbox: scenario threw\n");
    }
    std::fflush(nullptr);
    _exit(rc & 0xff);
}

void SendCollected(int report_fd, const std::string &path) {
    Encoder e;
    e.Str(path);
    struct stat st {};
    FileState::Type type = FileState::Missing;
    std::string content, target;
    std::vector<std::string> entries;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            type = FileState::Regular;
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd) content = ReadFd(fd.get());
        } else if (S_ISLNK(st.st_mode)) {
            type = FileState::Symlink;
            char buf[4096];
            const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
            if (n > 0) target.assign(buf, static_cast<std::size_t>(n));
        } else if (S_ISDIR(st.st_mode)) {
            type = FileState::Directory;
            if (UniqueDir dir(::opendir(path.c_str())); dir) {
                while (const dirent *d = ::readdir(dir.get())) {
                    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                        entries.emplace_back(d->d_name);
                    }
                }
            }
            std::sort(entries.begin(), entries.end());
        } else {
            type = FileState::Other;
        }
    }
    e.U32(static_cast<std::uint32_t>(type))
        .U32(static_cast<std::uint32_t>(st.st_mode))
        .U32(static_cast<std::uint32_t>(st.st_uid))
        .U32(static_cast<std::uint32_t>(st.st_gid))
        .Str(content)
        .Str(target)
        .U32(static_cast<std::uint32_t>(entries.size()));
    for (const std::string &entry : entries) e.Str(entry);
    SendRecord(report_fd, Record::File, e.str());
}

[[noreturn]] void RunInit(const Fixture &fx, const std::function<int()> &scenario,
                          const ChildFds &fds) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::umask(0);
    pid_t child = -1;
    try {
        std::vector<FileMount> file_mounts;
        BuildRoot(fx, fds.log, fds.carried, file_mounts);
        ::close(fds.log);
        for (const auto &c : fds.carried) ::close(c.second);
        Sys(::chroot(kRoot), "chroot");
        Sys(::chdir("/"), "chdir /");
        LayDownFixture(fx, fds.binds, file_mounts);
        for (int fd : fds.binds) ::close(fd);
        child = ::fork();
        Sys(child, "fork");
    } catch (const SetupError &e) {
        SendRecord(fds.report, e.unavailable ? Record::Unavailable : Record::Failed, e.message);
        _exit(1);
    }
    if (child == 0) RunScenario(fx, scenario, fds.report, fds.relay);
    if (fds.relay >= 0) ::close(fds.relay);

    // Pid 1: reap everything, remember the scenario.
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t w = ::waitpid(-1, &st, 0);
        if (w == child) {
            status = st;
            break;
        }
        if (w < 0 && errno != EINTR) {
            SendRecord(fds.report, Record::Failed, std::string("waitpid: ") + std::strerror(errno));
            _exit(1);
        }
    }
    for (const std::string &path : fx.collect) SendCollected(fds.report, path);
    Encoder e;
    e.U32(static_cast<std::uint32_t>(status));
    SendRecord(fds.report, Record::Status, e.str());
    _exit(0);
}

}  // namespace

bool SendRecord(int fd, Record kind, std::string_view payload) {
    Encoder e;
    e.U32(static_cast<std::uint32_t>(kind)).Str(payload);
    return WriteAll(fd, e.str().data(), e.str().size());
}

void RunSandbox(const Fixture &fixture, const std::function<int()> &scenario,
                const ChildFds &fds) {
    const pid_t runner = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != runner) _exit(1);
    int flags = CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID;
    if (fixture.hostname) flags |= CLONE_NEWUTS;
    if (fixture.network) flags |= CLONE_NEWNET;
    if (::unshare(flags) != 0) {
        const int err = errno;
        SendRecord(fds.report, Record::Unavailable,
                   std::string("new namespaces refused (unshare): ") + std::strerror(err));
        _exit(1);
    }
    // Nothing mounted from here on may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int err = errno;
        SendRecord(fds.report, Record::Failed,
                   std::string("make / private: ") + std::strerror(err));
        _exit(1);
    }
    // Bind sources are opened now, before the sandbox hides anything (a source in the host's
    // /tmp), and in the new namespace: a bind needs a source mount of the caller's namespace.
    ChildFds child = fds;
    for (const BindSpec &b : fixture.binds) {
        const int fd = ::open(b.source.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            SendRecord(fds.report, Record::Failed,
                       "bind source " + b.source + ": " + std::strerror(err));
            _exit(1);
        }
        child.binds.push_back(fd);
    }
    // Carried trees likewise; one inside another carried tree comes with it, and one that
    // is not there is left out.
    for (const std::string &tree : fixture.carry) {
        const auto within = [&tree](std::string_view d) { return Within(tree, d); };
        if (tree.empty() || tree[0] != '/' ||
            std::none_of(std::begin(kFresh), std::end(kFresh), within) ||
            std::any_of(fixture.carry.begin(), fixture.carry.end(), [&tree](const std::string &o) {
                return o != tree && !o.empty() && Within(tree, o);
            })) {
            continue;
        }
        if (std::any_of(child.carried.begin(), child.carried.end(),
                        [&tree](const auto &c) { return c.first == tree; })) {
            continue;
        }
        const int fd = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) child.carried.emplace_back(tree, fd);
    }
    const pid_t init = ::fork();
    if (init < 0) {
        const int err = errno;
        SendRecord(fds.report, Record::Failed, std::string("fork: ") + std::strerror(err));
        _exit(1);
    }
    if (init == 0) RunInit(fixture, scenario, child);
    ::close(fds.log);
    if (fds.relay >= 0) ::close(fds.relay);
    for (int fd : child.binds) ::close(fd);
    for (const auto &c : child.carried) ::close(c.second);
    int st = 0;
    while (::waitpid(init, &st, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

}  // namespace vexo::test::detail
