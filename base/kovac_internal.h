// Helpers shared inside the base library; not part of its interface.
#pragma once

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <vector>

#include "kovac.h"

namespace kovac {

// ---- Processes and credentials ----------------------------------------------------------

// Keeps errno as the caller had it on every return.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// While alive, children of this process stay waitable: a SIGCHLD action with SA_NOCLDWAIT
// or SIG_IGN (inherited across exec) would let the kernel reap them, and their exit status
// would be lost. The flag (or SIG_IGN) is put back afterwards onto the action current then.
class ChildWaitGuard {
public:
    ChildWaitGuard();
    ChildWaitGuard(const ChildWaitGuard &) = delete;
    ChildWaitGuard &operator=(const ChildWaitGuard &) = delete;
    ~ChildWaitGuard();

private:
    bool active_ = false;
    bool ignore_ = false;     // it was SIG_IGN
    bool noCldWait_ = false;  // it carried SA_NOCLDWAIT
};

// KOVACProcFork with one descriptor kept open through flag 0x04 (-1: none).
pid_t ProcForkKeeping(int flags, int keepFd);

// An identity switch worked out before fork, so that the child only makes system calls.
struct CredentialPlan {
    std::vector<char> name;       // the user name, for the parent's log line
    uid_t uid = 0;
    gid_t gid = 0;
    bool effectiveOnly = false;
    std::vector<gid_t> groups;    // the user's supplementary groups
};

// The lookups of ResetCredentialsByExecutableNoCheck, with its log lines; false on failure.
bool PrepareCredentialsByExecutable(const char *szPath, int follow, CredentialPlan *plan);

// Async-signal-safe: switches to plan. 0 on success; else -1, and *setgroupsErrno is the
// errno of a failed setgroups (0 when a later step failed, which the switch does not log).
int ApplyCredentialPlan(const CredentialPlan &plan, int *setgroupsErrno);

// The line ResetCredentialsNoCheck logs when the supplementary groups cannot be set.
void LogInitgroupsFailure(const char *szName, gid_t gid, int err);

// A close-on-exec pipe on which a child reports why it did not reach exec (or a step that
// failed on the way): the child only writes, the parent logs in its place once it has waited
// for the child. The parent's reads never block, so a copy of the write end that another
// thread's fork inherited cannot hold it up.
class ChildReport {
public:
    ChildReport() = default;
    ChildReport(const ChildReport &) = delete;
    ChildReport &operator=(const ChildReport &) = delete;
    ~ChildReport();
    bool Open();
    int WriteFd() const { return fds_[1]; }
    // Child: async-signal-safe.
    void Send(int what, int err) const;
    // Parent, right after fork.
    void CloseWriteEnd();
    // Parent: hands the read end over to the caller, who reads it with Next and closes it.
    int ReleaseReadFd();
    bool Next(int *what, int *err) const { return Next(fds_[0], what, err); }
    static bool Next(int readFd, int *what, int *err);

private:
    int fds_[2] = {-1, -1};
};

}  // namespace kovac
