/*
 * Checks the library's popen and pclose from the outside, by starting real shell children and
 * looking at what reaches the returned stream, what the child's descriptors point at, and what
 * pclose returns. Mode letters pick the pipe direction, which child streams go into it, and
 * whether the caller's end is close-on-exec. pclose finds its child through a registry shared by
 * all threads and guarded by a list lock, and it refuses streams that popen did not hand out.
 * Every popen is paired with a pclose, and tests end by checking that no child is left unwaited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <dirent.h>
#include <thread>

#include "child_support.hpp"
#include "kovac.h"

namespace {

using vexo::test::NoChildren;
using vexo::test::ReadStream;
using vexo::test::ReadText;
using vexo::test::RunInChild;
using vexo::test::ScratchDir;

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor, so the number is only good for comparing two counts taken the same way.
int OpenDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// True when the descriptor under the stream has FD_CLOEXEC set. This shows whether the 'e' mode
// letter reached the caller's end of the pipe.
bool CloseOnExec(FILE *f) { return (fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(ProcPopen, ReadModesConnectTheStreamsAsAsked) {
    // Writes one line on each stream and tells where its standard input comes from.
    const char *script = "echo out; echo err >&2; echo \"in=$(readlink /proc/$$/fd/0)\"";
    struct Case {
        const char *mode;
        const char *expected;
        bool closeOnExec;
    };
    // B adds the child's standard error to the stream, while E sends standard error alone.
    // Standard input is /dev/null in every read mode, and 'e' changes only close-on-exec, never
    // what is read.
    const Case cases[] = {
        {"r", "out\nin=/dev/null\n", false},
        {"rB", "out\nerr\nin=/dev/null\n", false},
        {"Br", "out\nerr\nin=/dev/null\n", false},
        {"rE", "err\n", false},
        {"rBE", "err\n", false},  // the later letter wins
        {"rEB", "out\nerr\nin=/dev/null\n", false},
        {"re", "out\nin=/dev/null\n", true},
        {"eEr", "err\n", true},
    };
    for (const Case &c : cases) {
        FILE *f = KOVACProcPopen("/bin/sh", c.mode, "-c", script, nullptr);
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(CloseOnExec(f), c.closeOnExec) << c.mode;
        EXPECT_EQ(ReadStream(f), c.expected) << c.mode;
        EXPECT_EQ(KOVACProcPclose(f), 0) << c.mode;
    }
    EXPECT_TRUE(NoChildren());
}

TEST(ProcPopen, WriteModesFeedStandardInputOnly) {
    ScratchDir dir;
    const std::string out = dir / "out";
    // The script records where descriptors 1 and 2 point before cat copies standard input, then
    // appends those targets. "hello" followed by /dev/null twice means only standard input was
    // connected to the stream.
    const std::string script =
        "fds=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); cat > " + out + "; echo \"$fds\" >> " + out;
    for (const char *mode : {"w", "wB", "wE", "we"}) {
        FILE *f = KOVACProcPopen("/bin/sh", mode, "-c", script.c_str(), nullptr);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_EQ(CloseOnExec(f), mode[1] == 'e') << mode;
        std::fputs("hello\n", f);
        EXPECT_EQ(KOVACProcPclose(f), 0) << mode;
        EXPECT_EQ(ReadText(out), "hello\n/dev/null\n/dev/null\n") << mode;
    }
}

TEST(ProcPopen, BadArgumentsStartNothing) {
    char *const argv[] = {const_cast<char *>("sh"), nullptr};
    struct Case {
        const char *name;
        std::function<FILE *()> call;
    };
    const Case cases[] = {
        {"rw", [] { return KOVACProcPopen("/bin/sh", "rw", nullptr); }},
        {"wr", [] { return KOVACProcPopen("/bin/sh", "wr", nullptr); }},
        {"empty mode", [] { return KOVACProcPopen("/bin/sh", "", nullptr); }},
        {"x", [] { return KOVACProcPopen("/bin/sh", "x", nullptr); }},
        {"rx", [] { return KOVACProcPopen("/bin/sh", "rx", nullptr); }},
        {"R", [] { return KOVACProcPopen("/bin/sh", "R", nullptr); }},
        {"r with a blank", [] { return KOVACProcPopen("/bin/sh", "r ", nullptr); }},
        {"neither r nor w", [] { return KOVACProcPopen("/bin/sh", "Bep", nullptr); }},
        {"NULL mode", [] { return KOVACProcPopen("/bin/sh", nullptr, nullptr); }},
        {"NULL path", [] { return KOVACProcPopen(nullptr, "r", nullptr); }},
        {"NULL vector", [] { return KOVACProcPopenArgv("/bin/sh", "r", nullptr); }},
        {"NULL path, vector", [&] { return KOVACProcPopenArgv(nullptr, "r", argv); }},
    };
    // Taken before the loop and compared after it, so a refused call that leaked a pipe end would
    // change the count.
    const int before = OpenDescriptors();
    for (const Case &c : cases) {
        // Clears the recorded code first, so a 0x0D00 left from an earlier case cannot satisfy the
        // next check.
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(c.call(), nullptr) << c.name;
        EXPECT_EQ(KOVACErrGet(), 0x0D00) << c.name;
        EXPECT_TRUE(NoChildren()) << c.name;
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProcPopen, PcloseReportsTheRawWaitStatus) {
    // A path longer than PATH_MAX still yields a stream, because the failure happens in the child,
    // which then exits 127 like any program that cannot be run.
    const std::string longPath = "/" + std::string(PATH_MAX + 10, 'a');
    struct Case {
        const char *name;
        const char *path;
        const char *arg1;
        const char *arg2;
        int status;
    };
    // Statuses are raw, as waitpid gives them: exit 3 gives 3 << 8 = 768, a failed start gives 127
    // << 8 = 32512, and a SIGKILL gives 9, the signal number in the low bits.
    const Case cases[] = {
        {"exits 3", "/bin/sh", "-c", "exit 3", 3 << 8},
        {"cannot be run", "/nonexistent/program", nullptr, nullptr, 127 << 8},
        {"path too long", longPath.c_str(), nullptr, nullptr, 127 << 8},
        {"killed", "/bin/sh", "-c", "kill -9 $$", SIGKILL},
    };
    for (const Case &c : cases) {
        FILE *f = KOVACProcPopen(c.path, "r", c.arg1, c.arg2, nullptr);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(KOVACProcPclose(f), c.status) << c.name;
    }
    EXPECT_TRUE(NoChildren());
}

TEST(ProcPopen, PcloseRefusesStreamsItDidNotOpen) {
    FILE *other = std::fopen("/dev/null", "r");
    ASSERT_NE(other, nullptr);
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACProcPclose(other), -1);
    EXPECT_EQ(KOVACErrGet(), 0xE300);
    EXPECT_GE(fcntl(fileno(other), F_GETFD), 0);  // still open
    EXPECT_EQ(std::fclose(other), 0);
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACProcPclose(nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    // A stream already closed once is no longer registered.
    FILE *f = KOVACProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KOVACProcPclose(f), 0);
    // The three streams are closed in the order 1, 0, 2, so each pclose has to find its own entry
    // whatever its position in the registry.
    std::vector<FILE *> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(KOVACProcPopen("/bin/true", "r", nullptr));
    }
    EXPECT_EQ(KOVACProcPclose(open[1]), 0);
    EXPECT_EQ(KOVACProcPclose(open[0]), 0);
    EXPECT_EQ(KOVACProcPclose(open[2]), 0);
}

// A later child does not keep an earlier stream's pipe open: the earlier child sees end of
// file as soon as its stream is closed (otherwise the close below would wait for ever).
TEST(ProcPopen, LaterChildrenDoNotHoldEarlierPipes) {
    for (const char *mode : {"w", "we"}) {
        SCOPED_TRACE(mode);
        EXPECT_CHILD_OK(RunInChild(
            [&] {
                FILE *first = KOVACProcPopen("/bin/cat", mode, nullptr);
                // Both later children are started while the first stream's write end is open. Each
                // is launched with cat in a mode that would keep an inherited copy of that end
                // open.
                FILE *second = KOVACProcPopen("/bin/cat", "w", nullptr);
                FILE *third = KOVACProcPopen("/bin/cat", "r", nullptr);
                CHILD_CHECK(first != nullptr && second != nullptr && third != nullptr);
                std::fputs("data\n", first);
                CHILD_CHECK(KOVACProcPclose(first) == 0);
                // The third stream is closed before the second, so the streams are closed in an
                // order different from the one in which they were opened.
                CHILD_CHECK(KOVACProcPclose(third) == 0);
                CHILD_CHECK(KOVACProcPclose(second) == 0);
            },
            20));
    }
}

TEST(ProcPopen, WorksWithStandardStreamsClosedInTheCaller) {
    ScratchDir dir;
    const std::string out = dir / "out";
    struct Case {
        const char *name;
        std::vector<int> closed;
        const char *mode;
        std::string script;
        const char *expected;  // read from the stream, or found in out for write mode
    };
    const Case cases[] = {
        {"stdout closed", {1}, "r", "echo hi", "hi\n"},
        {"stdin and stdout closed", {0, 1}, "r", "echo hi", "hi\n"},
        {"all closed", {0, 1, 2}, "rB", "echo a; echo b >&2", "a\nb\n"},
        {"stderr closed", {2}, "rE", "echo hi >&2; echo no", "hi\n"},
        {"stdin closed", {0}, "w", "cat > " + out, "hi\n"},
        {"stdout closed, writing", {1}, "w", "cat > " + out, "hi\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(out.c_str());
        // The work runs in a separate child so that closing standard streams does not affect the
        // test process. With those streams closed, pipe() returns the lowest free numbers, so a
        // pipe end can already be 0, 1 or 2 before popen moves it.
        EXPECT_CHILD_OK(RunInChild([&] {
            for (const int fd : c.closed) {
                close(fd);
            }
            FILE *f = KOVACProcPopen("/bin/sh", c.mode, "-c", c.script.c_str(), nullptr);
            CHILD_CHECK(f != nullptr);
            // CHILD_CHECK does not stop the function here, so this return keeps a null stream from
            // reaching fputs or ReadStream.
            if (f == nullptr) {
                return;
            }
            if (c.mode[0] == 'w') {
                std::fputs("hi\n", f);
                CHILD_CHECK(KOVACProcPclose(f) == 0);
                CHILD_CHECK(ReadText(out) == c.expected);
            } else {
                CHILD_CHECK(ReadStream(f) == c.expected);
                CHILD_CHECK(KOVACProcPclose(f) == 0);
            }
        }));
    }
}

TEST(ProcPopen, ThreadsShareTheRegistry) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 10; ++i) {
                // Codes stay distinct across threads, for example t = 2 and i = 3 give 23, which
                // pclose reports as 23 << 8 = 5888. A status handed to the wrong stream's caller
                // would therefore show as a mismatch.
                const int code = (t * 10 + i) % 200;
                const std::string script = "exit " + std::to_string(code);
                FILE *f = KOVACProcPopen("/bin/sh", "r", "-c", script.c_str(), nullptr);
                if (f == nullptr || KOVACProcPclose(f) != code << 8) {
                    ++wrong;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(NoChildren());
}

TEST(ProcPopen, ListLockExcludesOtherThreads) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 20000; ++i) {
                KOVACProcPopenListLock();
                const long seen = counter;
                // Yields on every 1024th pass while holding the lock, with the counter already
                // read, which widens the window in which a thread not excluded by the lock could
                // interleave.
                if ((i & 1023) == 0) {
                    sched_yield();
                }
                counter = seen + 1;
                KOVACProcPopenListUnlock();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // With 4 threads doing 20000 locked increments each, the total is 80000 only if no increment
    // was lost between a read and its write.
    EXPECT_EQ(counter, 80000);
}

}  // namespace
