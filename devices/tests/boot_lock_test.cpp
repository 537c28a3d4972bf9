// The boot-device lock and the boot partition mounts, inside the appliance sandbox: real
// ext2 and vfat images on loop devices named /dev/vexoboot2 and /dev/vexoboot1, the real
// System V semaphore in the sandbox's own IPC namespace, and on USB boot the kernel's
// install-flag count served by the flash simulator.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "flashsim.hpp"
#include "vexo_owners.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexo_seccomp.hpp"
#include "vexo_dir_plants.hpp"
#include "vexo_other_user.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// ---- Boot devices ------------------------------------------------------------------------------

// A fixture whose /dev/vexoboot2 (and /dev/vexoboot1 when efi is set) are loop devices over
// fresh images of the given kinds (ext2, vfat, or none: no filesystem at all). Keep it until
// the sandbox has run.
class BootDevices {
public:
    explicit BootDevices(const std::string &boot, bool usb = false, const std::string &efi = "") {
        skip_ = vexo::test::ApplianceDevices::BlockUnavailable();
        if (!skip_.empty()) {
            return;
        }
        fx.Kernel("vexo_dyn_module", usb ? "1\n" : "0\n");
        if (dev_.Block(fx, {.node = SZ_BOOT_PARTITION_DEV, .fstype = boot}, &error_) &&
            !efi.empty()) {
            dev_.Block(fx, {.node = SZ_BOOT_EFI_DEV, .fstype = efi}, &error_);
        }
    }
    const std::string &skip() const { return skip_; }
    const std::string &error() const { return error_; }
    Fixture fx;

private:
    vexo::test::ApplianceDevices dev_;
    std::string skip_, error_;
};

#define REQUIRE_BOOT_DEVICES(boot)                                                \
    do {                                                                          \
        if (!(boot).skip().empty()) GTEST_SKIP() << "loop devices: " << (boot).skip(); \
        ASSERT_TRUE((boot).error().empty()) << (boot).error();                    \
    } while (0)

// ---- Inside a scenario -----------------------------------------------------------------------

int SemId() { return semget(VEXO_BOOT_SEM_KEY, 1, 0); }
int SemValue() { return semctl(SemId(), 0, GETVAL); }
int SemWaiters() { return semctl(SemId(), 0, GETNCNT); }

// The mount table line of dir ("device dir type"), empty when nothing is mounted there.
std::string MountOf(const std::string &dir) {
    FILE *f = fopen("/proc/mounts", "re");
    std::string found;
    char dev[256], on[256], type[64];
    while (f != nullptr && fscanf(f, "%255s %255s %63s %*[^\n]", dev, on, type) == 3) {
        if (dir == on) {
            found = std::string(dev) + " " + on + " " + type;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return found;
}

// A pause that the sandbox's instant sleeps leave as it is (poll is no sleep call to them).
void Sleep(int ms) { poll(nullptr, 0, ms); }

// Waits up to five seconds for pred.
template <typename Pred>
bool Await(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

// A byte from fd within ms, or -1.
int ReadByte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1) {
        return c;
    }
    return -1;
}

std::string Num(long v) { return std::to_string(v); }

// The parts joined by blanks. A braced list evaluates its elements in order, so the calls
// in it run one after the other as written.
std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string &p : parts) {
        out += (out.empty() ? "" : " ") + p;
    }
    return out;
}

// ---- The lock ----------------------------------------------------------------------------------

TEST(BootLock, FirstUseCreatesTheSetAtOne) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_dyn_module", "0\n");
    const Result r = Sandbox(fx).Run([] {
        if (SemId() != -1 || errno != ENOENT) {
            return 1;  // the sandbox's IPC namespace starts empty
        }
        int first = -1, second = -1;
        Sandbox::Note("get", Join({Num(VEXOBootSemGet(&first)), Num(VEXOBootSemGet(&second))}));
        Sandbox::Note("same", first == second && first == SemId() ? "yes" : "no");
        Sandbox::Note("value", Num(SemValue()));
        Sandbox::Note("null", Num(VEXOBootSemGet(nullptr)));
        semid_ds ds{};
        semctl(SemId(), 0, IPC_STAT, &ds);
        Sandbox::Note("mode", Num(ds.sem_perm.mode & 0777));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("get"), "1 1");
    EXPECT_EQ(r.notes.at("same"), "yes");
    EXPECT_EQ(r.notes.at("value"), "1");
    EXPECT_EQ(r.notes.at("null"), "0");
    EXPECT_EQ(r.notes.at("mode"), Num(0600));
}

TEST(BootLock, AHolderThatDiesGivesTheLockBack) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_dyn_module", "0\n");
    const Result r = Sandbox(fx).Run([] {
        const pid_t holder = fork();
        if (holder == 0) {
            _exit(VEXOBootLockWait() == 1 && SemValue() == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(holder, &status, 0);
        Sandbox::Note("holder", Num(status));
        Sandbox::Note("after", Num(SemValue()));
        Sandbox::Note("wait", Num(VEXOBootLockWait()));
        Sandbox::Note("release", Join({Num(VEXOBootLockRelease()), Num(SemValue())}));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("holder"), "0");
    EXPECT_EQ(r.notes.at("after"), "1");
    EXPECT_EQ(r.notes.at("wait"), "1");
    EXPECT_EQ(r.notes.at("release"), "1 1");
}

// semctl(..., SETVAL, ...) fails with EPERM (the command's low byte: flags may go with it).
const vexo::test::FailRule kSetval{.nr = __NR_semctl, .arg = 2, .mask = SETVAL, .equal = true,
                                   .bits = 0xFF};

TEST(BootLock, ASetThatCannotBeSetToOneIsRemoved) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_dyn_module", "0\n");
    const Result r = Sandbox(fx).Run([] {
        const int creator = vexo::test::RunWithFailingSyscalls({kSetval}, EPERM, [] {
            int id = -1;
            return VEXOBootSemGet(&id) == 0 ? 0 : 1;
        });
        if (creator == vexo::test::kFilterUnavailable) {
            // qemu-arm refuses seccomp: its filter would see the host's calls.
            Sandbox::Note("creator", "no seccomp filter here");
            return 0;
        }
        Sandbox::Note("creator", Num(creator));
        // No set at 0 is left behind to block every later wait.
        Sandbox::Note("left", SemId() == -1 && errno == ENOENT ? "none" : "a set");
        Sandbox::Note("next", Join({Num(VEXOBootLockWait()), Num(SemValue())}));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    if (r.notes.at("creator") == "no seccomp filter here") {
        GTEST_SKIP() << r.notes.at("creator");
    }
    ASSERT_EQ(r.notes.at("creator"), "0");
    EXPECT_EQ(r.notes.at("left"), "none");
    EXPECT_EQ(r.notes.at("next"), "1 0");
}

constexpr uid_t kOther = 65534;

std::string Oct(unsigned v) {
    char text[16];
    snprintf(text, sizeof text, "%04o", v);
    return text;
}

// The set at the key as "uid U creator C mode M value V".
std::string SetText() {
    semid_ds ds{};
    if (semctl(SemId(), 0, IPC_STAT, &ds) != 0) {
        return "none";
    }
    return Join({"uid", Num(ds.sem_perm.uid), "creator", Num(ds.sem_perm.cuid), "mode",
                 Oct(ds.sem_perm.mode & 0777), "value", Num(SemValue())});
}

bool MakeSetAs(uid_t uid, int mode, int value) {
    return vexo::test::MakeSemSetAs(VEXO_BOOT_SEM_KEY, uid, mode, value);
}

// Another user's operation on the set, without waiting: "done" or the errno's name.
std::string TheirOp(short delta) {
    const int rc = vexo::test::ExitCodeInChild([delta] {
        if (!vexo::test::BecomeUser(kOther)) return 100;
        sembuf op{0, delta, IPC_NOWAIT};
        return semop(SemId(), &op, 1) == 0 ? 0 : errno;
    });
    return rc == 0 ? "done" : rc == EACCES ? "EACCES" : rc == EAGAIN ? "EAGAIN" : Num(rc);
}

// Only the set root makes (closed to others from its making, at 1) is the machine's lock.
// Another user's set at the key, root's set that others may change (an older tool made it
// 0666), one narrowed since (0644, as an earlier version left it) and one above 1 are removed
// and made again as root's at 1: the wait has the lock at once, and another user can neither
// take it nor give back root's hold.
TEST(BootLock, OnlyRootsOwnSetIsTheMachinesLock) {
    VEXO_REQUIRE_SANDBOX();
    const struct Case {
        const char *what;
        uid_t maker;
        int mode;
        int value;
        const char *line;  // logged, or "" for no line at all
    } cases[] = {
        {"another user's set made first, at 0", kOther, 0600, 0,
         "is not root's (owner uid 65534, made by uid 65534, mode 0600): removed and made again"},
        {"another user's set that anyone may change, at 1", kOther, 0666, 1,
         "is not root's (owner uid 65534, made by uid 65534, mode 0666): removed and made again"},
        {"root's set that others may change, from an older tool", 0, 0666, 1,
         "could have been changed by others (mode 0666, value 1, last changed by process "},
        {"root's set an earlier version narrowed, left at 0 by another user's take", 0, 0644, 0,
         "could have been changed by others (mode 0644, value 0, last changed by process "},
        {"root's set above 1", 0, 0600, 2, "stands at 2, more than root gives back: removed and "
                                           "made again"},
        {"root's own set", 0, 0600, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.Kernel("vexo_dyn_module", "0\n");
        fx.timeout_seconds = 60;  // a wait on another user's set at 0 would not end
        const Result r = Sandbox(fx).Run([&c] {
            if (!MakeSetAs(c.maker, c.mode, c.value)) {
                return 1;
            }
            const int before = SemId();
            Sandbox::Note("wait", Num(VEXOBootLockWait()));
            Sandbox::Note("set", SetText());
            Sandbox::Note("same", SemId() == before ? "kept" : "made again");
            Sandbox::Note("theirs", Join({TheirOp(-1), TheirOp(1)}));
            Sandbox::Note("release", Join({Num(VEXOBootLockRelease()), Num(SemValue())}));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("wait"), "1");
        EXPECT_EQ(r.notes.at("set"), "uid 0 creator 0 mode 0600 value 0");
        EXPECT_EQ(r.notes.at("theirs"), "EACCES EACCES");
        EXPECT_EQ(r.notes.at("release"), "1 1");
        EXPECT_EQ(r.notes.at("same"), c.line[0] != '\0' ? "made again" : "kept");
        if (c.line[0] != '\0') {
            EXPECT_TRUE(r.Logged(c.line)) << r.Describe();
        } else {
            EXPECT_TRUE(r.log.empty()) << r.Describe();
        }
    }
}

// A signal during the wait: one the waiter handles (SIGUSR1, without SA_RESTART) does not
// end it, and the waiter has the lock once it is free; a termination signal that arrives
// while the waiter holds it blocked (the update engine does while the flash is between two
// sets) ends it, so the run can end.
TEST(BootLock, ASignalDuringTheWait) {
    VEXO_REQUIRE_SANDBOX();
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a blocked SIGTERM" : "a handled SIGUSR1");
        Fixture fx;
        fx.Kernel("vexo_dyn_module", "0\n");
        const Result r = Sandbox(fx).Run([stop] {
            if (VEXOBootLockWait() != 1) {
                return 1;
            }
            int report[2];
            if (pipe(report) != 0) {
                return 2;
            }
            const pid_t waiter = fork();
            if (waiter == 0) {
                if (stop) {
                    sigset_t held;
                    sigemptyset(&held);
                    sigaddset(&held, SIGTERM);
                    sigprocmask(SIG_BLOCK, &held, nullptr);
                } else {
                    struct sigaction sa {};
                    sa.sa_handler = [](int) {};
                    sigaction(SIGUSR1, &sa, nullptr);
                }
                const char got = static_cast<char>('0' + VEXOBootLockWait());
                _exit(write(report[1], &got, 1) == 1 && (got == '0' || VEXOBootLockRelease() == 1)
                          ? 0
                          : 1);
            }
            close(report[1]);
            Sandbox::Note("waiting", Await([] { return SemWaiters() == 1; }) ? "yes" : "no");
            for (int i = 0; i < 3; ++i) {
                kill(waiter, stop ? SIGTERM : SIGUSR1);
                Sleep(50);
            }
            Sandbox::Note("early", Num(ReadByte(report[0], stop ? 10000 : 200)));
            Sandbox::Note("value", Num(SemValue()));
            VEXOBootLockRelease();
            Sandbox::Note("got", Num(ReadByte(report[0], 5000)));
            int status = 0;
            waitpid(waiter, &status, 0);
            Sandbox::Note("status", Num(status));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("waiting"), "yes");
        EXPECT_EQ(r.notes.at("early"), stop ? Num('0') : "-1");
        EXPECT_EQ(r.notes.at("value"), "0");  // still the holder's
        EXPECT_EQ(r.notes.at("got"), stop ? "-1" : Num('1'));
        EXPECT_EQ(r.notes.at("status"), "0");
        EXPECT_EQ(r.Logged("stop requested (signal 15) while waiting for the boot-device lock"),
                  stop)
            << r.Describe();
        EXPECT_EQ(r.Logged("Wait fail"), stop) << r.Describe();
    }
}

// An older tool's take of root's: its protocol opens the set at the key for all and takes it
// with undo, without waiting here: "done" or the errno's name.
std::string OlderToolsTake() {
    const int rc = vexo::test::ExitCodeInChild([] {
        sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
        return semop(semget(VEXO_BOOT_SEM_KEY, 1, 0666), &op, 1) == 0 ? 0 : errno;
    });
    return rc == 0 ? "done" : rc == EAGAIN ? "EAGAIN" : Num(rc);
}

// The lock's races with another user, at a key they keep making their set at or in root's
// open set (an older tool made it 0666). In every round, root's first process (A) has the
// lock within the bound (the sandbox lets the waits pass at once, so it is the number of
// attempts that ends, never the time); while A holds it, a second process of root's (B), an
// older tool's take and another user's take are all refused; once A gives it back, B has it,
// in root's own set made again.
TEST(BootLock, TheLockRaces) {
    VEXO_REQUIRE_SANDBOX();
    enum Before { kCreatingLoop, kTakeWithoutUndo, kTheirHold, kSurplusGive };
    const struct Case {
        const char *what;
        Before before;
        int rounds;
        const char *line;  // logged, with "P" for the process that made the set's last change
    } cases[] = {
        {"four processes of theirs making the set at the key as fast as they can", kCreatingLoop,
         10, "is not root's (owner uid 65534, made by uid 65534, mode 0666): removed and made again"},
        {"their take without undo in root's open set, by a process now gone", kTakeWithoutUndo, 1,
         "could have been changed by others (mode 0666, value 0, last changed by process P, no "
         "longer running): removed and made again"},
        {"their take in root's open set, held by a process of theirs", kTheirHold, 1,
         "could have been changed by others (mode 0666, value 0, last changed by process P (uid "
         "65534, "},
        {"their give-back in root's open set that nothing took", kSurplusGive, 1,
         "could have been changed by others (mode 0666, value 2, last changed by process P, no "
         "longer running): removed and made again"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.Kernel("vexo_dyn_module", "0\n");
        fx.instant_sleep = true;
        const Result r = Sandbox(fx).Run([&c] {
            using vexo::test::OtherUserProcess;
            std::vector<std::unique_ptr<OtherUserProcess>> theirs;
            auto their = [&theirs](const std::function<int(int)> &body) {
                theirs.push_back(std::make_unique<OtherUserProcess>(kOther, body));
                return theirs.back()->Report(10000);
            };
            pid_t last = 0;
            if (c.before == kCreatingLoop) {
                for (int i = 0; i < 4; ++i) {
                    if (their([](int report) {
                            if (write(report, "s", 1) != 1) return 1;
                            for (;;) semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
                        }) != 's') {
                        return 1;
                    }
                }
            } else if (!MakeSetAs(0, 0666, 1)) {
                return 2;
            } else {
                const short delta = c.before == kSurplusGive ? 1 : -1;
                const bool hold = c.before == kTheirHold;
                if (their([delta, hold](int report) {
                        sembuf op{0, delta, static_cast<short>(hold ? SEM_UNDO : 0)};
                        if (semop(SemId(), &op, 1) != 0 || write(report, "t", 1) != 1) return 1;
                        for (; hold;) pause();
                        return 0;
                    }) != 't') {
                    return 3;
                }
                last = theirs.back()->pid();
                if (!hold && theirs.back()->Wait() != 0) return 4;
            }
            Sandbox::Note("last", Num(last));
            for (int round = 0; round < c.rounds; ++round) {
                if (c.before == kCreatingLoop) {
                    // A fresh key, as after a reboot: their loop makes its set there first.
                    semctl(SemId(), 0, IPC_RMID);
                    if (!Await([] {
                            semid_ds ds{};
                            return semctl(SemId(), 0, IPC_STAT, &ds) == 0 &&
                                   ds.sem_perm.cuid == kOther;
                        })) {
                        return 5;
                    }
                }
                int toA[2], fromA[2];
                if (pipe(toA) != 0 || pipe(fromA) != 0) return 6;
                const pid_t a = fork();
                if (a == 0) {
                    const char got = static_cast<char>('0' + VEXOBootLockWait());
                    if (write(fromA[1], &got, 1) != 1 || ReadByte(toA[0], 10000) != 'r') _exit(1);
                    _exit(got == '1' && VEXOBootLockRelease() == 1 ? 0 : 2);
                }
                const int gotA = ReadByte(fromA[0], 60000);
                const std::string beside =
                    Join({Num(VEXOBootLockWait()), OlderToolsTake(), TheirOp(-1)});
                int status = -1;
                if (write(toA[1], "r", 1) != 1 || waitpid(a, &status, 0) != a) return 7;
                for (const int fd : {toA[0], toA[1], fromA[0], fromA[1]}) close(fd);
                const std::string after = Join({Num(VEXOBootLockWait()), SetText()});
                Sandbox::Note("round " + Num(round),
                              Join({gotA < 0 ? "-" : std::string(1, static_cast<char>(gotA)),
                                    beside, Num(status), after,
                                    Num(VEXOBootLockRelease()), Num(SemValue())}));
            }
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        for (int round = 0; round < c.rounds; ++round) {
            EXPECT_EQ(r.notes.at("round " + Num(round)),
                      "1 0 EAGAIN EACCES 0 1 uid 0 creator 0 mode 0600 value 0 1 1")
                << "round " << round << "\n" << r.Describe();
        }
        std::string line = c.line;
        if (const size_t at = line.find("process P"); at != std::string::npos) {
            line.replace(at + 8, 1, r.notes.at("last"));
        }
        EXPECT_TRUE(r.Logged(line)) << r.Describe();
    }
}

// An older tool of root's holding its open set (0666, as its protocol makes it) may be at the
// boot device: root's wait leaves the set alone while it holds, then has the lock once it
// gives it back, in root's own set made again, which the tool's next take then finds held.
TEST(BootLock, AnOlderToolsHoldOfItsOpenSetIsWaitedOut) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_dyn_module", "0\n");
    const Result r = Sandbox(fx).Run([] {
        if (!MakeSetAs(0, 0666, 1)) {
            return 1;
        }
        vexo::test::OtherUserProcess older(0, [](int report) {
            sembuf op{0, -1, SEM_UNDO};
            if (semop(SemId(), &op, 1) != 0 || write(report, "t", 1) != 1) return 1;
            for (;;) pause();
        });
        if (older.Report(10000) != 't') {
            return 2;
        }
        const int opened = SemId();
        int report[2];
        if (pipe(report) != 0) {
            return 3;
        }
        const pid_t waiter = fork();
        if (waiter == 0) {
            const char got = static_cast<char>('0' + VEXOBootLockWait());
            if (write(report[1], &got, 1) != 1) _exit(1);
            for (;;) pause();  // holds until stopped; the kernel's undo gives the lock back
        }
        Sandbox::Note("queued", Await([] { return SemWaiters() == 1; }) ? "yes" : "no");
        Sandbox::Note("early", Join({Num(ReadByte(report[0], 300)),
                                     SemId() == opened ? "kept" : "made again"}));
        older.Stop();  // its undo gives the lock back
        Sandbox::Note("got", Join({Num(ReadByte(report[0], 10000)),
                                   SemId() == opened ? "kept" : "made again", SetText()}));
        Sandbox::Note("older", OlderToolsTake());
        kill(waiter, SIGKILL);
        waitpid(waiter, nullptr, 0);
        Sandbox::Note("free", Join({OlderToolsTake(), Num(SemValue())}));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("queued"), "yes");
    EXPECT_EQ(r.notes.at("early"), "-1 kept");
    EXPECT_EQ(r.notes.at("got"), Num('1') + " made again uid 0 creator 0 mode 0600 value 0");
    EXPECT_EQ(r.notes.at("older"), "EAGAIN");
    EXPECT_EQ(r.notes.at("free"), "done 1");  // its take's undo gave it back as the child ended
    EXPECT_TRUE(r.Logged("could have been changed by others (mode 0666, value 0, last changed "
                         "by process "))
        << r.Describe();
}

// ---- Mounts ------------------------------------------------------------------------------------

TEST(BootMount, ASecondProcessWaitsUntilTheFirstUnmounts) {
    VEXO_REQUIRE_SANDBOX();
    BootDevices boot("ext2");
    REQUIRE_BOOT_DEVICES(boot);
    const Result r = Sandbox(boot.fx).Run([] {
        int toFirst[2], fromFirst[2], fromSecond[2];
        if (pipe(toFirst) != 0 || pipe(fromFirst) != 0 || pipe(fromSecond) != 0) {
            return 1;
        }
        const pid_t first = fork();
        if (first == 0) {
            char c = static_cast<char>('0' - VEXOBootPartitionMount());
            if (write(fromFirst[1], &c, 1) != 1 || ReadByte(toFirst[0], 10000) != 'u') {
                _exit(1);
            }
            _exit(VEXOBootPartitionUmount() == 0 ? 0 : 2);
        }
        Sandbox::Note("first", Num(ReadByte(fromFirst[0], 10000)));
        Sandbox::Note("mounted", MountOf(SZ_BOOT_PARTITION_DIR));
        Sandbox::Note("held", Num(SemValue()));

        const pid_t second = fork();
        if (second == 0) {
            const char c = static_cast<char>('0' + VEXOBootLockWait());
            _exit(write(fromSecond[1], &c, 1) == 1 && VEXOBootLockRelease() == 1 ? 0 : 1);
        }
        Sandbox::Note("queued", Await([] { return SemWaiters() == 1; }) ? "yes" : "no");
        Sandbox::Note("early", Num(ReadByte(fromSecond[0], 300)));
        if (write(toFirst[1], "u", 1) != 1) {
            return 2;
        }
        Sandbox::Note("second", Num(ReadByte(fromSecond[0], 10000)));
        int s1 = 0, s2 = 0;
        waitpid(first, &s1, 0);
        waitpid(second, &s2, 0);
        Sandbox::Note("status", Join({Num(s1), Num(s2)}));
        Sandbox::Note("unmounted", MountOf(SZ_BOOT_PARTITION_DIR));
        Sandbox::Note("free", Num(SemValue()));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("first"), Num('0'));
    EXPECT_EQ(r.notes.at("mounted"), "/dev/vexoboot2 /tmp/bootmnt ext2");
    EXPECT_EQ(r.notes.at("held"), "0");
    EXPECT_EQ(r.notes.at("queued"), "yes");
    EXPECT_EQ(r.notes.at("early"), "-1");
    EXPECT_EQ(r.notes.at("second"), Num('1'));
    EXPECT_EQ(r.notes.at("status"), "0 0");
    EXPECT_EQ(r.notes.at("unmounted"), "");
    EXPECT_EQ(r.notes.at("free"), "1");
}

TEST(BootMount, FailedMountsReleaseTheLock) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        const char *image;
        std::function<void(Fixture &)> setup;
        std::function<int()> before;  // inside, before the mount
        const char *line;             // logged, or empty for no line at all
    } cases[] = {
        {"neither ext2 nor vfat", "none", [](Fixture &) {}, [] { return 0; },
         "failed to mount boot device /dev/vexoboot2 /tmp/bootmnt (errno:"},
        {"mount point busy", "ext2", [](Fixture &) {},
         [] { return VEXOBootDevMount(SZ_BOOT_PARTITION_DEV, SZ_BOOT_PARTITION_DIR); }, ""},
        // A mount of root's at the name that the run did not make is never used, whatever
        // owner its filesystem reports: refused, named with its source and who mounted it.
        {"mount point is root's mount of a filesystem that says it is another user's", "ext2",
         [](Fixture &) {},
         [] {
             return mkdir(SZ_BOOT_PARTITION_DIR, 0755) != 0 ||
                    mount("tmpfs", SZ_BOOT_PARTITION_DIR, "tmpfs", 0, "uid=1000,mode=0755") != 0;
         },
         "/tmp/bootmnt refused: a mount of [tmpfs] (tmpfs) by uid 0 stays there"},
    };
    for (const Case &c : cases) {
        BootDevices boot(c.image);
        REQUIRE_BOOT_DEVICES(boot);
        c.setup(boot.fx);
        const Result r = Sandbox(boot.fx).Run([&c] {
            if (c.before() != 0) {
                return 1;
            }
            Sandbox::Note("mount", Num(VEXOBootPartitionMount()));
            Sandbox::Note("value", Num(SemValue()));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("mount"), "-1") << c.name;
        EXPECT_EQ(r.notes.at("value"), "1") << c.name;
        if (c.line[0] != '\0') {
            EXPECT_TRUE(r.Logged("boot_lock(", LOG_ERR) && r.Logged(c.line, LOG_ERR))
                << c.name << "\n" << r.Describe();
        } else {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        }
    }
}

// Whatever another user planted at the mount point in the shared /tmp is moved aside whole,
// named in the log with its owner, and the partition is mounted on root's own new directory:
// nothing reaches the plant or what a link there names.
TEST(BootMount, APlantAtTheMountPointIsMovedAsideAndTheMountGoesAhead) {
    VEXO_REQUIRE_SANDBOX();
    for (const vexo::test::DirPlant &p : vexo::test::DirPlants(SZ_BOOT_PARTITION_DIR, 1000)) {
        SCOPED_TRACE(p.what);
        BootDevices boot("ext2");
        REQUIRE_BOOT_DEVICES(boot);
        boot.fx.Dir("/srv/elsewhere");
        p.lay(boot.fx);
        const Result r = Sandbox(boot.fx).Run([] {
            Sandbox::Note("mount", Num(VEXOBootPartitionMount()));
            Sandbox::Note("on", MountOf(SZ_BOOT_PARTITION_DIR));
            Sandbox::Note("elsewhere", MountOf("/srv/elsewhere"));
            struct stat st {};
            Sandbox::Note("point", lstat(SZ_BOOT_PARTITION_DIR, &st) == 0 && S_ISDIR(st.st_mode)
                                       ? Num(st.st_uid)
                                       : "none");
            Sandbox::Note("off", Join({Num(VEXOBootPartitionUmount()), Num(SemValue())}));
            Sandbox::Note("aside", vexo::test::MovedAside(SZ_BOOT_PARTITION_DIR));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("mount"), "0");
        EXPECT_EQ(r.notes.at("on"), "/dev/vexoboot2 /tmp/bootmnt ext2");
        EXPECT_EQ(r.notes.at("elsewhere"), "");
        EXPECT_EQ(r.notes.at("point"), "0");
        EXPECT_EQ(r.notes.at("off"), "0 1");
        EXPECT_EQ(r.notes.at("aside"), p.aside);
        EXPECT_TRUE(r.Logged(p.line, LOG_ERR)) << r.Describe();
    }
}

// Root's lock taken by another process of root's that never gives it back: held by one that
// still runs, or taken without undo by one now gone. The wait for it ends within its limit
// (the sandbox lets the limit pass at once) and nothing is mounted, the log saying what the
// wait was for and which process last took the lock; once the lock is free, the next mount
// goes on.
TEST(BootMount, AWaitForALockNeverGivenBackEndsWithoutAMount) {
    VEXO_REQUIRE_SANDBOX();
    for (const bool undo : {false, true}) {
        SCOPED_TRACE(undo ? "a hold by a process that still runs"
                          : "a take without undo, by a process now gone");
        BootDevices boot("ext2");
        REQUIRE_BOOT_DEVICES(boot);
        boot.fx.instant_sleep = true;
        const Result r = Sandbox(boot.fx).Run([undo] {
            if (!MakeSetAs(0, 0600, 1)) {
                return 1;
            }
            vexo::test::OtherUserProcess holder(0, [undo](int report) {
                sembuf op{0, -1, static_cast<short>(undo ? SEM_UNDO : 0)};
                if (semop(SemId(), &op, 1) != 0) return 1;
                if (write(report, "t", 1) != 1) return 2;
                for (; undo;) pause();
                return 0;
            });
            if (holder.Report(10000) != 't') return 4;
            const pid_t pid = holder.pid();
            if (!undo && holder.Wait() != 0) return 5;
            Sandbox::Note("pid", Num(pid));
            Sandbox::Note("mount", Join({Num(VEXOBootPartitionMount()),
                                         "[" + MountOf(SZ_BOOT_PARTITION_DIR) + "]",
                                         Num(SemValue())}));
            // Free again: the holder ends (its undo gives the lock back), or root gives back
            // the take no process holds any more, as a reboot would.
            if (undo) {
                holder.Stop();
            } else {
                sembuf op{0, 1, 0};
                semop(SemId(), &op, 1);
            }
            Sandbox::Note("next", Join({Num(VEXOBootPartitionMount()),
                                        MountOf(SZ_BOOT_PARTITION_DIR)}));
            Sandbox::Note("off", Join({Num(VEXOBootPartitionUmount()), Num(SemValue())}));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("mount"), "-1 [] 0");
        EXPECT_EQ(r.notes.at("next"), "0 /dev/vexoboot2 /tmp/bootmnt ext2");
        EXPECT_EQ(r.notes.at("off"), "0 1");
        const std::string who = "last taken by process " + r.notes.at("pid") +
                                (undo ? " (uid 0, " : ", no longer running");
        EXPECT_TRUE(r.Logged("waiting for the boot-device lock (semid ") &&
                    r.Logged(who))
            << r.Describe();
        EXPECT_TRUE(r.Logged("was not had within 300 seconds: " + who))
            << r.Describe();
        EXPECT_TRUE(r.Logged("Wait fail"));
        EXPECT_FALSE(r.Logged("failed to mkdir.")) << r.Describe();
    }
}

// Another user's mounts on directories whose names hold vertical tabs: split at any blank,
// their lines read as a mount at /tmp/bootmnt by uid 0, or one of the boot device. The
// kernel splits its table at blanks only: the boot partition is mounted, and found mounted
// where it is, whatever their names say.
TEST(BootMount, NamesThatSplitAtOtherBlanksNeverStandForTheMountPoint) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    BootDevices boot("ext2");
    REQUIRE_BOOT_DEVICES(boot);
    vexo::test::FusePlantFixture(boot.fx, false);
    const Result r = Sandbox(boot.fx).Run([] {
        vexo::test::FusePlant before, after;
        std::string why = before.Mount("/tmp/bootmnt\vOPT\v-\vfuse.x\vsrc\vuser_id=0", kOther,
                                       "fsname=src,subtype=x");
        Sandbox::Note("mount", Num(VEXOBootPartitionMount()));
        why += after.Mount("/tmp/bootmnt\vx", kOther, "fsname=/dev/vexoboot2,subtype=plant");
        Sandbox::Note("plant", why);
        Sandbox::Note("mounted", Num(VEXOBootDirMounted(SZ_BOOT_PARTITION_DIR,
                                                        SZ_BOOT_PARTITION_DEV)));
        Sandbox::Note("off", Num(VEXOBootPartitionUmount()));
        Sandbox::Note("asked", before.Requests() + after.Requests());
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    ASSERT_EQ(r.notes.at("plant"), "");
    EXPECT_EQ(r.notes.at("mount"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("mounted"), "1");
    EXPECT_EQ(r.notes.at("off"), "0");
    EXPECT_EQ(r.notes.at("asked"), "");
    EXPECT_FALSE(r.Logged("stays there")) << r.Describe();
}

// Another user's FUSE filesystem at the mount point, which says its root is root's own
// directory and names its source /dev/vexoboot2, with allow_other (so root could look into
// it) or without: it is never asked anything. The mount is taken off the name, named with
// its source and owner, their directory below it moved aside, and the partition mounted on
// root's own directory.
TEST(BootMount, AnotherUsersFuseMountIsTakenOffTheMountPoint) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const bool allowOther : {true, false}) {
        SCOPED_TRACE(allowOther ? "allow_other" : "without allow_other");
        BootDevices boot("ext2");
        REQUIRE_BOOT_DEVICES(boot);
        vexo::test::FusePlantFixture(boot.fx, allowOther);
        const Result r = Sandbox(boot.fx).Run([allowOther] {
            vexo::test::FusePlant plant;
            const std::string why =
                plant.Mount(SZ_BOOT_PARTITION_DIR, kOther,
                            std::string("fsname=/dev/vexoboot2,subtype=plant") +
                                (allowOther ? ",allow_other" : ""));
            if (!why.empty()) {
                Sandbox::Note("plant", why);
                return 1;
            }
            Sandbox::Note("mount", Join({Num(VEXOBootPartitionMount()),
                                         MountOf(SZ_BOOT_PARTITION_DIR), Num(SemValue())}));
            Sandbox::Note("off", Join({Num(VEXOBootPartitionUmount()),
                                       "[" + MountOf(SZ_BOOT_PARTITION_DIR) + "]"}));
            Sandbox::Note("asked", plant.Requests());
            Sandbox::Note("aside", vexo::test::MovedAside(SZ_BOOT_PARTITION_DIR));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("mount"), "0 /dev/vexoboot2 /tmp/bootmnt ext2 0");
        EXPECT_EQ(r.notes.at("off"), "0 []");
        EXPECT_EQ(r.notes.at("asked"), "");
        EXPECT_EQ(r.notes.at("aside"), "directory 65534 0755: ");
        EXPECT_TRUE(r.Logged("/tmp/bootmnt taken back: a mount of [/dev/vexoboot2] "
                                            "(fuse.plant) by uid 65534 detached"))
            << r.Describe();
        EXPECT_TRUE(r.Logged("/tmp/bootmnt taken back: a directory of uid 65534 "
                                            "(mode 0755) moved aside to /tmp/bootmnt.aside."))
            << r.Describe();
    }
}

// Five of another user's allow_other mounts stacked one on another at the mount point: every
// one is taken off, none asked anything, and the partition is mounted on root's own
// directory. The sources they chose are logged escaped (one holds a line feed).
TEST(BootMount, StackedMountsOfAnotherUserAreAllTakenOff) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int kStacked = 5;
    BootDevices boot("ext2");
    REQUIRE_BOOT_DEVICES(boot);
    vexo::test::FusePlantFixture(boot.fx, true);
    const Result r = Sandbox(boot.fx).Run([] {
        vexo::test::FusePlant plants[kStacked];
        std::string why;
        for (int i = 0; i < kStacked; ++i) {
            why += plants[i].Mount(SZ_BOOT_PARTITION_DIR, kOther,
                                   "fsname=stack" + Num(i) +
                                       "\nforged,subtype=plant,allow_other");
        }
        if (!why.empty()) {
            Sandbox::Note("plant", why);
            return 1;
        }
        for (vexo::test::FusePlant &plant : plants) plant.Requests();  // the mounting's own
        Sandbox::Note("mount", Join({Num(VEXOBootPartitionMount()),
                                     MountOf(SZ_BOOT_PARTITION_DIR)}));
        Sandbox::Note("off", Num(VEXOBootPartitionUmount()));
        std::string asked;
        for (vexo::test::FusePlant &plant : plants) asked += plant.Requests();
        Sandbox::Note("asked", asked);
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("mount"), "0 /dev/vexoboot2 /tmp/bootmnt ext2") << r.Describe();
    EXPECT_EQ(r.notes.at("off"), "0");
    EXPECT_EQ(r.notes.at("asked"), "");
    for (int i = kStacked - 1; i >= 0; --i) {
        EXPECT_TRUE(r.Logged("/tmp/bootmnt taken back: a mount of [stack" + Num(i) +
                             "\\012forged] (fuse.plant) by uid 65534 detached"))
            << r.Describe();
    }
    EXPECT_FALSE(r.Logged("kept coming back"));
}

// Two of another user's processes remaking the mount point as fast as they can never stop a
// mount: root's directory is exchanged onto the name in one step, theirs left aside.
TEST(BootMount, ALoopRemakingTheMountPointNeverStopsTheMount) {
    VEXO_REQUIRE_SANDBOX();
    BootDevices boot("ext2");
    REQUIRE_BOOT_DEVICES(boot);
    const Result r = Sandbox(boot.fx).Run([] {
        auto loop = [](int) {
            for (;;) mkdir(SZ_BOOT_PARTITION_DIR, 0755);
            return 0;
        };
        vexo::test::OtherUserProcess first(kOther, loop), second(kOther, loop);
        struct stat st {};
        if (!Await([&st] { return lstat(SZ_BOOT_PARTITION_DIR, &st) == 0; })) return 1;
        int mounted = 0;
        for (int i = 0; i < 10; ++i) {
            mounted += VEXOBootPartitionMount() == 0 &&
                       MountOf(SZ_BOOT_PARTITION_DIR) == "/dev/vexoboot2 /tmp/bootmnt ext2" &&
                       VEXOBootPartitionUmount() == 0;
        }
        Sandbox::Note("mounted", Num(mounted));
        first.Stop();
        second.Stop();
        Sandbox::Note("aside", vexo::test::MovedAside(SZ_BOOT_PARTITION_DIR));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("mounted"), "10");
    EXPECT_EQ(r.notes.at("aside"), "directory 65534 0755: ");
}

// Mounts and unmounts through op 1 and op 0, with the mount table and the lock after each.
int MountCycle(const std::function<int(int)> &mount, const char *dir) {
    Sandbox::Note("on", Join({Num(mount(1)), MountOf(dir), Num(SemValue())}));
    Sandbox::Note("off", Join({Num(mount(0)), "[" + MountOf(dir) + "]", Num(SemValue())}));
    return 0;
}

TEST(BootMount, TheEfiPartition) {
    VEXO_REQUIRE_SANDBOX();
    BootDevices boot("ext2", false, "ext2");
    REQUIRE_BOOT_DEVICES(boot);
    const Result r = Sandbox(boot.fx).Run([] {
        return MountCycle([](int op) { return VEXOBootEfiMount(op); }, SZ_BOOT_EFI_DIR);
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("on"), "0 /dev/vexoboot1 /boot/efi ext2 0");
    EXPECT_EQ(r.notes.at("off"), "0 [] 1");
}

// A link that root itself keeps in a directory only root writes is the system's own layout.
TEST(BootMount, TheEfiPartitionThroughTheSystemsOwnLink) {
    VEXO_REQUIRE_SANDBOX();
    BootDevices boot("ext2", false, "ext2");
    REQUIRE_BOOT_DEVICES(boot);
    boot.fx.Dir("/boot", 0755).Dir("/srv/efi", 0755).Link(SZ_BOOT_EFI_DIR, "/srv/efi");
    const Result r = Sandbox(boot.fx).Run([] {
        Sandbox::Note("on", Num(VEXOBootEfiMount(1)));
        Sandbox::Note("where", MountOf("/srv/efi"));
        Sandbox::Note("off", Num(VEXOBootEfiMount(0)));
        Sandbox::Note("after", "[" + MountOf("/srv/efi") + "]");
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("on"), "0");
    EXPECT_EQ(r.notes.at("where"), "/dev/vexoboot1 /srv/efi ext2");
    EXPECT_EQ(r.notes.at("off"), "0");
    EXPECT_EQ(r.notes.at("after"), "[]");
}

TEST(BootMount, VfatAfterExt2) {
    VEXO_REQUIRE_SANDBOX();
    std::string filesystems;
    if (FILE *f = fopen("/proc/filesystems", "re")) {
        char line[128];
        while (fgets(line, sizeof(line), f) != nullptr) {
            filesystems += line;
        }
        fclose(f);
    }
    if (filesystems.find("\tvfat\n") == std::string::npos) {
        GTEST_SKIP() << "this kernel cannot mount vfat (not in /proc/filesystems)";
    }
    BootDevices boot("vfat");
    REQUIRE_BOOT_DEVICES(boot);
    const Result r = Sandbox(boot.fx).Run([] {
        return MountCycle([](int op) { return VEXOBootMount(nullptr, op); },
                          SZ_BOOT_PARTITION_DIR);
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("on"), "0 /dev/vexoboot2 /tmp/bootmnt vfat 0");
    EXPECT_EQ(r.notes.at("off"), "0 [] 1");
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

TEST(BootMount, UnmountNeverFollowsALinkAtTheMountPoint) {
    // Nothing of ours is mounted, and a link planted in the shared /tmp points at a mounted
    // filesystem: the unmount must leave that filesystem alone.
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_dyn_module", "0\n")
        .Dir("/srv/data")
        .Link(SZ_BOOT_PARTITION_DIR, "/srv/data")
        .Mount("tmpfs", "/srv/data", "tmpfs");
    const Result r = Sandbox(fx).Run([] {
        Sandbox::Note("umount", Join({Num(VEXOBootPartitionUmount()), MountOf("/srv/data")}));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("umount"), "0 tmpfs /srv/data tmpfs");
}

// ---- USB boot: the install-flag count ----------------------------------------------------------

// The count as the simulator serves it in the file, or "-" when none can be read there.
std::string InstallFlagCount() {
    char text[32] = "-";
    if (FILE *f = fopen(SZF_SYS_INSTALL_FLAG, "re")) {
        if (fgets(text, sizeof(text), f) == nullptr) {
            strcpy(text, "-");
        }
        fclose(f);
    }
    text[strcspn(text, "\n")] = '\0';
    return text[0] != '\0' ? text : "-";
}

// Inside: the install flag from now on refuses every write (/dev/full bound over it).
bool FailInstallFlagWrites() {
    return mount("/dev/full", SZF_SYS_INSTALL_FLAG, nullptr, MS_BIND, nullptr) == 0;
}

TEST(BootMount, UsbBootRaisesAndLowersTheInstallFlagCount) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::flashsim::Simulator::SkipReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    enum Fail { kNone, kRaise, kLower };
    struct Case {
        const char *name;
        Fail fail;
        const char *mounted, *after;  // notes
        int64_t count;                // the count at the end
        const char *line;
    } cases[] = {
        {"count follows the lock", kNone, "0 sem 0 count 1", "0 sem 1", 0, ""},
        // The mount goes ahead without the lock, and its unmount gives back nothing.
        {"raise fails", kRaise, "0 sem 1 count -", "0 sem 1", 0,
         "): failed to inc refcnt on /proc/sys/kernel/vexo_install_flag"},
        {"lower fails", kLower, "0 sem 0 count 1", "0 sem 1", 1,
         "): failed to dec refcnt on /proc/sys/kernel/vexo_install_flag"},
    };
    for (const Case &c : cases) {
        vexo::flashsim::Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(vexo::flashsim::FlashLayout::Standard(), &error)) << error;
        BootDevices boot("ext2", true);
        REQUIRE_BOOT_DEVICES(boot);
        vexo::test::BindFlash(boot.fx, sim);
        const Result r = Sandbox(boot.fx).Run([&c] {
            if (c.fail == kRaise && !FailInstallFlagWrites()) {
                return 1;
            }
            Sandbox::Note("mounted", Join({Num(VEXOBootPartitionMount()), "sem", Num(SemValue()),
                                           "count", InstallFlagCount()}));
            if (c.fail == kLower && !FailInstallFlagWrites()) {
                return 1;
            }
            Sandbox::Note("after", Join({Num(VEXOBootPartitionUmount()), "sem", Num(SemValue())}));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("mounted"), c.mounted) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("after"), c.after) << c.name << "\n" << r.Describe();
        vexo::flashsim::State state;
        ASSERT_TRUE(sim.ReadState(&state));
        EXPECT_EQ(state.install_flag, c.count) << c.name << "\n" << sim.JournalText();
        if (c.line[0] != '\0') {
            EXPECT_TRUE(r.Logged("boot_lock(", LOG_ERR) && r.Logged(c.line, LOG_ERR))
                << c.name << "\n" << r.Describe();
        } else {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        }
    }
}

// The lock a process gives back is exactly the one it holds, per mount point: on USB boot
// the semaphore and the install-flag count after every step of a sequence.
TEST(BootMount, UnmountsGiveBackOnlyWhatTheirMountTook) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::flashsim::Simulator::SkipReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    enum Action { kMountBoot, kUnmountBoot, kMountEfi, kUnmountEfi, kBusy, kIdle, kDetachBoot };
    struct Step {
        Action action;
        const char *after;  // result, semaphore, count, what is mounted
    };
    struct Case {
        const char *name;
        const char *fault;  // simulator control command before the run, or empty
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // A file open on the partition keeps it mounted: the unmount fails and the lock
        // stays with the mount until an unmount succeeds.
        {"failed unmount keeps the lock", "",
         {{kMountBoot, "0 sem 0 count 1 boot"},
          {kBusy, "0 sem 0 count 1 boot"},
          {kUnmountBoot, "-1 sem 0 count 1 boot"},
          {kUnmountBoot, "-1 sem 0 count 1 boot"},
          {kIdle, "0 sem 0 count 1 boot"},
          {kUnmountBoot, "0 sem 1 count 0 -"},
          {kUnmountBoot, "0 sem 1 count 0 -"}}},
        // The boot partition's wait fails (its count cannot be raised) and it mounts without
        // the lock; the EFI mount then takes it. Only the EFI unmount gives it back.
        {"mounted without the lock, then EFI", "fail vexo_install_flag write 1 EIO",
         {{kMountBoot, "0 sem 1 count 0 boot"},
          {kMountEfi, "0 sem 0 count 1 boot+efi"},
          {kUnmountBoot, "0 sem 0 count 1 efi"},
          {kUnmountEfi, "0 sem 1 count 0 -"},
          {kUnmountEfi, "0 sem 1 count 0 -"}}},
        // The lock is not re-entrant: a mount asked for while this process still holds it
        // fails at once instead of waiting on itself; a lazy detach of the busy partition
        // gives the lock and the count back.
        {"a mount while this process holds the lock, then a detach", "",
         {{kMountBoot, "0 sem 0 count 1 boot"},
          {kBusy, "0 sem 0 count 1 boot"},
          {kUnmountBoot, "-1 sem 0 count 1 boot"},
          {kMountBoot, "-1 sem 0 count 1 boot"},
          {kMountEfi, "-1 sem 0 count 1 boot"},
          {kDetachBoot, "0 sem 1 count 0 -"},
          {kIdle, "0 sem 1 count 0 -"},
          {kMountBoot, "0 sem 0 count 1 boot"},
          {kUnmountBoot, "0 sem 1 count 0 -"}}},
        {"unmount with nothing mounted", "",
         {{kUnmountBoot, "0 sem 1 count 0 -"},
          {kUnmountEfi, "0 sem 1 count 0 -"},
          {kMountBoot, "0 sem 0 count 1 boot"},
          {kUnmountBoot, "0 sem 1 count 0 -"}}},
        // Each mount point answers for its own mount only.
        {"boot and EFI in turn", "",
         {{kMountBoot, "0 sem 0 count 1 boot"},
          {kUnmountEfi, "0 sem 0 count 1 boot"},
          {kUnmountBoot, "0 sem 1 count 0 -"},
          {kMountEfi, "0 sem 0 count 1 efi"},
          {kUnmountBoot, "0 sem 0 count 1 efi"},
          {kUnmountEfi, "0 sem 1 count 0 -"}}},
    };
    for (const Case &c : cases) {
        vexo::flashsim::Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(vexo::flashsim::FlashLayout::Standard(), &error)) << error;
        if (c.fault[0] != '\0') {
            ASSERT_EQ(sim.Control(c.fault), 0) << c.name;
        }
        BootDevices boot("ext2", true, "ext2");
        REQUIRE_BOOT_DEVICES(boot);
        vexo::test::BindFlash(boot.fx, sim);
        const Result r = Sandbox(boot.fx).Run([&c] {
            int id = -1;
            if (!VEXOBootSemGet(&id)) {  // another process made the set at 1
                return 1;
            }
            int busy = -1;
            for (size_t i = 0; i < c.steps.size(); ++i) {
                int rc = 0;
                switch (c.steps[i].action) {
                case kMountBoot: rc = VEXOBootPartitionMount(); break;
                case kUnmountBoot: rc = VEXOBootPartitionUmount(); break;
                case kMountEfi: rc = VEXOBootEfiMount(1); break;
                case kUnmountEfi: rc = VEXOBootEfiMount(0); break;
                case kBusy:
                    busy = open("/tmp/bootmnt/open", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    rc = busy < 0 ? -1 : 0;
                    break;
                case kIdle: rc = close(busy); break;
                case kDetachBoot: rc = VEXOBootPartitionDetach(); break;
                }
                const bool onBoot = !MountOf(SZ_BOOT_PARTITION_DIR).empty();
                const bool onEfi = !MountOf(SZ_BOOT_EFI_DIR).empty();
                const char *mounted = onBoot && onEfi ? "boot+efi"
                                      : onBoot        ? "boot"
                                      : onEfi         ? "efi"
                                                      : "-";
                Sandbox::Note(Num(static_cast<long>(i)),
                              Join({Num(rc), "sem", Num(SemValue()), "count",
                                    InstallFlagCount(), mounted}));
            }
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(r.notes.at(Num(static_cast<long>(i))), c.steps[i].after)
                << c.name << ", step " << i << "\n" << r.Describe();
        }
    }
}

TEST(BootMount, UsbBootWithoutAnInstallFlagMountsWithoutTheLock) {
    VEXO_REQUIRE_SANDBOX();
    BootDevices boot("ext2", true);
    REQUIRE_BOOT_DEVICES(boot);
    const Result r = Sandbox(boot.fx).Run([] {
        Sandbox::Note("mount", Join({Num(VEXOBootPartitionMount()),
                                     MountOf(SZ_BOOT_PARTITION_DIR), Num(SemValue())}));
        Sandbox::Note("umount", Join({Num(VEXOBootPartitionUmount()), Num(SemValue())}));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The wait gave the lock back when the count could not be raised.
    EXPECT_EQ(r.notes.at("mount"), "0 /dev/vexoboot2 /tmp/bootmnt ext2 1");
    // It never held the lock, so its unmount gives nothing back.
    EXPECT_EQ(r.notes.at("umount"), "0 1");
    EXPECT_TRUE(r.Logged("boot_lock(", LOG_ERR) &&
                r.Logged("): failed to open /proc/sys/kernel/vexo_install_flag", LOG_ERR))
        << r.Describe();
}

// Any mount on a directory, such as the eMMC boot partition's on the boot mount point that
// the flash step mounts itself, detached lazily while a process keeps it busy; a link
// planted at the name is not followed to the mount it points at.
TEST(BootMount, ADirectoryIsDetachedLazilyAndALinkIsNotFollowed) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Dir(SZ_BOOT_PARTITION_DIR).Dir("/srv/m");
    const Result r = Sandbox(fx).Run([] {
        if (mount("tmpfs", SZ_BOOT_PARTITION_DIR, "tmpfs", 0, "size=64k") != 0) return 1;
        const int busy = open("/tmp/bootmnt/open", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        Sandbox::Note("busy", Join({Num(VEXOBootDirDetach(SZ_BOOT_PARTITION_DIR)),
                                    MountOf(SZ_BOOT_PARTITION_DIR).empty() ? "gone" : "mounted",
                                    Num(static_cast<long>(write(busy, "x", 1)))}));
        close(busy);
        Sandbox::Note("nothing", Num(VEXOBootDirDetach(SZ_BOOT_PARTITION_DIR)));
        // A link in the shared /tmp in the mount point's place.
        if (rmdir(SZ_BOOT_PARTITION_DIR) != 0 || symlink("/srv/m", SZ_BOOT_PARTITION_DIR) != 0 ||
            mount("tmpfs", "/srv/m", "tmpfs", 0, "size=64k") != 0) {
            return 2;
        }
        Sandbox::Note("link", Join({Num(VEXOBootDirDetach(SZ_BOOT_PARTITION_DIR)),
                                    MountOf("/srv/m").empty() ? "gone" : "mounted"}));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("busy"), "0 gone 1");
    EXPECT_EQ(r.notes.at("nothing"), "0");
    EXPECT_EQ(r.notes.at("link"), "0 mounted");
}

}  // namespace
