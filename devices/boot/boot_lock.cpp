// The boot-device lock (a System V semaphore used as a mutex, with the kernel's install-flag
// count on USB boot) and the mounts of the boot partitions taken under it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vexo_files.hpp"
#include "vexo_owners.hpp"
#include "vexodev.h"

// "%s(%d): " + text with this source file and the line.
#define BOOT_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, KOVAC_SRC, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Whether others than root may create names in the directory that holds szPath (the
// shared /tmp): it is not one only root can change.
bool InSharedDirectory(const char *szPath) {
    return !vexo::DirIsRootOnly(vexo::ParentDir(szPath).c_str(), vexo::kStickyAbove);
}


constexpr int kMountOp = 1;
constexpr size_t kDeviceNameBytes = 4096;

// semctl's fourth argument, which the caller defines.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// The set root makes: closed to every other user, who can neither take, give back nor look.
// Only a set made with exactly this mode by root is the machine's lock: a set made open and
// narrowed since (as older tools and earlier versions did) looks the same but may hold a
// count another user gave or took.
constexpr unsigned kSemMode = 0600;
// The wait for the lock, in slices of a second between which a stop asked for is seen.
constexpr int kWaitSeconds = 300;
constexpr int kSliceMs = 1000;
// The pause after another user's set stood at the key again before root's could be made.
constexpr int kRemakePauseMs = 1;

// What one take of the lock may wait, in all: sets of others removed and made again while
// their loop keeps making theirs, an older tool's hold waited out, the lock's own hold.
// Counted in the pauses and slices the waits ask for, so a sandbox that answers them at once
// runs through the same bound.
class Bound {
public:
    bool Spent() const { return leftMs_ <= 0; }
    void Spend(int ms) { leftMs_ -= ms; }
    void Pause(int ms) {
        const struct timespec pause {0, ms * 1000000L};
        nanosleep(&pause, nullptr);
        Spend(ms);
    }

private:
    int leftMs_ = kWaitSeconds * 1000;
};

// The set at the key as the kernel tells it: owner, maker and mode, the semaphore's value
// and the process that operated on it last (SETVAL counts; 0 before anything did).
struct SetState {
    struct semid_ds ds;
    int value;
    int lastPid;
};

// False when the set went meanwhile (or cannot be read).
bool ReadSet(int semId, SetState *pState) {
    SemArg stat{};
    stat.buf = &pState->ds;
    if (semctl(semId, 0, IPC_STAT, stat) != 0) {
        return false;
    }
    pState->value = semctl(semId, 0, GETVAL);
    pState->lastPid = semctl(semId, 0, GETPID);
    return pState->value >= 0 && pState->lastPid >= 0;
}

enum class Verdict { kRoots, kTheirs, kOpen, kOverCount };

// Whether the set is root's lock: made by root closed to others (so every count it ever had
// is one a root process gave or took) and at no more than most (1 free, 0 held): root never
// gives back more than it took, so a higher value lets two holders in.
Verdict Judge(const SetState &s, int most) {
    if (s.ds.sem_perm.uid != 0 || s.ds.sem_perm.cuid != 0) {
        return Verdict::kTheirs;
    }
    if ((s.ds.sem_perm.mode & 0777) != kSemMode) {
        return Verdict::kOpen;
    }
    return s.value > most ? Verdict::kOverCount : Verdict::kRoots;
}

std::string ProcessText(int pid);

// Why the set goes, for the log.
void LogRemoval(int semId, const SetState &s, Verdict verdict) {
    const unsigned mode = s.ds.sem_perm.mode & 0777;
    if (verdict == Verdict::kTheirs) {
        BOOT_LOG("the boot-device lock's set %d is not root's (owner uid %u, made by uid %u, "
                 "mode %04o): removed and made again",
                 semId, static_cast<unsigned>(s.ds.sem_perm.uid),
                 static_cast<unsigned>(s.ds.sem_perm.cuid), mode);
    } else if (verdict == Verdict::kOpen) {
        BOOT_LOG("the boot-device lock's set %d could have been changed by others (mode %04o, "
                 "value %d, last changed by %s): removed and made again",
                 semId, mode, s.value, ProcessText(s.lastPid).c_str());
    } else {
        BOOT_LOG("the boot-device lock's set %d stands at %d, more than root gives back: "
                 "removed and made again",
                 semId, s.value);
    }
}

// Whether pid is a running process of root's (real or effective user 0).
bool RunsAsRoot(int pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            long real = -1, effective = -1;
            ids >> real >> effective;
            return real == 0 || effective == 0;
        }
    }
    return false;
}

int PendingStop();

// One slice of the wait for the semaphore: 0 taken; EAGAIN the slice passed (counted in the
// bound; a signal's interruption is not); ECANCELED a stop was asked for (logged); another
// errno as the kernel gave it (EIDRM: the set went).
int WaitSlice(int semId, Bound &bound) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    const struct timespec slice {kSliceMs / 1000, 0};
    if (semtimedop(semId, &op, 1, &slice) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == EAGAIN) {
        bound.Spend(kSliceMs);
    } else if (error != EINTR) {
        return error;
    }
    if (const int sig = PendingStop(); sig != 0) {
        BOOT_LOG("stop requested (signal %d) while waiting for the boot-device lock", sig);
        return ECANCELED;
    }
    return EAGAIN;
}

void LogWaiting(int semId, bool *pSaid) {
    if (!*pSaid) {
        BOOT_LOG("waiting for the boot-device lock (semid %d), last taken by %s", semId,
                 ProcessText(semctl(semId, 0, GETPID)).c_str());
        *pSaid = true;
    }
}

void LogNotHad(int semId) {
    BOOT_LOG("the boot-device lock (semid %d) was not had within %d seconds: last taken by %s",
             semId, kWaitSeconds, ProcessText(semctl(semId, 0, GETPID)).c_str());
}

// The machine's lock: root's own set at the key (Judge). Any other set there is removed and
// the key's set made again as root's, closed to others from its making (IPC_EXCL) and set to
// 1 by root. Another user can make a set at the key whenever it is free, so a loop of theirs
// may win the key again after each removal: making it again is retried within the bound.
// A set that others could change, whose last operation took it and was a root process still
// running, may be an older tool's hold: that hold is waited out (slice by slice, judged again
// after each) before the set goes, so that the tool never has the boot device beside this
// process. False when no such set was had: errno ETIMEDOUT or ECANCELED (logged), or as the
// call that failed left it.
bool GetSet(Bound &bound, bool *pSaid, int *pSemId) {
    int removed = 0;
    int waitedOn = -1;
    for (int attempt = 0;; ++attempt) {
        int semId = semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | kSemMode);
        if (semId >= 0) {
            SemArg arg{};
            arg.val = 1;
            if (semctl(semId, 0, SETVAL, arg) != 0) {
                // A set left at 0 would block every later wait: remove it, so that the next
                // user creates it anew.
                semctl(semId, 0, IPC_RMID);
                return false;
            }
            if (removed > 1) {
                BOOT_LOG("the boot-device lock's set %d is root's after %d sets of others were "
                         "removed",
                         semId, removed);
            }
            *pSemId = semId;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
        if (attempt > 0) {
            // Another set stood at the key again (their loop, or a hold still waited out).
            if (bound.Spent()) {
                if (waitedOn >= 0) {
                    LogNotHad(waitedOn);
                } else {
                    BOOT_LOG("the boot-device lock's set was not root's within %d seconds: "
                             "%d sets of others removed",
                             kWaitSeconds, removed);
                }
                errno = ETIMEDOUT;
                return false;
            }
            bound.Pause(kRemakePauseMs);
        }
        semId = semget(VEXO_BOOT_SEM_KEY, 1, 0);
        SetState s{};
        if (semId < 0 || !ReadSet(semId, &s)) {
            if (errno == ENOENT || errno == EIDRM || errno == EINVAL) {
                continue;  // removed meanwhile
            }
            return false;
        }
        const Verdict verdict = Judge(s, 1);
        if (verdict == Verdict::kRoots) {
            *pSemId = semId;
            return true;
        }
        waitedOn = -1;
        if (verdict == Verdict::kOpen && s.value == 0 && RunsAsRoot(s.lastPid)) {
            LogWaiting(semId, pSaid);
            const int rc = WaitSlice(semId, bound);
            if (rc == EAGAIN) {
                waitedOn = semId;
                continue;
            }
            if (rc == EIDRM || rc == EINVAL) {
                continue;
            }
            if (rc != 0) {
                errno = rc;
                return false;
            }
            // Taken: the set goes with this process's take, so no one holds it beside.
        }
        if (removed == 0) {
            LogRemoval(semId, s, verdict);
        }
        // The identifier names that very set, never one made since.
        if (semctl(semId, 0, IPC_RMID) != 0 && errno != EIDRM && errno != EINVAL) {
            return false;
        }
        ++removed;
    }
}

// The process that operated on the set last, for the log: "process N (uid U, name)", or that
// it is no longer running.
std::string ProcessText(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line, name, uid;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "Name:") {
            words >> name;
        } else if (key == "Uid:") {
            std::string real;
            words >> real >> uid;  // the effective one second
        }
    }
    if (pid <= 0 || name.empty()) {
        return "process " + std::to_string(pid) + ", no longer running";
    }
    // The name is the process's own choice: escaped, so it never ends or forges a line.
    return "process " + std::to_string(pid) + " (uid " + uid + ", " + vexo::Printable(name) +
           ")";
}

// A termination signal that arrived while the process holds it blocked (the update engine
// does while the flash is between two sets): the wait gives up so the run can end.
int PendingStop() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        return 0;
    }
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        if (sigismember(&pending, sig)) {
            return sig;
        }
    }
    return 0;
}

// The take this process holds and has not given back: the set it took. A child of a fork
// holds nothing (the kernel's undo of a take stays with the taker).
struct Taken {
    pid_t pid;
    int semId;
};
Taken gTaken{0, -1};

// Takes the semaphore: at once when it is free, else after saying what the wait is for, all
// within kWaitSeconds. The take must leave root's set at 0: anything more is a count root
// never gave, which would let another in beside this process, and the set goes (drained
// first, so no one takes that count meanwhile) and is made again. A set removed meanwhile is
// had again. False (logged) when the lock was not had.
bool TakeSem() {
    Bound bound;
    bool said = false;
    for (;;) {
        int semId = -1;
        if (!GetSet(bound, &said, &semId)) {
            syslog(LOG_ERR, "VEXOBootSemGet fail\n");
            return false;
        }
        struct sembuf op {};
        op.sem_num = 0;
        op.sem_op = -1;
        op.sem_flg = SEM_UNDO | IPC_NOWAIT;
        int rc = 0;
        while ((rc = semop(semId, &op, 1) == 0 ? 0 : errno) == EINTR) {
        }
        if (rc == EAGAIN) {
            LogWaiting(semId, &said);
            while ((rc = bound.Spent() ? ETIMEDOUT : WaitSlice(semId, bound)) == EAGAIN) {
            }
        }
        if (rc == EIDRM || rc == EINVAL) {
            bound.Pause(kRemakePauseMs);
            continue;  // the set went: root's set again
        }
        if (rc == ETIMEDOUT) {
            LogNotHad(semId);
        } else if (rc != 0 && rc != ECANCELED) {
            syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, rc);
        }
        if (rc != 0) {
            errno = rc;
            return false;
        }
        SetState s{};
        if (!ReadSet(semId, &s)) {
            continue;  // the set went with the take
        }
        const Verdict verdict = Judge(s, 0);
        if (verdict == Verdict::kRoots) {
            gTaken = Taken{getpid(), semId};
            return true;
        }
        if (verdict == Verdict::kOverCount) {
            BOOT_LOG("the boot-device lock's set %d still stood at %d after this process took "
                     "it: removed and made again",
                     semId, s.value);
        } else {
            LogRemoval(semId, s, verdict);
        }
        op.sem_op = static_cast<short>(-s.value);
        op.sem_flg = IPC_NOWAIT;
        semop(semId, &op, 1);
        semctl(semId, 0, IPC_RMID);
    }
}

// Writes "1" (raise) or "0" (lower) to the kernel's install flag; the failing step's
// message is logged. true on success.
bool InstallFlagStep(char value) {
    const vexo::UniqueFd fd(open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", SZF_SYS_INSTALL_FLAG);
        return false;
    }
    if (KOVACProcWrite(fd.get(), &value, 1) != 1) {
        if (value == '1') {
            BOOT_LOG("failed to inc refcnt on %s", SZF_SYS_INSTALL_FLAG);
        } else {
            BOOT_LOG("failed to dec refcnt on %s", SZF_SYS_INSTALL_FLAG);
        }
        return false;
    }
    return true;
}

enum class Lock { kHeld, kGivenBack, kNotHad };

// The wait: the semaphore, then on USB boot the install-flag count raised. Each failure is
// logged, followed by "Wait fail".
Lock WaitForLock() {
    if (!TakeSem()) {
        syslog(LOG_ERR, "Wait fail");
        return Lock::kNotHad;
    }
    if (!VEXOManutilIsUsbBoot()) {
        return Lock::kHeld;
    }
    // The count changes only while the semaphore is held.
    if (!InstallFlagStep('1')) {
        VEXOBootSemSignal();
        return Lock::kGivenBack;
    }
    return Lock::kHeld;
}

// Whether this process holds the lock for the mount on one mount point. Only the unmount
// that ends a mount taken under the lock gives it back: a mount that went ahead after a
// failed wait, an unmount that left the partition mounted, or an unmount of a mount point
// this process never mounted gives back nothing (a semaphore above 1 lets two processes at
// the boot device; the install-flag count would fall below its holders).
struct MountPoint {
    const char *szDir;
    bool held;
};
MountPoint gBootPartition{SZ_BOOT_PARTITION_DIR, false};
MountPoint gEfiPartition{SZ_BOOT_EFI_DIR, false};

// Mounts szDevice on the mount point under the lock (op 1), or unmounts it and gives back
// the lock its mount took. With fCheck, a mount for writing: the filesystem is checked under
// the lock first, and only a clean one is mounted.
int MountUnderLock(const char *szDevice, MountPoint &point, int op, bool fCheck = false) {
    if (op == kMountOp) {
        // The lock is not re-entrant: a process that still holds it for a mount (an unmount
        // it asked for was refused) would wait on itself for ever.
        if (gBootPartition.held || gEfiPartition.held) {
            BOOT_LOG("the boot-device lock is held by this process already: %s not mounted",
                     point.szDir);
            return -1;
        }
        // No mount without the semaphore: a run that cannot get it writes nothing. A wait
        // that had it but gave it back (the install-flag count could not be raised) lets the
        // mount go ahead.
        const Lock got = WaitForLock();
        if (got == Lock::kNotHad) {
            return -1;
        }
        const bool held = got == Lock::kHeld;
        if (fCheck) {
            // A mount that stands there already is the mount's EBUSY: nothing is checked
            // under it.
            const int checked = VEXOBootDirMounted(point.szDir, szDevice) == 1
                                    ? -1
                                    : VEXOBootDevCheck(szDevice);
            if (checked != 0) {
                if (held) {
                    VEXOBootLockRelease();
                }
                return checked;
            }
        }
        if (VEXOBootDevMount(szDevice, point.szDir) != 0) {
            if (held) {
                VEXOBootLockRelease();
            }
            return -1;
        }
        point.held = held;
        return 0;
    }
    // Nothing mounted there (EINVAL) or no such directory is an unmounted partition; any
    // other failure leaves it mounted, which the caller must see: the lock stays with the
    // mount until an unmount succeeds (or the process ends and the kernel takes it back).
    // A link planted in the mount point's place in a shared directory is not followed: what
    // it points at is none of ours.
    const int flags = InSharedDirectory(point.szDir) ? UMOUNT_NOFOLLOW : 0;
    if (umount2(point.szDir, flags) != 0 && errno != EINVAL && errno != ENOENT) {
        return -1;
    }
    if (point.held) {
        point.held = false;
        VEXOBootLockRelease();
    }
    return 0;
}

}  // namespace

extern "C" int VEXOBootSemGet(int *pSemId) {
    if (pSemId == nullptr) {
        return 0;
    }
    Bound bound;
    bool said = false;
    return GetSet(bound, &said, pSemId) ? 1 : 0;
}

extern "C" int VEXOBootLockWait(void) { return WaitForLock() == Lock::kHeld ? 1 : 0; }

extern "C" int VEXOBootSemSignal(void) {
    // Only this process's own take is given back, and only to the set it took: a count given
    // to any other set (one made since, held by another process) would let a second holder in.
    if (gTaken.semId < 0 || gTaken.pid != getpid()) {
        BOOT_LOG("the boot-device lock is not held by this process: nothing given back");
        return 0;
    }
    const int semId = gTaken.semId;
    gTaken.semId = -1;
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    int rc = 0;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

extern "C" int VEXOBootLockRelease(void) {
    int result = 1;
    if (VEXOManutilIsUsbBoot() && !InstallFlagStep('0')) {
        result = 0;
    }
    if (!VEXOBootSemSignal()) {
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}


namespace {

// What kind of thing stood at a name, for the log line that names it.
const char *KindOf(mode_t mode) {
    return S_ISDIR(mode)    ? "directory"
           : S_ISREG(mode)  ? "file"
           : S_ISLNK(mode)  ? "link"
           : S_ISFIFO(mode) ? "FIFO"
                            : "device or socket";
}

}  // namespace

extern "C" int VEXOBootDirMounted(const char *szDir, const char *szDevice) {
    if (szDir == nullptr || szDevice == nullptr) {
        return -1;
    }
    struct stat device {};
    if (::stat(szDevice, &device) != 0 || !S_ISBLK(device.st_mode)) {
        return 0;
    }
    vexo::MountEntry top;
    const int found = vexo::TopMountAt(szDir, &top);
    if (found < 0) {
        return -1;
    }
    // By the device number alone, never by the name the mount gives, and only the root of
    // that filesystem.
    return found == 1 && top.dev == device.st_rdev && top.root == "/" ? 1 : 0;
}

extern "C" int VEXOBootDirTakeBack(const char *szDir) {
    if (szDir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(vexo::kClearSeconds);
    for (;;) {
        // Another user's mounts at root's fixed name are taken off it (stacked ones too),
        // lazily, so nothing waits on their server; root's own mounts are left to root.
        vexo::MountEntry stays;
        if (vexo::ClearFixedName(szDir, &stays) != 0) {
            // (Another user's that stays has been logged by the clearing.)
            if (stays.id == 0) {
                BOOT_LOG("%s refused: it cannot be told what is mounted there (errno:%d)", szDir,
                         EBUSY);
            } else if (vexo::MountOwner(stays) == 0) {
                BOOT_LOG("%s refused: a mount of [%s] (%s) by uid %u stays there", szDir,
                         vexo::Printable(stays.source).c_str(),
                         vexo::Printable(stays.type).c_str(), 0u);
            }
            errno = EBUSY;
            return -1;
        }
        vexo::MovedName moved;
        const int fd = vexo::TakeBackFixedDir(szDir, 0755, &moved);
        const int err = errno;
        if (moved.moved) {
            BOOT_LOG("%s taken back: a %s of uid %u (mode %04o) moved aside to %s", szDir,
                     KindOf(moved.st.st_mode), static_cast<unsigned>(moved.st.st_uid),
                     static_cast<unsigned>(moved.st.st_mode & 07777), moved.aside.c_str());
        }
        if (fd >= 0) {
            return fd;
        }
        if (err != EBUSY) {
            BOOT_LOG("%s refused (errno:%d)", szDir, err);
            errno = err;
            return -1;
        }
        // A mount came to the name meanwhile: cleared again, within the clearing's bound.
        if (std::chrono::steady_clock::now() >= deadline) {
            BOOT_LOG("%s refused: another user's mounts kept coming back", szDir);
            errno = EBUSY;
            return -1;
        }
    }
}

extern "C" int VEXOBootDevMount(const char *szDevice, const char *szDir) {
    if (szDevice == nullptr || szDir == nullptr) {
        return -1;
    }
    // A mount point in the shared /tmp is taken back from whatever another user planted at
    // it, and mounted on through the descriptor of the directory that was put there. One in
    // a directory only root writes (/boot/efi) is the system's own layout.
    vexo::UniqueFd dir;
    std::string target = szDir;
    if (InSharedDirectory(szDir)) {
        // The device mounted there already is the kernel's EBUSY: no second mount, no line.
        if (VEXOBootDirMounted(szDir, szDevice) == 1) {
            errno = EBUSY;
            return -1;
        }
        dir.reset(VEXOBootDirTakeBack(szDir));
        if (!dir) {
            // A mount that stays there has been named; anything else is a directory not made.
            if (errno != EBUSY) {
                BOOT_LOG("failed to mkdir.");
            }
            return -1;
        }
        target = "/proc/self/fd/" + std::to_string(dir.get());
    } else if (KOVACProcExeclDefault("/bin/mkdir", "-p", "-m", "0755", szDir) != 0) {
        // Made as root's own directory closed to others, whatever the caller's umask.
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(szDevice, target.c_str(), "ext2", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno == EBUSY) {
        return -1;
    }
    if (mount(szDevice, target.c_str(), "vfat", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", szDevice, szDir, errno);
    }
    return -1;
}

extern "C" int VEXOBootMount(const char *szDevice, int op) {
    char szDev[kDeviceNameBytes];
    snprintf(szDev, sizeof(szDev), "%s", szDevice != nullptr ? szDevice : SZ_BOOT_PARTITION_DEV);
    return MountUnderLock(szDev, gBootPartition, op);
}

extern "C" int VEXOBootDirDetach(const char *szDir) {
    if (szDir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // What was written reaches the device before the mount leaves the namespace; the busy
    // process keeps the detached mount alive.
    if (const vexo::UniqueFd fd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        fd) {
        syncfs(fd.get());
    }
    const int flags = MNT_DETACH | (InSharedDirectory(szDir) ? UMOUNT_NOFOLLOW : 0);
    if (umount2(szDir, flags) != 0 && errno != EINVAL && errno != ENOENT) {
        return -1;
    }
    return 0;
}

extern "C" int VEXOBootPartitionDetach(void) {
    MountPoint &point = gBootPartition;
    // The busy process keeps the detached mount alive, not the lock.
    if (VEXOBootDirDetach(point.szDir) != 0) {
        BOOT_LOG("failed to detach %s (errno:%d)", point.szDir, errno);
        return -1;
    }
    if (point.held) {
        point.held = false;
        VEXOBootLockRelease();
    }
    return 0;
}

extern "C" int VEXOBootPartitionMount(void) { return VEXOBootMount(SZ_BOOT_PARTITION_DEV, 1); }

extern "C" int VEXOBootPartitionUmount(void) { return VEXOBootMount(SZ_BOOT_PARTITION_DEV, 0); }

extern "C" int VEXOBootPartitionMountChecked(void) {
    return MountUnderLock(SZ_BOOT_PARTITION_DEV, gBootPartition, kMountOp, true);
}

extern "C" int VEXOBootEfiMount(int op) {
    return MountUnderLock(SZ_BOOT_EFI_DEV, gEfiPartition, op);
}
