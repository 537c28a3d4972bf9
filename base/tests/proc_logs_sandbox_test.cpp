// The system-log lines of the lock files, identity switches and process starters, as the
// appliance's log receives them. Each case runs in a sandbox of its own and its captured
// lines are compared whole and in order (facility, priority, text; source line numbers read
// as "N"), so a wrong word, a wrong priority and a stray line all show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kovac.h"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::NoChildren;
using vexo::test::Result;
using vexo::test::Sandbox;

struct Line {
    int facility;
    int priority;
    std::string text;
    bool operator==(const Line &) const = default;
};

void PrintTo(const Line &l, std::ostream *os) {
    *os << "<" << (l.facility >> 3) << "." << l.priority << "> " << l.text;
}

// A line of the base library: "<stem>:<line> " and the text, at LOG_ERR of the default facility.
Line Err(const std::string &stem, const std::string &text) {
    return {LOG_USER, LOG_ERR, stem + ":N " + text};
}

// A line of the identity switches: no source location, LOG_AUTH.
Line Auth(const std::string &text) { return {LOG_AUTH, LOG_ERR, text}; }

std::vector<Line> Lines(const Result &r) {
    std::vector<Line> lines;
    for (const auto &l : r.log) {
        lines.push_back({l.facility, l.priority, vexo::test::WithoutLineNumber(l.text)});
    }
    return lines;
}

std::string Error(int err) { return std::strerror(err); }

struct Case {
    const char *name;
    std::function<int()> scenario;  // 0 when the calls also answered as they should
    std::vector<Line> lines;
    const Fixture *fixture = nullptr;  // the test's own when unset
};

// Runs every case; false when a case could not make its system calls fail here.
bool RunCases(const Fixture &fx, const std::vector<Case> &cases) {
    bool filtered = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Sandbox(c.fixture != nullptr ? *c.fixture : fx).Run(c.scenario);
        if (r.exit_code() == vexo::test::kFilterUnavailable) {
            filtered = false;
            continue;
        }
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(Lines(r), c.lines) << r.Describe();
    }
    return filtered;
}

uid_t UnusedUid(uid_t from) {
    while (::getpwuid(from) != nullptr) {
        ++from;
    }
    return from;
}

// Tasks of a single-threaded process: 1, or 2 under qemu-user, whose own thread is made
// again in every child and counts against the process limit as well.
rlim_t TasksPerProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoul(line.substr(8));
        }
    }
    return 1;
}

// In a scenario: the process limit for a uid no other process has, then that uid for good.
bool UnderProcessLimit(rlim_t limit, uid_t uid) {
    const rlimit l{limit, limit};
    return ::setrlimit(RLIMIT_NPROC, &l) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

TEST(ProcLogs, FailedSystemCallsAreLogged) {
    VEXO_REQUIRE_SANDBOX();
    using vexo::test::FailRule;
    using vexo::test::RunWithFailingSyscalls;
    Fixture fx;
    fx.Dir("/run/vexosdk/lock");
    std::vector<FailRule> setfd = {{SYS_fcntl, 1, F_SETFD, true}};
#ifdef SYS_fcntl64
    setfd.push_back({SYS_fcntl64, 1, F_SETFD, true});
#endif
    // Every lock file is created; a mode that cannot be set is only logged.
    const Line fchmod = Err("file_lock_check_dir", "fchmod failed, " + Error(EPERM));
    const Line fcntl = Err("proc_popen", "fcntl failed, " + Error(EINVAL));
    const std::vector<Case> cases = {
        {"fchmod of new lock files",
         [] {
             return RunWithFailingSyscalls({{SYS_fchmod}}, EPERM, [] {
                 return KOVACFileLock(0x105, 0) == 0 && KOVACFileUnlock(0x100) == 0 ? 0 : 1;
             });
         },
         std::vector<Line>(28, fchmod)},
        {"popen: the caller's end keeps close-on-exec",
         [setfd] {
             return RunWithFailingSyscalls(setfd, EINVAL, [] {
                 FILE *f = KOVACProcPopen("/bin/echo", "r", "hi", nullptr);
                 char buf[8] = {};
                 return f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr &&
                                std::strcmp(buf, "hi\n") == 0 && KOVACProcPclose(f) == 0
                            ? 0
                            : 1;
             });
         },
         {fcntl}},
        // Standard input closed: the child's end of the pipe is descriptor 0 already, and the
        // child's line is logged for it once it has been waited for.
        {"popen: the child's end on its standard stream",
         [setfd] {
             return RunWithFailingSyscalls(setfd, EINVAL, [] {
                 ::close(0);
                 FILE *f = KOVACProcPopen("/bin/true", "we", nullptr);
                 return f != nullptr && KOVACProcPclose(f) == 0 ? 0 : 1;
             });
         },
         {fcntl}},
    };
    if (!RunCases(fx, cases)) {
        GTEST_SKIP() << "system calls cannot be made to fail here (no seccomp filters)";
    }
}

TEST(ProcLogs, ForksRefusedByTheProcessLimit) {
    VEXO_REQUIRE_SANDBOX();
    const uid_t uid = UnusedUid(54321);
    const std::vector<Case> cases = {
        // This process and the intermediate one fill the limit: the second fork fails. (The
        // emulator's thread of this process keeps its uid; the intermediate's does not.)
        {"second fork of a detaching fork",
         [uid] {
             if (!UnderProcessLimit(1 + TasksPerProcess(), uid)) {
                 return 2;
             }
             const pid_t pid = KOVACProcFork(0x40);
             if (pid == 0) {
                 ::_exit(0);
             }
             return pid == -1 && KOVACErrGet() == 0x9700 && NoChildren() ? 0 : 1;
         },
         {Err("proc_fork",
              "Failed to fork(). errno=[" + std::to_string(EAGAIN) + "/" + Error(EAGAIN) + "]")}},
        {"fork that only closes the standard streams",
         [uid] {
             if (!UnderProcessLimit(1, uid)) {
                 return 2;
             }
             const pid_t pid = KOVACProcForkCloseIO();
             if (pid == 0) {
                 ::_exit(0);
             }
             return pid == -1 && KOVACErrGet() == 0x9700 ? 0 : 1;
         },
         {Err("proc_fork_close_io", "fork error, errno=" + Error(EAGAIN))}},
        // The other starters only record their codes.
        {"first forks",
         [uid] {
             if (!UnderProcessLimit(1, uid)) {
                 return 2;
             }
             const bool execl = KOVACProcExecl("/bin/true", 0, nullptr) == -1 &&
                                KOVACErrGet() == 0x2A00;
             const bool popen = KOVACProcPopen("/bin/true", "r", nullptr) == nullptr &&
                                KOVACErrGet() == 0x9700;
             return execl && popen ? 0 : 1;
         },
         {}},
    };
    RunCases(Fixture(), cases);
}

TEST(ProcLogs, IdentitySwitches) {
    VEXO_REQUIRE_SANDBOX();
    std::string daemonName;
    uid_t daemonUid = 0;
    gid_t daemonGid = 0;
    if (const passwd *pw = ::getpwnam("daemon")) {
        daemonName = pw->pw_name;
        daemonUid = pw->pw_uid;
        daemonGid = pw->pw_gid;
    }
    if (daemonName.empty() || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs the system users daemon and nobody";
    }
    const uid_t orphan = UnusedUid(54321);
    const uid_t longUid = UnusedUid(orphan + 1);

    Fixture fx;
    fx.File("/tmp/program", "#!/bin/sh\n", 0755, daemonUid, 100);
    fx.File("/tmp/orphan", "#!/bin/sh\n", 0755, orphan, 100);
    // A passwd entry longer than the lookup buffer (sysconf's 1024 bytes).
    Fixture longEntry = fx;
    longEntry.File("/tmp/long", "#!/bin/sh\n", 0755, longUid, 100);
    longEntry.prepare = [longUid] {
        const std::string id = std::to_string(longUid);
        std::ofstream("/etc/passwd", std::ios::app)
            << "vexolong:x:" << id << ":" << id << ":" << std::string(2000, 'g')
            << ":/nonexistent:/usr/sbin/nologin\n";
    };

    // Gives root away for good; the calls after it run as nobody.
    const auto asNobody = [](const std::function<bool()> &calls) {
        return [calls] {
            return ResetCredentialsByNameNoCheck("nobody", 0) == 1 && ::geteuid() != 0 && calls()
                       ? 0
                       : 1;
        };
    };
    const Line initgroups = Auth("ERROR: initgroups(" + daemonName + ", " +
                                 std::to_string(daemonGid) + ") [" + Error(EPERM) + "]");
    const std::string erange = Error(ERANGE);
    const std::vector<Case> cases = {
        {"no path", [] { return ResetCredentialsByExecutableNoCheck(nullptr, 1) == 0 ? 0 : 1; },
         {Auth("ERROR: path shall NOT be NULL")}},
        {"missing program",
         [] { return ResetCredentialsByExecutableNoCheck("/tmp/missing", 1) == 0 ? 0 : 1; },
         {Auth("ERROR: stat(/tmp/missing) [" + Error(ENOENT) + "]")}},
        {"owner without a passwd entry",
         [] { return ResetCredentialsByExecutableNoCheck("/tmp/orphan", 1) == 0 ? 0 : 1; },
         {Auth("ERROR: getpwuid(" + std::to_string(orphan) + ") [UID not found]")}},
        {"owner's entry too long",
         [] { return ResetCredentialsByExecutableNoCheck("/tmp/long", 1) == 0 ? 0 : 1; },
         {Auth("ERROR: getpwuid(" + std::to_string(longUid) + ") [" + erange + "]")},
         &longEntry},
        {"unknown user",
         [] { return ResetCredentialsByNameNoCheck("no-such-user-vexo", 0) == 0 ? 0 : 1; },
         {Auth("ERROR: getpwnam(no-such-user-vexo) [Name not found]")}},
        {"user's entry too long",
         [] { return ResetCredentialsByNameNoCheck("vexolong", 0) == 0 ? 0 : 1; },
         {Auth("ERROR: getpwnam(vexolong) [" + erange + "]")}, &longEntry},
        {"groups of another user, by name",
         asNobody([daemonName] { return ResetCredentialsByNameNoCheck(daemonName, 0) == 0; }),
         {initgroups}},
        {"groups of another user, by program",
         asNobody([] { return ResetCredentialsByExecutableNoCheck("/tmp/program", 1) == 0; }),
         {initgroups}},
        // The starters switch in the child; the parent logs for it after the wait.
        {"popen as the program's owner",
         asNobody([] {
             FILE *f = KOVACProcPopen("/tmp/program", "rp", nullptr);
             return f != nullptr && KOVACProcPclose(f) == 127 << 8;
         }),
         {initgroups}},
        {"execl as the program's owner",
         asNobody([] { return KOVACProcExecl("/tmp/program", 0x100, nullptr) == 255; }),
         {initgroups}},
        {"root cannot be regained",
         asNobody([] {
             return ResetCredentials(::getpwnam("root"), 0) == 0 &&
                    ResetCredentialsByName("root", 0) == 0 &&
                    ResetCredentialsByExecutable("/tmp/program", 1) == 0;
         }),
         {Auth("ERROR: You shall not pass by ResetCredentials!"),
          Auth("ERROR: You shall not pass by ResetCredentialsByName!"),
          Auth("ERROR: You shall not pass by ResetCredentialsByExecutable!")}},
    };
    RunCases(fx, cases);
}

// Bad arguments log the argument check line; refusals the code alone reports log nothing.
TEST(ProcLogs, RefusedCalls) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;  // no /run/vexosdk/lock
    fx.File("/tmp/text.pid", "daemon\n").File("/tmp/zero.pid", "0\n");
    fx.File("/tmp/negative.pid", "-5\n").File("/tmp/huge.pid", "99999999999\n");
    const auto check = [](const std::string &stem, const std::string &cond) {
        return Err(stem, "Invaild Argument (" + cond + ")=[0]");
    };
    const std::vector<Case> cases = {
        {"lock directory missing",
         [] { return KOVACFileLock(0x105, 0) == -1 && KOVACErrGet() == 0x0900 ? 0 : 1; }, {}},
        {"unknown lock operation",
         [] { return KOVACFileLock(0x103, 0) == -1 && KOVACErrGet() == 0x0D00 ? 0 : 1; },
         {check("file_lock", "IsLockOperation(op)")}},
        {"pid files without a plain pid",
         [] {
             int refused = 0;
             for (const char *path : {"/tmp/missing.pid", "/tmp/text.pid", "/tmp/zero.pid",
                                      "/tmp/negative.pid", "/tmp/huge.pid"}) {
                 refused += KOVACProcSignalByPidFile(path, SIGTERM) == -1;
             }
             return refused == 5 ? 0 : 1;
         },
         {}},
        {"pid file arguments",
         [] {
             return KOVACProcPidFileRead(nullptr) == -1 &&
                            KOVACProcSignalByPidFile(nullptr, 0) == -1 &&
                            KOVACProcSignalByPidFile("/tmp/text.pid", -1) == -1
                        ? 0
                        : 1;
         },
         {check("proc_signal_by_pid_file", "((void *)0) != szPath"),
          check("proc_signal_by_pid_file", "((void *)0) != szPath"),
          check("proc_signal_by_pid_file", "sig >= 0")}},
        {"read, write and fgets arguments",
         [] {
             char buf[4];
             return KOVACProcRead(-1, buf, sizeof buf) == -1 &&
                            KOVACProcWrite(1, nullptr, 1) == -1 &&
                            KOVACProcFgets(buf, 0, stdin) == nullptr
                        ? 0
                        : 1;
         },
         {check("proc_read", "fd >= 0 && ((void *)0) != buf && len != 0"),
          check("proc_write", "fd >= 0 && ((void *)0) != buf && len != 0"),
          check("proc_fgets", "((void *)0) != buf && ((void *)0) != stream && size > 0")}},
        {"no program or vector",
         [] {
             return KOVACProcExecl(nullptr, 0, nullptr) == -1 &&
                            KOVACProcExecArgv("/bin/true", nullptr, 1) == -1 &&
                            KOVACProcFork(0x200) == -1 && NoChildren()
                        ? 0
                        : 1;
         },
         {check("proc_execl", "((void *)0) != szPath"), check("proc_execl", "((void *)0) != argv"),
          check("proc_fork", "flags >= 0 && (flags & ~0x1FF) == 0")}},
        {"popen modes",
         [] {
             int refused = 0;
             for (const char *mode : {"rw", "", "x", "rBx"}) {
                 refused += KOVACProcPopen("/bin/true", mode, nullptr) == nullptr &&
                            KOVACErrGet() == 0x0D00;
             }
             return refused == 4 && NoChildren() ? 0 : 1;
         },
         std::vector<Line>(4, check("proc_popen", "ParseMode(szMode, &mode)"))},
        {"popen and pclose arguments",
         [] {
             char *const argv[] = {const_cast<char *>("true"), nullptr};
             FILE *other = std::fopen("/dev/null", "r");
             // A stream popen did not hand out is refused with its code alone.
             const bool foreign = KOVACProcPclose(other) == -1 && KOVACErrGet() == 0xE300;
             return KOVACProcPopen(nullptr, "r", nullptr) == nullptr &&
                            KOVACProcPopen("/bin/true", nullptr, nullptr) == nullptr &&
                            KOVACProcPopenArgv("/bin/true", "r", nullptr) == nullptr &&
                            KOVACProcPopenArgv(nullptr, "r", argv) == nullptr &&
                            KOVACProcPclose(nullptr) == -1 && foreign && NoChildren()
                        ? 0
                        : 1;
         },
         {check("proc_popen", "((void *)0) != szPath"), check("proc_popen", "((void *)0) != szMode"),
          check("proc_popen", "((void *)0) != argv"), check("proc_popen", "((void *)0) != szPath"),
          check("proc_popen", "((void *)0) != stream")}},
    };
    RunCases(fx, cases);
}

}  // namespace
