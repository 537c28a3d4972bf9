/*
 * Tests the kovac process helpers: starting programs with KOVACProcExecl and KOVACProcExecArgv,
 * forking with KOVACProcFork and KOVACProcForkCloseIO, popen and pclose, reading and signalling
 * through pid files, and the retrying read, write and fgets wrappers. Most tests run their body
 * through RunInChild, so signal actions, timers, limits, uids and environment changes stay inside
 * a disposable process and are reported back through CHILD_CHECK. Before a call whose error code
 * is checked, the error slot is cleared with KOVACErrSet(0, nullptr, 0), so KOVACErrGet shows only
 * that call's code. NoChildren then confirms that every started process was waited for or was
 * never this process's child.
 */
#include <gtest/gtest.h>

#include <climits>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "child_support.hpp"
#include "kovac.h"

namespace {

using vexo::test::NoChildren;
using vexo::test::ReadText;
using vexo::test::RunInChild;
using vexo::test::ScratchDir;
using vexo::test::WriteText;

// Waits up to about ten seconds for a file to appear.
bool AppearsSoon(const std::string &path) {
    // 1000 tries with 10 ms sleeps give the ten seconds. The check is only for existence, so a
    // writer has to make the file appear complete, which is why the fifo test writes to a .tmp
    // name and renames it.
    for (int i = 0; i < 1000; ++i) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// Each row gives the program's plain exit status as the result. A program killed by a signal gives
// -1 and error code 0x2A00. A program that cannot be started gives 255 with the error slot left at
// zero, so to the caller it looks like an ordinary exit status.
TEST(ProcExecl, ExitStatusOfTheProgram) {
    // One slash and PATH_MAX + 10 letters, for example 4107 characters where PATH_MAX is 4096, so
    // the path cannot fit in a path buffer.
    const std::string longPath = "/" + std::string(PATH_MAX + 10, 'a');
    struct Case {
        const char *name;
        const char *path;
        int flags;
        const char *arg1;
        const char *arg2;
        int result;
        int code;  // error slot after a failure
    };
    const Case cases[] = {
        {"exits 3", "/bin/sh", 0, "-c", "exit 3", 3, 0},
        {"exits 0 with the default preparations", "/bin/true", 0xBB, nullptr, nullptr, 0, 0},
        {"kills itself", "/bin/sh", 0, "-c", "kill -9 $$", -1, 0x2A00},
        {"does not exist", "/nonexistent/program", 0, nullptr, nullptr, 255, 0},
        {"path too long", longPath.c_str(), 0x01, nullptr, nullptr, 255, 0},
        {"not executable", "/etc/hostname", 0, nullptr, nullptr, 255, 0},
    };
    for (const Case &c : cases) {
        // Clearing the slot before every row keeps a code left by the previous row from being
        // taken for this one.
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACProcExecl(c.path, c.flags, c.arg1, c.arg2, nullptr), c.result) << c.name;
        EXPECT_EQ(KOVACErrGet(), c.code) << c.name;
    }
    EXPECT_TRUE(NoChildren());
}

// Flags of -1, 0x200 and INT_MIN are rejected by both the exec and the fork calls. This runs in a
// child so that a flag accepted by mistake would not fork the test runner.
TEST(ProcExecl, BadArgumentsStartNothing) {
    EXPECT_CHILD_OK(RunInChild([] {
        for (const int flags : {-1, 0x200, INT_MIN}) {
            KOVACErrSet(0, nullptr, 0);
            CHILD_CHECK(KOVACProcExecl("/bin/true", flags, nullptr) == -1);
            CHILD_CHECK(KOVACErrGet() == 0x0D00);
            CHILD_CHECK(KOVACProcFork(flags) == -1);
        }
        KOVACErrSet(0, nullptr, 0);
        CHILD_CHECK(KOVACProcExecl(nullptr, 0, "x", nullptr) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0D00);
        KOVACErrSet(0, nullptr, 0);
        // A null path or a null argv is refused whether the call waits (1) or not (0), and the
        // final NoChildren shows that nothing was started.
        CHILD_CHECK(KOVACProcExecArgv(nullptr, nullptr, 1) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0D00);
        char *const argv[] = {const_cast<char *>("true"), nullptr};
        CHILD_CHECK(KOVACProcExecArgv(nullptr, argv, 0) == -1);
        CHILD_CHECK(KOVACProcExecArgv("/bin/true", nullptr, 0) == -1);
        CHILD_CHECK(NoChildren());
    }));
}

// The default preparations as the program sees them: its arguments, working directory,
// environment, standard streams, session and priority.
TEST(ProcExecl, DefaultRunsWithExactlyTheArgumentsAndPreparations) {
    // The probe writes its argument count and arguments, its working directory, its environment
    // one entry per line, the targets of descriptors 0 to 2, whether its session id equals its
    // pid, and its nice value.
    ScratchDir dir;
    const std::string script = dir / "probe";
    const std::string out = dir / "out";
    // The sed strips everything up to ") " from /proc/PID/stat, so a command name containing
    // blanks cannot shift the fields. The state field becomes $1, so $4 is the session and ${17}
    // is the nice value; the braces are needed because $17 would read as $1 followed by 7.
    ASSERT_TRUE(WriteText(script,
                          "#!/bin/sh\n"
                          "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                          "{ echo \"$#|$1|$2\"; pwd; tr '\\0' '\\n' < /proc/$$/environ;\n"
                          "  echo \"$fds\"\n"
                          "  set -- $(sed 's/.*) //' /proc/$$/stat)\n"
                          "  [ \"$4\" = $$ ] && echo own-session; echo \"nice=${17}\";\n"
                          "} > " + out + "\n",
                          0755));
    EXPECT_CHILD_OK(RunInChild([&] {
        // Only root may raise the priority back to 0; others keep theirs.
        CHILD_CHECK(setpriority(PRIO_PROCESS, 0, 5) == 0);
        // The call is expected to reset the priority. This only works for root, so without root
        // the nice value of 5 set just above remains.
        const std::string nice = geteuid() == 0 ? "0" : "5";
        // This variable must not reach the program; the expected environment holds PATH and
        // nothing else.
        setenv("VEXO_TEST_LEFTOVER", "1", 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        CHILD_CHECK(KOVACProcExeclDefault(script.c_str(), "-p", dir.path().c_str(), nullptr,
                                          nullptr) == 0);
        // The expected output is 2 arguments, a working directory of "/", only PATH, all three
        // standard streams on /dev/null, a session of its own, and the nice value worked out
        // above.
        const std::string expected = "2|-p|" + dir.path() + "\n/\nPATH=/usr/bin:/bin\n" +
                                     "/dev/null\n/dev/null\n/dev/null\nown-session\nnice=" + nice + "\n";
        const std::string got = ReadText(out);
        CHILD_CHECK(got == expected);
        if (got != expected) {
            // The received text is written to the report descriptor, so a mismatch shows what the
            // program actually saw.
            dprintf(vexo::test::gChildReportFd, "got:\n%s", got.c_str());
        }
    }));
}

// With flag 0x08 and no PATH in the caller, the program gets an entirely empty environment, and
// the leftover variable is dropped as well.
TEST(ProcExecl, EnvironmentWithoutPathStaysEmpty) {
    ScratchDir dir;
    const std::string out = dir / "out";
    EXPECT_CHILD_OK(RunInChild([&] {
        unsetenv("PATH");
        setenv("VEXO_TEST_LEFTOVER", "1", 1);
        const std::string cmd = "tr '\\0' '\\n' < /proc/$$/environ > " + out;
        // tr is found by the shell's own default search path.
        CHILD_CHECK(KOVACProcExecl("/bin/sh", 0x08, "-c", cmd.c_str(), nullptr) == 0);
        CHILD_CHECK(ReadText(out).empty());
    }));
}

// The descriptor is opened without O_CLOEXEC, so only the starter can close it. With flags 0 the
// shell finds it still open; with 0x04 it finds it closed.
TEST(ProcExecl, DescriptorsFromThreeUpAreClosedOnlyWhenAsked) {
    ScratchDir dir;
    const std::string out = dir / "out";
    EXPECT_CHILD_OK(RunInChild([&] {
        const int inherited = open("/dev/null", O_RDONLY);  // without close-on-exec
        CHILD_CHECK(inherited > 2);
        const std::string cmd = "s=closed; [ -e /proc/$$/fd/" + std::to_string(inherited) +
                                " ] && s=open; echo $s > " + out;
        CHILD_CHECK(KOVACProcExecl("/bin/sh", 0, "-c", cmd.c_str(), nullptr) == 0);
        CHILD_CHECK(ReadText(out) == "open\n");
        CHILD_CHECK(KOVACProcExecl("/bin/sh", 0x04, "-c", cmd.c_str(), nullptr) == 0);
        CHILD_CHECK(ReadText(out) == "closed\n");
    }));
}

// The caller gets 1 rather than a pid. The process that reports through the pipe has a parent
// other than this process and leads its own session, and no child is left to wait for.
TEST(ProcFork, DetachedChildIsNotOurs) {
    EXPECT_CHILD_OK(RunInChild([] {
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        const pid_t pid = KOVACProcFork(0x40 | 0x20);
        if (pid == 0) {
            const pid_t facts[2] = {getppid(), getsid(0) == getpid() ? 1 : 0};
            (void)!write(fds[1], facts, sizeof facts);
            _exit(0);
        }
        // Closing this copy of the write end means the read returns end of file, rather than
        // blocking forever, if the reporting process never writes.
        close(fds[1]);
        CHILD_CHECK(pid == 1);
        pid_t facts[2] = {0, 0};
        CHILD_CHECK(read(fds[0], facts, sizeof facts) == sizeof facts);
        CHILD_CHECK(facts[0] != getpid());
        CHILD_CHECK(facts[1] == 1);
        CHILD_CHECK(NoChildren());
    }));
}

// The second fork of 0x40 fails in the intermediate process: the caller gets -1.
TEST(ProcFork, FailedSecondForkIsAFailure) {
    // Root is needed to lower the process limit to two and then switch to a uid that has no passwd
    // entry.
    VEXO_REQUIRE_ROOT("needs root to run under a uid of its own with a process limit");
    EXPECT_CHILD_OK(RunInChild([] {
        // A uid no other process has: this process and the intermediate one fill the limit.
        uid_t uid = 54321;
        while (getpwuid(uid) != nullptr) {
            ++uid;
        }
        // RLIMIT_NPROC counts the processes of the real uid. The limit is set while still root.
        // The gid is changed before the uid, because after the uid is dropped the gid can no
        // longer be changed.
        const rlimit two{2, 2};
        CHILD_CHECK(setrlimit(RLIMIT_NPROC, &two) == 0);
        CHILD_CHECK(setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
        // One fork fits in the limit...
        const pid_t plain = KOVACProcFork(0);
        if (plain == 0) {
            _exit(0);
        }
        // The plain child is reaped so the count drops back to one. The detaching fork then makes
        // an intermediate process (two in all), and that process's own fork would be the third,
        // which the limit refuses.
        CHILD_CHECK(plain > 0 && waitpid(plain, nullptr, 0) == plain);
        // ...the second one of a detaching fork does not.
        KOVACErrSet(0, nullptr, 0);
        const pid_t pid = KOVACProcFork(0x40);
        if (pid == 0) {
            _exit(0);  // the grandchild must never exist
        }
        CHILD_CHECK(pid == -1);
        CHILD_CHECK(KOVACErrGet() == 0x9700);
        CHILD_CHECK(NoChildren());
    }));
}

// With the wait flag set to 1 the result is the exit status, and both a signal death and a program
// that cannot be run give -1, unlike the 255 from KOVACProcExecl. The read from /dev/null hits end
// of file, so the shell exits 0.
TEST(ProcExecArgv, ExitStatusWhenWaiting) {
    struct Case {
        const char *name;
        const char *path;
        std::vector<const char *> args;
        int result;
    };
    const Case cases[] = {
        {"exits 5", "/bin/sh", {"sh", "-c", "exit 5"}, 5},
        {"kills itself", "/bin/sh", {"sh", "-c", "kill -9 $$"}, -1},
        {"cannot be run", "/nonexistent/program", {"x"}, -1},
        {"reads /dev/null", "/bin/sh", {"sh", "-c", "read x && exit 1; exit 0"}, 0},
    };
    for (const Case &c : cases) {
        // The argv array is built as char pointers ending in nullptr. The const_cast is needed
        // only because the call takes char *const *.
        std::vector<char *> argv;
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
        }
        argv.push_back(nullptr);
        EXPECT_EQ(KOVACProcExecArgv(c.path, argv.data(), 1), c.result) << c.name;
    }
    EXPECT_TRUE(NoChildren());
}

// The shell blocks reading the fifo until the test writes to it, so when the call returns 0 the
// program is provably still running. NoChildren passing at that moment shows the program is not a
// waitable child of this process.
TEST(ProcExecArgv, WithoutWaitReturnsWhileTheProgramRuns) {
    ScratchDir dir;
    const std::string fifo = dir / "go";
    const std::string out = dir / "out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_CHILD_OK(RunInChild(
        [&] {
            const std::string cmd = std::string("fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)") +
                                    "; read x < " + fifo + "; echo \"$fds\" > " + out +
                                    ".tmp; mv " + out + ".tmp " + out;
            char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                  const_cast<char *>(cmd.c_str()), nullptr};
            // The program waits for us: it is still running when the call returns.
            CHILD_CHECK(KOVACProcExecArgv("/bin/sh", argv, 0) == 0);
            CHILD_CHECK(NoChildren());
            // Opening the fifo for writing blocks until the shell has opened it for reading.
            const int fd = open(fifo.c_str(), O_WRONLY);
            CHILD_CHECK(fd >= 0);
            (void)!write(fd, "go\n", 3);
            close(fd);
            CHILD_CHECK(AppearsSoon(out));
            CHILD_CHECK(ReadText(out) == "/dev/null\n/dev/null\n/dev/null\n");
        },
        30));
}

// Each starter keeps the child waitable whatever SIGCHLD action the tool inherited, and puts
// that action back afterwards.
TEST(ProcWait, ExitStatusSurvivesAnInheritedSigchldAction) {
    struct Disposition {
        const char *name;
        void (*handler)(int);
        int flags;
    };
    const Disposition dispositions[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"SIG_IGN", SIG_IGN, 0},
        {"SIG_IGN with SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
    };
    for (const Disposition &d : dispositions) {
        SCOPED_TRACE(d.name);
        EXPECT_CHILD_OK(RunInChild([&] {
            // With SIG_IGN or SA_NOCLDWAIT on SIGCHLD, the kernel reaps ended children itself and
            // waitpid fails with ECHILD. Each starter must therefore change the action around its
            // own wait.
            struct sigaction act {};
            act.sa_handler = d.handler;
            act.sa_flags = d.flags;
            CHILD_CHECK(sigaction(SIGCHLD, &act, nullptr) == 0);
            // Only the handler and the SA_NOCLDWAIT bit are compared, because those two decide
            // whether children are reaped automatically.
            auto unchanged = [&] {
                struct sigaction now {};
                sigaction(SIGCHLD, nullptr, &now);
                return now.sa_handler == d.handler &&
                       (now.sa_flags & SA_NOCLDWAIT) == (d.flags & SA_NOCLDWAIT);
            };
            // Slow enough that an unguarded child would be gone before the wait.
            const char *script = "sleep 0.1; exit 3";
            CHILD_CHECK(KOVACProcExecl("/bin/sh", 0, "-c", script, nullptr) == 3);
            CHILD_CHECK(unchanged());
            CHILD_CHECK(KOVACProcExecl("/bin/sh", 0, "-c", "exit 4", nullptr) == 4);
            char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                  const_cast<char *>(script), nullptr};
            CHILD_CHECK(KOVACProcExecArgv("/bin/sh", argv, 1) == 3);
            CHILD_CHECK(unchanged());
            // Two streams are open at once. After the first pclose the action must still be
            // changed, because the second child is still outstanding; only the second pclose
            // restores it.
            FILE *first = KOVACProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
            FILE *second = KOVACProcPopen("/bin/sh", "r", "-c", "exit 5", nullptr);
            CHILD_CHECK(first != nullptr && second != nullptr);
            // Both children have ended during the sleep. Under the inherited action they would
            // already be reaped and their statuses lost.
            usleep(200000);  // both children have ended by now
            // Pclose returns the raw wait status, 3 << 8 = 768, and not the plain exit code that
            // the exec calls return.
            CHILD_CHECK(KOVACProcPclose(first) == 3 << 8);
            CHILD_CHECK(!unchanged());  // still guarded: the second child is not waited for
            CHILD_CHECK(KOVACProcPclose(second) == 5 << 8);
            CHILD_CHECK(unchanged());
        }));
    }
}

// This counter is written only by the SIGALRM handler. Being volatile sig_atomic_t lets the test
// read it safely after a signal.
volatile sig_atomic_t gTicks = 0;
void CountTick(int) { gTicks = gTicks + 1; }

// A timer interrupting every 20 ms, without SA_RESTART.
void StartTicking(int intervalMs) {
    struct sigaction act {};
    act.sa_handler = CountTick;
    sigaction(SIGALRM, &act, nullptr);
    itimerval timer{};
    timer.it_interval.tv_usec = intervalMs * 1000;
    timer.it_value.tv_usec = intervalMs * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// A 300 ms sleep under a 20 ms timer means about 15 interruptions per wait. Requiring more than 10
// ticks proves the waits really were interrupted, and the exit statuses must still arrive correct.
TEST(ProcWait, WaitsAreRetriedWhenASignalInterrupts) {
    EXPECT_CHILD_OK(RunInChild([] {
        StartTicking(20);
        CHILD_CHECK(KOVACProcExecl("/bin/sh", 0, "-c", "sleep 0.3; exit 4", nullptr) == 4);
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>("sleep 0.3; exit 6"), nullptr};
        CHILD_CHECK(KOVACProcExecArgv("/bin/sh", argv, 1) == 6);
        FILE *f = KOVACProcPopen("/bin/sh", "r", "-c", "sleep 0.3; exit 7", nullptr);
        CHILD_CHECK(f != nullptr);
        CHILD_CHECK(KOVACProcPclose(f) == 7 << 8);
        CHILD_CHECK(gTicks > 10);
    }));
}

// Output buffered before the fork is written once, by the parent.
TEST(ProcFork, BufferedOutputIsNotWrittenTwice) {
    struct Case {
        const char *name;
        pid_t (*fork)();
    };
    const Case cases[] = {
        {"KOVACProcFork", [] { return KOVACProcFork(0); }},
        {"KOVACProcFork detached", [] { return KOVACProcFork(0x40); }},
        {"KOVACProcForkCloseIO", KOVACProcForkCloseIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string out = dir / "out";
        EXPECT_CHILD_OK(RunInChild([&] {
            // "once" is still in the stdio buffer at the fork. The child's fflush(nullptr) would
            // write its inherited copy a second time unless the fork routine empties the buffers
            // first. The child uses _exit so that no exit-time flush happens either.
            FILE *f = std::fopen(out.c_str(), "w");
            CHILD_CHECK(f != nullptr);
            std::fputs("once", f);
            const pid_t pid = c.fork();
            if (pid == 0) {
                std::fflush(nullptr);
                _exit(0);
            }
            // The detached variant returns 1, leaving nothing to wait for. The sleep gives its
            // detached process time to run its flush before the file is checked.
            if (pid > 1) {
                waitpid(pid, nullptr, 0);
            }
            usleep(100000);
            std::fclose(f);
            CHILD_CHECK(ReadText(out) == "once");
        }));
    }
}

TEST(ProcForkCloseIO, ChildHasItsStandardStreamsOnDevNull) {
    EXPECT_CHILD_OK(RunInChild([] {
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        const pid_t pid = KOVACProcForkCloseIO();
        if (pid == 0) {
            char links[3][64] = {};
            int same = 0;
            for (int fd = 0; fd < 3; ++fd) {
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                // The buffers start zeroed and readlink is given one byte less than their size, so
                // its result, which readlink does not terminate, always ends in a NUL.
                const ssize_t n = readlink(link.c_str(), links[fd], sizeof links[fd] - 1);
                same += n > 0 && std::string(links[fd]) == "/dev/null";
            }
            (void)!write(fds[1], &same, sizeof same);
            _exit(0);
        }
        close(fds[1]);
        int same = 0;
        CHILD_CHECK(read(fds[0], &same, sizeof same) == sizeof same);
        CHILD_CHECK(same == 3);
        CHILD_CHECK(waitpid(pid, nullptr, 0) == pid);
    }));
}

volatile sig_atomic_t gUsr1 = 0;
void CountUsr1(int) { gUsr1 = gUsr1 + 1; }

// Every row must fail to signal, which is why gUsr1 is still 0 later. An empty or non-numeric file
// reads as 0 without an error code but still cannot be signalled. Zero, negative values, values
// beyond the pid range and pid_max itself are refused outright.
TEST(ProcPidFile, OnlyAPlainPidIsEverSignalled) {
    ScratchDir dir;
    const std::string file = dir / "daemon.pid";
    const std::string longPath = "/" + std::string(PATH_MAX + 10, 'a');
    EXPECT_CHILD_OK(RunInChild([&] {
        // A group of our own: a stray kill(0) or kill(-n) would be seen here, not by ctest.
        setpgid(0, 0);
        struct sigaction act {};
        act.sa_handler = CountUsr1;
        sigaction(SIGUSR1, &act, nullptr);
        // The text is kept in this string so that the table's c_str pointer stays valid for the
        // whole loop. A file holding exactly pid_max must be refused.
        std::string pidMax = ReadText("/proc/sys/kernel/pid_max");
        struct Case {
            const char *content;  // nullptr: no file
            pid_t read;
            int readCode;
            int signalCode;
        };
        const Case cases[] = {
            {nullptr, -1, 0x0900, 0x0900},
            {"", 0, 0, 0x0900},
            {"daemon\n", 0, 0, 0x0900},
            {"0\n", -1, 0x0D00, 0x0D00},
            {"-5\n", -1, 0x0D00, 0x0D00},
            {"-1\n", -1, 0x0D00, 0x0D00},
            {"4294967295\n", -1, 0x0D00, 0x0D00},
            {"2147483648\n", -1, 0x0D00, 0x0D00},
            {"99999999999999999999999\n", -1, 0x0D00, 0x0D00},
            {pidMax.c_str(), -1, 0x0D00, 0x0D00},
        };
        for (const Case &c : cases) {
            // The file is removed every round, so the nullptr row really does see a missing file.
            unlink(file.c_str());
            if (c.content != nullptr) {
                CHILD_CHECK(WriteText(file, c.content));
            }
            KOVACErrSet(0, nullptr, 0);
            const pid_t got = KOVACProcPidFileRead(file.c_str());
            CHILD_CHECK(got == c.read);
            CHILD_CHECK(KOVACErrGet() == c.readCode);
            if (got != c.read) {
                dprintf(vexo::test::gChildReportFd, "content %s read %d\n",
                        c.content ? c.content : "(none)", static_cast<int>(got));
            }
            KOVACErrSet(0, nullptr, 0);
            CHILD_CHECK(KOVACProcSignalByPidFile(file.c_str(), SIGUSR1) == -1);
            CHILD_CHECK(KOVACErrGet() == c.signalCode);
            CHILD_CHECK(KOVACProcIsAliveByPidFile(file.c_str()) == 0);
        }
        KOVACErrSet(0, nullptr, 0);
        CHILD_CHECK(KOVACProcSignalByPidFile(nullptr, SIGUSR1) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0D00);
        CHILD_CHECK(KOVACProcPidFileRead(nullptr) == -1);
        // An over-long path gives the same code as a missing file; it overwrites the 0x0D00 left
        // by the null-path call above.
        CHILD_CHECK(KOVACProcPidFileRead(longPath.c_str()) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0900);
        CHILD_CHECK(WriteText(file, std::to_string(getpid()) + "\n"));
        KOVACErrSet(0, nullptr, 0);
        // A negative signal number is refused even though the file names this very process.
        CHILD_CHECK(KOVACProcSignalByPidFile(file.c_str(), -1) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0D00);
        CHILD_CHECK(gUsr1 == 0);
        // The one good case: our own pid, with the blanks and trailing text "%u" allows.
        CHILD_CHECK(WriteText(file, "  " + std::to_string(getpid()) + " running\n"));
        CHILD_CHECK(KOVACProcPidFileRead(file.c_str()) == getpid());
        CHILD_CHECK(KOVACProcSignalByPidFile(file.c_str(), SIGUSR1) == 0);
        CHILD_CHECK(gUsr1 == 1);
        CHILD_CHECK(KOVACProcIsAliveByPidFile(file.c_str()) == 1);
    }));
}

// The sleeper is forked directly by the test and reaped afterwards. Once it is reaped the pid no
// longer names a process, so signal 0 fails with 0x8100.
TEST(ProcPidFile, SignalReachesTheProcessNamed) {
    ScratchDir dir;
    const std::string file = dir / "sleep.pid";
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(WriteText(file, std::to_string(sleeper) + "\n"));
    EXPECT_EQ(KOVACProcIsAliveByPidFile(file.c_str()), 1);
    EXPECT_EQ(KOVACProcSignalByPidFile(file.c_str(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACProcSignalByPidFile(file.c_str(), 0), -1);
    EXPECT_EQ(KOVACErrGet(), 0x8100);
}

// KOVACProcIsAlive must answer 0 for 0 and -1, which kill() would treat as a process group and as
// every process, and 0 for a child that has already been reaped.
TEST(ProcIsAlive, OnlyRealProcessesAreAlive) {
    EXPECT_EQ(KOVACProcIsAlive(getpid()), 1);
    EXPECT_EQ(KOVACProcIsAlive(1), 1);
    EXPECT_EQ(KOVACProcIsAlive(0), 0);   // our process group
    EXPECT_EQ(KOVACProcIsAlive(-1), 0);  // every process
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(KOVACProcIsAlive(gone), 0);
}

TEST(ProcRead, BadArgumentsKeepErrno) {
    char buf[4];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The stream owns fds[0], so the fclose at the end closes that descriptor.
    FILE *stream = fdopen(fds[0], "r");
    struct Case {
        const char *name;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"read fd -1", [&] { return KOVACProcRead(-1, buf, 1) == -1; }},
        {"read NULL", [&] { return KOVACProcRead(fds[0], nullptr, 1) == -1; }},
        {"read 0 bytes", [&] { return KOVACProcRead(fds[0], buf, 0) == -1; }},
        {"write fd -1", [&] { return KOVACProcWrite(-1, "x", 1) == -1; }},
        {"write NULL", [&] { return KOVACProcWrite(fds[1], nullptr, 1) == -1; }},
        {"write 0 bytes", [&] { return KOVACProcWrite(fds[1], "x", 0) == -1; }},
        {"fgets NULL buffer", [&] { return KOVACProcFgets(nullptr, 4, stream) == nullptr; }},
        {"fgets NULL stream", [&] { return KOVACProcFgets(buf, 4, nullptr) == nullptr; }},
        {"fgets size 0", [&] { return KOVACProcFgets(buf, 0, stream) == nullptr; }},
        {"fgets size -1", [&] { return KOVACProcFgets(buf, -1, stream) == nullptr; }},
    };
    for (const Case &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        // The sentinel value 1234 shows that argument errors leave errno exactly as the caller set
        // it.
        errno = 1234;
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(errno, 1234) << c.name;
        EXPECT_EQ(KOVACErrGet(), 0x0D00) << c.name;
    }
    // A failing call reports through its result; errno is the caller's again.
    const int closed = dup(fds[1]);
    close(closed);
    errno = 4321;
    EXPECT_EQ(KOVACProcRead(closed, buf, 1), -1);
    EXPECT_EQ(errno, 4321);
    std::fclose(stream);
    close(fds[1]);
}

// The handler writes into the pipe from inside the signal; write is async-signal-safe.
int gFeedFd = -1;
void FeedOnAlarm(int) {
    (void)!write(gFeedFd, "line\n", 5);
}

// The first read blocks on an empty pipe, and the 50 ms one-shot alarm interrupts it. The handler
// supplies "line\n", so the retried read returns 5, while errno stays at the caller's 77.
TEST(ProcRead, InterruptedCallsAreRetried) {
    EXPECT_CHILD_OK(RunInChild([] {
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        gFeedFd = fds[1];
        // The first attempt is interrupted by a signal whose handler supplies the data.
        struct sigaction act {};
        act.sa_handler = FeedOnAlarm;
        sigaction(SIGALRM, &act, nullptr);
        itimerval once{};
        once.it_value.tv_usec = 50000;
        setitimer(ITIMER_REAL, &once, nullptr);
        char buf[16] = {};
        errno = 77;
        CHILD_CHECK(KOVACProcRead(fds[0], buf, sizeof buf) == 5);
        CHILD_CHECK(errno == 77);
        FILE *stream = fdopen(fds[0], "r");
        setitimer(ITIMER_REAL, &once, nullptr);
        CHILD_CHECK(KOVACProcFgets(buf, sizeof buf, stream) == buf);
        CHILD_CHECK(std::string(buf) == "line\n");
        CHILD_CHECK(!ferror(stream));
        // Interrupted every time: three attempts, then the failure.
        StartTicking(20);
        errno = 78;
        CHILD_CHECK(KOVACProcRead(fds[0], buf, sizeof buf) == -1);
        CHILD_CHECK(errno == 78);
        CHILD_CHECK(gTicks >= 3);
        gTicks = 0;
        CHILD_CHECK(KOVACProcFgets(buf, sizeof buf, stream) == nullptr);
        CHILD_CHECK(gTicks >= 3);
        // A full pipe: the write blocks and is interrupted the same way.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        static char fill[65536];
        while (write(fds[1], fill, sizeof fill) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        gTicks = 0;
        CHILD_CHECK(KOVACProcWrite(fds[1], fill, sizeof fill) == -1);
        CHILD_CHECK(gTicks >= 3);
    }));
}

}  // namespace
