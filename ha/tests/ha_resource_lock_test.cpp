// Cluster resource locks in the appliance sandbox: every lock file taken and released, the
// slot's stream never lost, the lock directory's checks and two processes contending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "ha_internal.h"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr const char *kLockFiles[] = {
    "/tmp/ha/.ha.space.lock",          "/tmp/ha/.ha.hdinfoset.lock",
    "/tmp/ha/.ha.mdinfoset.lock",      "/tmp/ha/.ha.ifinfoset.lock",
    "/tmp/ha/.ha.nodeinfoset.lock",    "/tmp/ha/.ha.upgrade.lock",
    "/tmp/ha/.ha.vexolog.send.lock",   "/tmp/ha/.ha.space.check.task.lock",
    "/tmp/ha/.ha.load_overview.lock",  "/tmp/ha/.ha.load_space.lock",
    "/tmp/ha/.ha.crm_operation.lock",  "/tmp/ha/.ha.disk_info.lock",
    "/tmp/ha/.ha.hb_operation.lock",   "/tmp/ha/.ha.user_action_impact_conf.lock",
};
constexpr const char kCrmLock[] = "/tmp/ha/.ha.crm_operation.lock";

// 1 when another open of path can take the exclusive lock now (it is then dropped again),
// 0 when someone holds it, -1 when the file cannot be opened.
int FreeToLock(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    ::close(fd);
    return rc;
}

TEST(HAResourceLock, EveryTypeTakenAndReleased) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // A lock file left with content from an earlier holder is emptied.
    fx.Dir("/tmp/ha", 0755).File("/tmp/ha/.ha.upgrade.lock", "old holder\n");
    for (const char *path : kLockFiles) fx.Collect(path);
    const Result r = Sandbox(fx).Run([] {
        for (int type = 0; type < 14; ++type) {
            FILE *slot = nullptr;
            const std::string t = std::to_string(type);
            if (HAResourceLock(&slot, type, 0) != 0 || slot == nullptr) return 10 + type;
            struct stat st {};
            if (::fstat(::fileno(slot), &st) != 0 || st.st_size != 0) return 30 + type;
            if ((::fcntl(::fileno(slot), F_GETFD) & FD_CLOEXEC) == 0) return 70 + type;
            Sandbox::Note("held " + t, std::to_string(FreeToLock(kLockFiles[type])));
            if (HAResourceUnlock(&slot) != 0 || slot != nullptr) return 50 + type;
            Sandbox::Note("released " + t, std::to_string(FreeToLock(kLockFiles[type])));
        }
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.log.empty()) << r.Describe();
    for (int type = 0; type < 14; ++type) {
        const std::string t = std::to_string(type);
        EXPECT_EQ(r.notes.at("held " + t), "0") << kLockFiles[type];
        EXPECT_EQ(r.notes.at("released " + t), "1") << kLockFiles[type];
        const FileState &f = r.File(kLockFiles[type]);
        EXPECT_EQ(f.type, FileState::Regular) << kLockFiles[type];
        EXPECT_EQ(f.content, "") << kLockFiles[type];
    }
}

// The slot's stream: a bad type closes it, a good type releases it before taking its own,
// and the argument failures.
TEST(HAResourceLock, SlotAndArguments) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        FILE *slot = nullptr;
        for (const int bad : {14, -1}) {
            if (HAResourceLock(&slot, HA_LOCK_SPACE, 0) != 0) return 10;
            if (HAResourceLock(&slot, bad, 0) != -1 || slot != nullptr) return 11;
            // The space lock went with its stream.
            if (FreeToLock(kLockFiles[HA_LOCK_SPACE]) != 1) return 12;
        }
        // Taking another type in a slot that still holds a lock releases the old one.
        if (HAResourceLock(&slot, HA_LOCK_SPACE, 0) != 0) return 20;
        if (HAResourceLock(&slot, HA_LOCK_UPGRADE, 0) != 0 || slot == nullptr) return 21;
        if (FreeToLock(kLockFiles[HA_LOCK_SPACE]) != 1) return 22;
        if (FreeToLock(kLockFiles[HA_LOCK_UPGRADE]) != 0) return 23;
        // The same type again in the same slot: taken anew, not refused by its own lock.
        if (HAResourceLock(&slot, HA_LOCK_UPGRADE, 0) != 0) return 24;
        if (HAResourceUnlock(&slot) != 0 || FreeToLock(kLockFiles[HA_LOCK_UPGRADE]) != 1)
            return 25;
        Sandbox::Note("lines before argument checks", "");
        if (HAResourceLock(nullptr, HA_LOCK_SPACE, 0) != -1) return 30;
        if (HAResourceUnlock(nullptr) != -1) return 31;
        if (HAResourceUnlock(&slot) != -1) return 32;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    ASSERT_EQ(r.log.size(), 3u) << r.Describe();
    EXPECT_NE(r.log[0].text.find("[HA-ERROR] ha_resource_lock:"), std::string::npos);
    EXPECT_NE(r.log[0].text.find(": Error file lock type : 14"), std::string::npos);
    EXPECT_NE(r.log[1].text.find(": Error file lock type : -1"), std::string::npos);
    EXPECT_NE(r.log[2].text.find(": Error parameter"), std::string::npos);
    for (const auto &line : r.log) EXPECT_EQ(line.priority, LOG_ERR) << line.raw;
}

struct DirCase {
    const char *name;
    std::function<void(Fixture &)> lay;
    bool taken;
    const char *logged;  // a line the call leaves, nullptr: none
};

// The lock directory must be root's own, and the lock file is never reached through a link
// nor emptied when it is something else.
TEST(HAResourceLock, LockDirectoryAndFileChecks) {
    VEXO_REQUIRE_SANDBOX();
    const std::string refused =
        std::string("failed to fopen ") + kCrmLock + ", errno=" + std::strerror(EPERM);
    const DirCase cases[] = {
        {"missing directory is made 0755", [](Fixture &) {}, true, nullptr},
        {"existing root directory", [](Fixture &fx) { fx.Dir("/tmp/ha", 0700); }, true,
         nullptr},
        {"writable by others", [](Fixture &fx) { fx.Dir("/tmp/ha", 0777); }, false,
         refused.c_str()},
        {"writable by group", [](Fixture &fx) { fx.Dir("/tmp/ha", 0775); }, false,
         refused.c_str()},
        {"owned by a user", [](Fixture &fx) { fx.Dir("/tmp/ha", 0755, 1000, 1000); }, false,
         refused.c_str()},
        {"a link to a root directory",
         [](Fixture &fx) { fx.Dir("/var/lib/elsewhere", 0755).Link("/tmp/ha", "/var/lib/elsewhere"); },
         false, refused.c_str()},
        {"a regular file", [](Fixture &fx) { fx.File("/tmp/ha", "x"); }, false,
         refused.c_str()},
        {"lock file is a link to a victim",
         [](Fixture &fx) {
             fx.Dir("/tmp/ha", 0755).File("/etc/victim", "keep me\n").Link(kCrmLock, "/etc/victim");
         },
         false, "failed to fopen /tmp/ha/.ha.crm_operation.lock, errno="},
        {"lock file is a FIFO",
         [](Fixture &fx) {
             fx.Dir("/tmp/ha", 0755);
             fx.prepare = [] {
                 if (::mkfifo(kCrmLock, 0644) != 0) throw std::runtime_error("mkfifo");
             };
         },
         false, refused.c_str()},
    };
    for (const DirCase &c : cases) {
        Fixture fx;
        c.lay(fx);
        fx.Collect("/tmp/ha").Collect("/etc/victim");
        const Result r = Sandbox(fx).Run([] {
            FILE *slot = nullptr;
            const int rc = HAResourceLock(&slot, HA_LOCK_CRM_OPERATION, 0);
            if ((rc == 0) != (slot != nullptr)) return 10;
            Sandbox::Note("rc", std::to_string(rc));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("rc"), c.taken ? "0" : "-1") << c.name;
        if (c.logged == nullptr) {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        } else {
            ASSERT_EQ(r.log.size(), 1u) << c.name << "\n" << r.Describe();
            EXPECT_NE(r.log[0].text.find(c.logged), std::string::npos) << c.name << "\n"
                                                                        << r.Describe();
        }
        if (std::string(c.name) == "missing directory is made 0755") {
            EXPECT_EQ(r.File("/tmp/ha").type, FileState::Directory);
            EXPECT_EQ(r.File("/tmp/ha").mode & 07777, 0755u);
        }
        if (r.File("/etc/victim").exists()) {
            EXPECT_EQ(r.File("/etc/victim").content, "keep me\n") << c.name;
        }
    }
}

// The state letter of a process from /proc/<pid>/stat.
char ProcState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A second process waits while the first holds the lock, and gets it once it is released;
// with no retries left it gives up at once.
TEST(HAResourceLock, SecondProcessWaitsThenGetsIt) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        FILE *held = nullptr;
        if (HAResourceLock(&held, HA_LOCK_CRM_OPERATION, 0) != 0) return 10;
        // No retries: one attempt, refused.
        const pid_t quick = ::fork();
        if (quick == 0) {
            FILE *slot = nullptr;
            ::_exit(HAResourceLock(&slot, HA_LOCK_CRM_OPERATION, 0) == -1 && slot == nullptr
                        ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(quick, &status, 0) != quick || status != 0) return 11;

        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, kCrmLock, IN_OPEN) < 0) return 12;
        const pid_t waiter = ::fork();
        if (waiter == 0) {
            FILE *slot = nullptr;
            if (HAResourceLock(&slot, HA_LOCK_CRM_OPERATION, 10) != 0) ::_exit(1);
            ::_exit(FreeToLock(kCrmLock) == 0 ? 0 : 2);
        }
        // Its lock file is open, and it went to sleep after a refused attempt.
        alignas(inotify_event) char buf[512];
        if (::read(watch, buf, sizeof buf) <= 0) return 13;
        for (char state; (state = ProcState(waiter)) != 'S';) {
            if (state == 'Z') return 16;  // it ended without waiting
            ::usleep(1000);
        }
        if (HAResourceUnlock(&held) != 0) return 14;
        if (::waitpid(waiter, &status, 0) != waiter) return 15;
        Sandbox::Note("waiter", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("waiter"), "0");
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

}  // namespace
