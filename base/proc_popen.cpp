// popen without a shell: one pipe to a program started by path, and the process-wide
// registry of the streams handed out, so that the matching close waits for the right child.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"
#include "vexo_owners.hpp"

namespace {

// What a child reports on its way to exec.
constexpr int kReportFcntl = 1;
constexpr int kReportInitgroups = 2;

// A registry entry; the registry links the POPEN_CHILD at its start.
struct PopenEntry {
    POPEN_CHILD child;
    int reportFd;  // read end of the child's report pipe, or -1
    gid_t gid;     // mode p: the user the child was to become, for the log line
    char name[];
};
static_assert(offsetof(PopenEntry, child) == 0);

// The registry and its spin lock; both start zero.
POPEN_CHILD *gHead = nullptr;
int gLockWord = 0;

// Streams whose child has not been waited for yet. While there are any, SIGCHLD stays
// waitable (a SIG_IGN or SA_NOCLDWAIT action would let the kernel reap our children and
// every command would read as a success); guarded by the registry lock.
int gUnwaited = 0;
std::optional<kovac::ChildWaitGuard> gWaitGuard;

struct PopenMode {
    bool read = false;
    bool write = false;
    char streams = 0;  // 0: standard output, 'B': output and error, 'E': error only
    bool keepCloexec = false;
    bool asOwner = false;
};

bool ParseMode(const char *szMode, PopenMode *mode) {
    for (const char *c = szMode; *c != '\0'; ++c) {
        switch (*c) {
        case 'r':
            mode->read = true;
            break;
        case 'w':
            mode->write = true;
            break;
        case 'B':
        case 'E':
            mode->streams = *c;
            break;
        case 'e':
            mode->keepCloexec = true;
            break;
        case 'p':
            mode->asOwner = true;
            break;
        default:
            return false;
        }
    }
    return mode->read != mode->write;
}

void BeginUnwaited() {
    if (gUnwaited++ == 0) {
        gWaitGuard.emplace();
    }
}

void EndUnwaited() {
    if (--gUnwaited == 0) {
        gWaitGuard.reset();
    }
}

// Child: puts the pipe end on a standard descriptor. Already there, it only loses its
// close-on-exec flag.
void PutOn(int fd, int target, const kovac::ChildReport &report) {
    if (fd != target) {
        ::dup2(fd, target);
    } else if (::fcntl(fd, F_SETFD, 0) != 0) {
        report.Send(kReportFcntl, errno);
    }
}

// Logs what the child reported, in its place, once it has been waited for.
void LogChildReports(const PopenEntry &entry) {
    int what = 0;
    int err = 0;
    while (kovac::ChildReport::Next(entry.reportFd, &what, &err)) {
        if (what == kReportFcntl) {
            errno = err;
            KOVAC_LOG(LOG_ERR, "fcntl failed, %m");
        } else if (what == kReportInitgroups) {
            kovac::LogInitgroupsFailure(entry.name, entry.gid, err);
        }
    }
}

[[noreturn]] void RunChild(const char *szPath, char *const argv[], const PopenMode &mode,
                           int childFd, const kovac::CredentialPlan *plan,
                           const kovac::ChildReport &report) {
    // Async-signal-safe calls only from here on: the parent may have other threads.
    KOVACProcPopenListUnlock();
    bool onNull[3];
    if (mode.read) {
        if (mode.streams != 'E') {
            PutOn(childFd, 1, report);
        }
        if (mode.streams != 0) {
            PutOn(childFd, 2, report);
        }
        onNull[0] = true;
        onNull[1] = mode.streams == 'E';
        onNull[2] = mode.streams == 0;
    } else {
        PutOn(childFd, 0, report);
        onNull[0] = false;
        onNull[1] = onNull[2] = true;
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd) {
            if (onNull[fd]) {
                ::dup2(null, fd);
            }
        }
        if (null > 2) {
            ::close(null);
        }
    }
    // No other popen pipe stays open in this program: a reader would never see end of file.
    for (const POPEN_CHILD *entry = gHead; entry != nullptr; entry = entry->next) {
        const int fd = fileno_unlocked(entry->stream);
        if (fd > 2) {
            ::close(fd);
        }
    }
    if (mode.asOwner) {
        int setgroupsErrno = 0;
        if (plan == nullptr || kovac::ApplyCredentialPlan(*plan, &setgroupsErrno) != 0) {
            if (setgroupsErrno != 0) {
                report.Send(kReportInitgroups, setgroupsErrno);
            }
            ::_exit(127);
        }
    }
    ::execv(szPath, argv);
    ::_exit(127);
}

}  // namespace

extern "C" {

void KOVACProcPopenListLock(void) {
    for (;;) {
        for (int attempt = 0; attempt < 65536; ++attempt) {
            const int old = __atomic_exchange_n(&gLockWord, 1, __ATOMIC_SEQ_CST);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            if (old == 0) {
                return;
            }
        }
        sched_yield();
    }
}

void KOVACProcPopenListUnlock(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&gLockWord, 0, __ATOMIC_RELEASE);
}

FILE *KOVACProcPopenArgv(const char *szPath, const char *szMode, char *const argv[]) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, nullptr);
    KOVAC_CHECK_ARG(((void *)0) != szMode, nullptr);
    KOVAC_CHECK_ARG(((void *)0) != argv, nullptr);
    PopenMode mode;
    KOVAC_CHECK_ARG(ParseMode(szMode, &mode), nullptr);

    // The identity switch is looked up before fork; the child only makes system calls.
    kovac::CredentialPlan plan;
    const bool planReady =
        mode.asOwner && kovac::PrepareCredentialsByExecutable(szPath, 1, &plan);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        KOVAC_ERR_SET(0x8100);
        return nullptr;
    }
    vexo::UniqueFd readEnd(fds[0]);
    vexo::UniqueFd writeEnd(fds[1]);
    vexo::UniqueFd &callerEnd = mode.read ? readEnd : writeEnd;
    vexo::UniqueFd &childEnd = mode.read ? writeEnd : readEnd;

    const size_t nameSize = planReady ? plan.name.size() : 1;
    vexo::UniqueMem<PopenEntry> entry(
        static_cast<PopenEntry *>(std::malloc(sizeof(PopenEntry) + nameSize)));
    if (!entry) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    entry.get()->reportFd = -1;
    entry.get()->gid = plan.gid;
    std::memcpy(entry.get()->name, planReady ? plan.name.data() : "", nameSize);
    // The stream exists before the child does: failing here starts nothing that would have
    // to be waited for.
    vexo::UniqueFile stream(::fdopen(callerEnd.get(), mode.read ? "r" : "w"));
    if (!stream) {
        KOVAC_ERR_SET(0x0900);
        return nullptr;
    }
    const int callerFd = callerEnd.release();
    entry.get()->child.stream = stream.get();

    kovac::ChildReport report;
    report.Open();

    KOVACProcPopenListLock();
    BeginUnwaited();
    const pid_t pid = ::fork();
    if (pid == 0) {
        RunChild(szPath, argv, mode, childEnd.get(), planReady ? &plan : nullptr, report);
    }
    entry.get()->child.pid = pid;
    if (pid < 0) {
        EndUnwaited();
    }
    KOVACProcPopenListUnlock();
    childEnd.reset();
    report.CloseWriteEnd();
    if (pid < 0) {
        KOVAC_ERR_SET(0x9700);
        return nullptr;
    }

    // Close-on-exec is cleared and the entry published under one hold of the lock, so that
    // every later popen child finds this stream in the registry and closes it.
    int fcntlErrno = 0;
    KOVACProcPopenListLock();
    if (!mode.keepCloexec && ::fcntl(callerFd, F_SETFD, 0) != 0) {
        fcntlErrno = errno;
    }
    entry.get()->reportFd = report.ReleaseReadFd();
    entry.get()->child.next = gHead;
    gHead = &entry.get()->child;
    KOVACProcPopenListUnlock();
    entry.release();
    if (fcntlErrno != 0) {
        errno = fcntlErrno;
        KOVAC_LOG(LOG_ERR, "fcntl failed, %m");
    }
    return stream.release();
}

FILE *KOVACProcPopen(const char *szPath, const char *szMode, const char *szArg, ...) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, nullptr);
    KOVAC_CHECK_ARG(((void *)0) != szMode, nullptr);
    va_list ap;
    va_start(ap, szArg);
    vexo::UniqueMem<char *> argv(kovac::ArgvFromList(szPath, szArg, ap));
    va_end(ap);
    if (!argv) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    return KOVACProcPopenArgv(szPath, szMode, argv.get());
}

int KOVACProcPclose(FILE *stream) {
    KOVAC_CHECK_ARG(((void *)0) != stream, -1);
    PopenEntry *found = nullptr;
    KOVACProcPopenListLock();
    for (POPEN_CHILD **link = &gHead; *link != nullptr; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            found = reinterpret_cast<PopenEntry *>(*link);
            std::fclose(stream);
            *link = found->child.next;
            break;
        }
    }
    KOVACProcPopenListUnlock();
    if (found == nullptr) {
        KOVAC_ERR_SET(0xE300);
        return -1;
    }
    const pid_t pid = found->child.pid;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    const int waitErrno = errno;

    LogChildReports(*found);
    if (found->reportFd >= 0) {
        ::close(found->reportFd);
    }
    std::free(found);
    KOVACProcPopenListLock();
    EndUnwaited();
    KOVACProcPopenListUnlock();

    if (waited < 0) {
        if (waitErrno == ECHILD) {
            return 0;
        }
        KOVAC_ERR_SET(0xE300);
        return -1;
    }
    return status;
}

// In this file, beside the lock it releases, so that every program that uses the registry
// links the registration too, statically linked ones included.
[[gnu::constructor]] void KOVACProcPopenAtForkInit(void) {
    pthread_atfork(nullptr, nullptr, KOVACProcPopenListUnlock);
}

}  // extern "C"
