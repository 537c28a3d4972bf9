// The priority boost of storage web-API workers: the calling process's niceness, I/O
// priority and OOM protection as the kernel reports them after HASetPriority and
// HAGetPriority.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"

namespace {

using ha::test::Message;
using ha::test::SetSentinel;
using ha::test::SlotCode;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr int U = HA_PRIORITY_UNSET;
constexpr int kIoprioWhoProcess = 1;

int IoprioOf(pid_t pid) {
    return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, pid));
}

std::string ProcValue(pid_t pid, const char *name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::string value;
    in >> value;
    return value;
}

// "nice=N io=0xNNNN score=N" of a process as the kernel reports them.
std::string Priorities(pid_t pid) {
    char sz[96];
    std::snprintf(sz, sizeof sz, "nice=%d io=0x%04x score=%s",
                  ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)),
                  static_cast<unsigned>(IoprioOf(pid)), ProcValue(pid, "oom_score_adj").c_str());
    return sz;
}

// The values every case starts from: none of them is what a case sets.
bool SetStartingValues() {
    std::ofstream score("/proc/self/oom_score_adj");
    score << 100 << std::endl;
    return ::setpriority(PRIO_PROCESS, 0, 3) == 0 &&
           ::syscall(SYS_ioprio_set, kIoprioWhoProcess, ::getpid(), 0x4005) == 0 &&
           static_cast<bool>(score);
}

// Whether the kernel lets this process lower its OOM score below the one it started with
// (CAP_SYS_RESOURCE; some build machines withhold it even from root).
bool CanLowerOomScore() {
    static const bool can = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::ofstream score("/proc/self/oom_score_adj");
            score << -1 << std::endl;
            ::_exit(score ? 0 : 1);
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return can;
}


// Runs body in a forked child of the scenario, so each case starts from the same values.
int InChild(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(SetStartingValues() ? body() : 99);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SetCase {
    const char *name;
    int nice, ioprio, oomScoreAdj, oomAdj;
    const char *expected;  // Priorities() and the error slot afterwards
};

TEST(HASetPriority, PutsTheValuesInPlace) {
    VEXO_REQUIRE_SANDBOX();
    static const SetCase cases[] = {
        {"raised", -15, 8192, 0, U, "nice=-15 io=0x2000 score=0 0x4200"},
        {"class none with level 4 becomes best-effort", 0, 4, 0, U,
         "nice=0 io=0x4004 score=0 0x4200"},
        {"class none with level 0", 0, 0, 0, U, "nice=0 io=0x4000 score=0 0x4200"},
        {"idle class kept", 0, 0x6000, 0, U, "nice=0 io=0x6000 score=0 0x4200"},
        {"values never read are left alone", U, -1, U, U, "nice=3 io=0x4005 score=100 0x0B00"},
        // The kernel refuses the value when the text reaches it, at the close.
        {"a score the kernel refuses", U, -1, 5000, U, "nice=3 io=0x4005 score=100 0x0B00"},
        // The older value, on the kernel's scale of 17 for 1000.
        {"only the older OOM value", U, -1, U, 5, "nice=3 io=0x4005 score=294 0x0D00"},
    };
    const Result r = Sandbox(Fixture{}).Run([] {
        for (const SetCase &c : cases) {
            InChild([&c] {
                SetSentinel();
                HASetPriority(c.nice, c.ioprio, c.oomScoreAdj, c.oomAdj);
                const std::string code = SlotCode();
                Sandbox::Note(c.name, Priorities(::getpid()) + " " + code);
                return 0;
            });
        }
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const SetCase &c : cases) {
        EXPECT_EQ(r.notes.at(c.name), c.expected) << c.name;
    }
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

TEST(HASetPriority, LowersTheOomScoreOfAWorker) {
    VEXO_REQUIRE_SANDBOX();
    if (!CanLowerOomScore()) {
        GTEST_SKIP() << "the kernel does not let this root lower an OOM score "
                        "(no CAP_SYS_RESOURCE)";
    }
    const Result r = Sandbox(Fixture{}).Run([] {
        return InChild([] {
            SetSentinel();
            HASetPriority(HA_BOOST_NICE, HA_BOOST_IOPRIO, HA_BOOST_OOM_SCORE_ADJ, HA_BOOST_OOM_ADJ);
            const std::string code = SlotCode();
            Sandbox::Note("boost", Priorities(::getpid()) + " " + code);
            return 0;
        });
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("boost"), "nice=-15 io=0x2000 score=-900 0x4200");
}

TEST(HAGetPriority, ReadsTheCurrentValues) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        InChild([] {
            int nice = 7, ioprio = 7, score = 7, adj = 77;
            SetSentinel();
            const int rc = HAGetPriority(&nice, &ioprio, &score, &adj);
            char sz[96];
            std::snprintf(sz, sizeof sz, "%d nice=%d io=0x%04x score=%d adj=%d ", rc, nice,
                          static_cast<unsigned>(ioprio), score, adj);
            Sandbox::Note("read", sz + SlotCode());
            return 0;
        });
        int value = 0;
        SetSentinel();
        const int rc = HAGetPriority(&value, &value, nullptr, &value);
        Sandbox::Note("null", std::to_string(rc) + " " + SlotCode());
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The older OOM value is read only when the score cannot be.
    EXPECT_EQ(r.notes.at("read"), "1 nice=3 io=0x4005 score=100 adj=77 0x4200");
    EXPECT_EQ(r.notes.at("null"), "0 0x0D00");
}

TEST(HAGetPriority, ValuesThatCannotBeReadStayUnset) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        return InChild([] {
            const int rc = vexo::test::RunWithFailingSyscalls(
                {{SYS_getpriority}, {SYS_ioprio_get}}, EPERM, [] {
                    int nice = 7, ioprio = 7, score = 7, adj = 77;
                    const int got = HAGetPriority(&nice, &ioprio, &score, &adj);
                    Sandbox::Note("read", std::to_string(got) + " " +
                                              std::to_string(nice == U) + " " +
                                              std::to_string(ioprio) + " " +
                                              std::to_string(score));
                    return 0;
                });
            return rc;
        });
    });
    if (r.exit_code() == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "seccomp filters cannot be installed here (qemu-user)";
    }
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Unset values are then neither raised nor restored (see the unset case above).
    EXPECT_EQ(r.notes.at("read"), "1 1 -1 100");
}

// Starts the worker under argv0 (through the emulator when it is of the target's
// architecture); its standard input and output are pipes of the caller.
pid_t StartWorker(const char *szArgv0, int *pToWorker, int *pFromWorker) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (!SetStartingValues()) ::_exit(99);
        char *const argv[] = {const_cast<char *>(szArgv0), nullptr};
        ::execv(HA_PRIORITY_WORKER, argv);
        const int err = errno;
        std::vector<std::string> words;
        std::istringstream emulator(VEXO_EMULATOR);
        for (std::string w; emulator >> w;) words.push_back(w);
        if (err == ENOEXEC && !words.empty()) {
            for (const char *a : {"-0", szArgv0, HA_PRIORITY_WORKER}) words.emplace_back(a);
            std::vector<char *> eargs;
            for (std::string &w : words) eargs.push_back(w.data());
            eargs.push_back(nullptr);
            ::execvp(eargs[0], eargs.data());
        }
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    *pToWorker = in[1];
    *pFromWorker = out[0];
    return pid;
}

struct WorkerCase {
    const char *name;
    const char *argv0;
    bool running;
    bool boosted;
};

TEST(PriorityBoost, RaisesAStorageWorkerForTheCallOnly) {
    VEXO_REQUIRE_SANDBOX();
    const WorkerCase cases[] = {
        {"core storage worker, further text after the prefix",
         "vexoscgi_VEXO.Core.Storage.Volume.list", true, true},
        {"storage CGI worker", "vexoscgi_VEXO.Storage.CGI.Pool", true, true},
        {"another web-API worker", "vexoscgi_VEXO.Core.Share", true, false},
        {"a prefix cut short", "vexoscgi_VEXO.Core.Storage", true, false},
        {"storage worker when the cluster does not run", "vexoscgi_VEXO.Core.Storage.Volume",
         false, false},
    };
    // Without CAP_SYS_RESOURCE the kernel refuses the lower score; it stays as it was.
    const std::string raisedScore = CanLowerOomScore() ? "-900" : "100";
    for (const WorkerCase &c : cases) {
        Fixture fx;
        fx.File(SZF_HA_DEFAULT_INFO, "support_ha=no\n");
        fx.File(SZF_HA_CONF, "host0=\"host0\"\n");
        if (c.running) fx.File(SZF_HA_RUNNING, "");
        fx.Dir("/var/lib/ha");
        // The host-name file is a FIFO: the worker's read of it waits, inside the bracket,
        // for the test.
        fx.prepare = [] {
            if (::mkfifo(SZF_HA_HOSTNAME_ORIGINAL, 0644) != 0) throw std::runtime_error("mkfifo");
        };
        fx.timeout_seconds = 60;
        const Result r = Sandbox(fx).Run([&c] {
            int toWorker = -1, fromWorker = -1;
            const pid_t pid = StartWorker(c.argv0, &toWorker, &fromWorker);
            char ready = 0;
            if (pid < 0 || ::read(fromWorker, &ready, 1) != 1) return 10;
            Sandbox::Note("before", Priorities(pid));
            if (::write(toWorker, "g", 1) != 1) return 11;
            const int fifo = ::open(SZF_HA_HOSTNAME_ORIGINAL, O_WRONLY | O_CLOEXEC);
            if (fifo < 0) return 12;
            Sandbox::Note("during", Priorities(pid));
            const char kName[] = "host0\n";
            if (::write(fifo, kName, sizeof kName - 1) != sizeof kName - 1) return 13;
            ::close(fifo);
            char line[16] = {};
            if (::read(fromWorker, line, sizeof line - 1) <= 0) return 14;
            Sandbox::Note("direction", line);
            Sandbox::Note("after", Priorities(pid));
            if (::write(toWorker, "e", 1) != 1) return 15;
            int status = 0;
            return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                          : 16;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        const std::string start = "nice=3 io=0x4005 score=100";
        EXPECT_EQ(r.notes.at("before"), start) << c.name;
        EXPECT_EQ(r.notes.at("during"),
                  c.boosted ? "nice=-15 io=0x2000 score=" + raisedScore : start)
            << c.name;
        EXPECT_EQ(r.notes.at("after"), start) << c.name;
        // This machine's name from its host-name file, line end and all, is host0's.
        EXPECT_EQ(r.notes.at("direction"), "0\n") << c.name;
    }
}

}  // namespace
