// Running a program by path with an argument list, and waiting for it.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"
#include "vexo_owners.hpp"

namespace {

// Record tag a child sends when its credential switch fails with a setgroups errno.
constexpr int kReportInitgroups = 1;

// waitpid for one child, retried on EINTR.
pid_t WaitFor(pid_t pid, int *status) {
    pid_t waited;
    do {
        waited = ::waitpid(pid, status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

}  // namespace

extern "C" {

int KOVACProcExecl(const char *szPath, int flags, const char *szArg, ...) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    // Only the nine low flag bits are known.
    KOVAC_CHECK_ARG(flags >= 0 && (flags & ~0x1FF) == 0, -1);

    // The vector is built before fork: the child only execs.
    va_list ap;
    va_start(ap, szArg);
    vexo::UniqueMem<char *> argv(kovac::ArgvFromList(szPath, szArg, ap));
    va_end(ap);
    if (!argv) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }

    // Flag 0x100 makes the child take the identity planned from the executable; without a plan the
    // child exits 255 before exec.
    const bool asOwner = (flags & 0x100) != 0;
    kovac::CredentialPlan plan;
    kovac::ChildReport report;
    bool planReady = false;
    if (asOwner) {
        planReady = kovac::PrepareCredentialsByExecutable(szPath, 1, &plan);
        if (planReady) {
            report.Open();
        }
    }

    // SIGCHLD stays waitable for the whole run, so waitpid below gets this child's status.
    const kovac::ChildWaitGuard waitGuard;
    // The report's write end is kept open in the child even when 0x04 closes other descriptors.
    const pid_t pid = kovac::ProcForkKeeping(flags, report.WriteFd());
    if (pid == 0) {
        if (asOwner) {
            int setgroupsErrno = 0;
            if (!planReady || kovac::ApplyCredentialPlan(plan, &setgroupsErrno) != 0) {
                if (setgroupsErrno != 0) {
                    report.Send(kReportInitgroups, setgroupsErrno);
                }
                ::_exit(255);
            }
        }
        ::execv(szPath, argv.get());
        ::_exit(255);
    }
    if (pid < 0) {
        KOVAC_ERR_SET(0x2A00);
        return -1;
    }
    // The parent drops its write end so the child's copies alone keep the pipe open.
    report.CloseWriteEnd();
    int status = 0;
    const pid_t waited = WaitFor(pid, &status);
    // Saved before the report loop can change errno.
    const int waitErrno = errno;
    int what = 0;
    int err = 0;
    while (report.Next(&what, &err)) {
        if (what == kReportInitgroups) {
            kovac::LogInitgroupsFailure(plan.name.data(), plan.gid, err);
        }
    }
    if (waited < 0) {
        // The child was already reaped elsewhere; this counts as success.
        if (waitErrno == ECHILD) {
            return 0;
        }
        KOVAC_ERR_SET(0x2A00);
        return -1;
    }
    // Nonzero low seven bits mean the child died by a signal.
    if ((status & 0x7F) != 0) {
        KOVAC_ERR_SET(0x2A00);
        return -1;
    }
    // Exit code, e.g. status 0x0300 gives 3; a failed exec gives 255.
    return (status >> 8) & 0xFF;
}

int KOVACProcExeclDefault(const char *szPath, const char *a1, const char *a2, const char *a3,
                          const char *a4) {
    // 0xBB is 0x80|0x20|0x10|0x08|0x02|0x01; the trailing null ends the list even when all four
    // arguments are set.
    return KOVACProcExecl(szPath, 0xBB, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}

int KOVACProcExecArgv(const char *szPath, char *const argv[], int wait) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(((void *)0) != argv, -1);

    const kovac::ChildWaitGuard waitGuard;
    // With wait zero, 0x40 runs the program in a grandchild whose parent exits at once.
    const pid_t pid = KOVACProcFork(wait != 0 ? 0 : 0x40);
    if (pid == 0) {
        kovac::StdioToDevNull();
        ::execv(szPath, argv);
        std::abort();
    }
    if (pid < 0) {
        return -1;
    }
    if (wait == 0) {
        return 0;
    }
    int status = 0;
    if (WaitFor(pid, &status) < 0 || (status & 0x7F) != 0) {
        return -1;
    }
    return (status >> 8) & 0xFF;
}

}  // extern "C"
