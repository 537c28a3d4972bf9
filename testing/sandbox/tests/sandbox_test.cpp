/*
 * Tests a sandbox that runs a scenario function (Run) or a program (Exec) against a Fixture and
 * returns a Result. The Fixture lists the files, directories, links, kernel entries, binds, device
 * nodes, mounts, carried host trees and syscall answers to set up, plus the paths to collect
 * afterwards. The Result carries the wait status, the notes the scenario recorded with
 * Sandbox::Note, the collected file states, the captured syslog lines and a Describe text for
 * failure messages. Most tests begin with VEXO_REQUIRE_SANDBOX, then compare what the scenario saw
 * inside with what is left on the host afterwards. A few tests check the Result and log-parsing
 * helpers with no sandbox at all.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace {

using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::LogLine;
using vexo::test::Result;
using vexo::test::Sandbox;
using vexo::test::WriteFile;

// Returns the whole file as bytes, or the marker "<missing>" when it cannot be opened; a file that
// really holds that text reads the same, which the tests accept.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat, so a dangling symlink still counts as present; the host-side checks want "nothing
// was created", not "nothing readable".
bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Maps 0 to "0" and any other value to its symbolic name (for example EPERM to "EPERM"), so notes
// compare as readable text rather than numbers.
std::string Errno(int err) { return err == 0 ? "0" : strerrorname_np(err); }

// A scratch directory on the host for what the test itself puts there.
class HostScratch {
public:
    // The pid and a per-process counter keep the names of several scratch directories in one run,
    // and of parallel test processes, from colliding; the mkdir result is not checked.
    explicit HostScratch(const std::string &base) {
        path_ = base + "/sandbox-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter_++);
        ::mkdir(path_.c_str(), 0755);
    }
    // Removes the directory and everything the test put in it through the shell; the path is
    // single-quoted because it contains a dash-joined pid.
    ~HostScratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

private:
    // Shared by every instance; incremented once per construction.
    static inline int counter_ = 0;
    std::string path_;
};

// Writes, creates, deletes and makes directories inside, both in a build-tree scratch directory
// and in /etc and /root, then checks that the host still has its original files and none of the
// new ones.
TEST(Sandbox, WritesInsideNeverReachTheHost) {
    VEXO_REQUIRE_SANDBOX();
    // Both on the root filesystem and in the build tree (a separate mount on some hosts, a
    // carried tree when it lies under /tmp).
    HostScratch build(VEXO_BINARY_DIR);
    ASSERT_TRUE(WriteFile(build.path() + "/keep", "host"));
    ASSERT_TRUE(WriteFile(build.path() + "/gone", "host"));
    const std::string etc_probe = "/etc/vexo-sandbox-probe-" + std::to_string(::getpid());
    const std::string dir = build.path();

    Fixture fx;
    // Collected paths are read inside after the scenario ends and come back through r.File, which
    // lets the test see the inside state after the sandbox is gone.
    fx.Collect(dir + "/keep").Collect(dir + "/new").Collect(etc_probe);
    Sandbox sb(fx);
    const Result r = sb.Run([&] {
        int failures = 0;
        failures += !WriteFile(dir + "/keep", "inside");
        failures += !WriteFile(dir + "/new", "inside");
        // Each call adds 1 on failure, so the scenario's exit status is the number of failed steps
        // and r.ok() holds only when every step worked.
        failures += ::unlink((dir + "/gone").c_str()) != 0;
        failures += !WriteFile(etc_probe, "inside");
        // EEXIST is accepted so that a /root directory that already exists in the base image does
        // not count as a failure.
        failures += ::mkdir("/root/vexo-sandbox-dir", 0700) != 0 && errno != EEXIST;
        // The host's kernel settings are copies on the sandbox's tmpfs: a write stays there.
        struct statfs fs {};
        const bool copy = ::statfs("/proc/sys/kernel/core_pattern", &fs) == 0 &&
                          fs.f_type == TMPFS_MAGIC;
        Sandbox::Note("core_pattern", copy ? "tmpfs" : "host");
        return failures;
    });
    // ok() is checked before reading notes, because notes.at throws when the scenario never
    // reached its Note call.
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File(dir + "/keep").content, "inside");
    EXPECT_EQ(r.File(dir + "/new").content, "inside");
    EXPECT_EQ(r.File(etc_probe).content, "inside");
    EXPECT_EQ(r.notes.at("core_pattern"), "tmpfs");

    // Host side after the run: the original contents are intact, the deleted file is back, and the
    // new files were never created.
    EXPECT_EQ(ReadFile(dir + "/keep"), "host");
    EXPECT_EQ(ReadFile(dir + "/gone"), "host");
    EXPECT_FALSE(Exists(dir + "/new"));
    EXPECT_FALSE(Exists(etc_probe));

    // Each run starts from the fixture again: the first run's files are gone.
    const Result again = sb.Run([&] {
        // Any leftover from the first run would show up here; "<missing>" proves /etc starts from
        // the fixture again.
        Sandbox::Note("probe", ReadFile(etc_probe));
        Sandbox::Note("keep", ReadFile(dir + "/keep"));
        return 0;
    });
    ASSERT_TRUE(again.ok()) << again.Describe();
    EXPECT_EQ(again.notes.at("probe"), "<missing>");
    // The host's "host" content shows through once more, not the first run's "inside".
    EXPECT_EQ(again.notes.at("keep"), "host");
}

// Checks priority, facility and tag on the captured lines, the order of a burst larger than the
// socket queue, and lines sent by a separate program.
TEST(Sandbox, LogLinesAreCapturedWithPriorityAndFacility) {
    VEXO_REQUIRE_SANDBOX();
    constexpr int kBurst = 2000;  // more than a datagram queue holds unread
    // A temporary Sandbox over an empty Fixture; Run returns once the scenario has finished and
    // its log has been drained.
    const Result r = Sandbox(Fixture()).Run([] {
        // No openlog yet, so glibc uses its default identity, the program's short name, and the
        // LOG_USER facility.
        syslog(LOG_ERR, "sandbox probe %d", 7);
        openlog("vexo-test", LOG_PID, LOG_DAEMON);
        syslog(LOG_WARNING, "second: with a colon");
        // With nothing reading, 2000 datagrams would overflow a socket queue; all of them must
        // still arrive, in order.
        for (int i = 0; i < kBurst; ++i) syslog(LOG_DEBUG, "burst %d", i);
        closelog();
        // Programs the scenario runs log to the same socket.
        return std::system("logger -p local3.notice 'from logger'");
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // 2003 lines: the first probe, the openlog line, 2000 burst lines, and the one from logger.
    ASSERT_EQ(r.log.size(), static_cast<std::size_t>(kBurst + 3)) << r.Describe();

    const LogLine &first = r.log[0];
    EXPECT_EQ(first.text, "sandbox probe 7");
    EXPECT_EQ(first.priority, LOG_ERR);
    EXPECT_EQ(first.facility, LOG_USER);
    EXPECT_EQ(first.tag, program_invocation_short_name);

    const LogLine &second = r.log[1];
    EXPECT_EQ(second.text, "second: with a colon");
    EXPECT_EQ(second.priority, LOG_WARNING);
    EXPECT_EQ(second.facility, LOG_DAEMON);
    // LOG_PID makes the tag "vexo-test[<pid>]"; rfind at position 0 checks only that prefix.
    EXPECT_EQ(second.tag.rfind("vexo-test[", 0), 0u) << second.tag;

    for (int i = 0; i < kBurst; ++i) {
        // Index 2 + i skips the two probe lines before the burst, so line i of the burst must sit
        // at its send position.
        ASSERT_EQ(r.log[static_cast<std::size_t>(2 + i)].text, "burst " + std::to_string(i));
    }
    const LogLine &last = r.log.back();
    EXPECT_EQ(last.text, "from logger");
    EXPECT_EQ(last.priority, LOG_NOTICE);
    EXPECT_EQ(last.facility, LOG_LOCAL3);
    EXPECT_TRUE(r.Logged("probe 7", LOG_ERR));
    // The priority must match as well: the same text asked for at LOG_INFO is not found.
    EXPECT_FALSE(r.Logged("probe 7", LOG_INFO));
}

// A failed assertion's message: whose exit status it shows (the test's scenario function,
// or the program Exec ran), the notes that carry a started program's status, and the log
// line looked for besides the lines captured.
TEST(SandboxResult, DescribeNamesWhoseStatusAndTheLineLookedFor) {
    // A Result filled by hand, with no sandbox run, so Describe is checked on its own.
    Result scenario;
    // A raw wait status of 0 decodes as a normal exit with code 0.
    scenario.wait_status = 0;  // exited with 0
    scenario.notes["exit"] = "255";
    scenario.log.push_back({LOG_ERR, LOG_USER, "updater", "main:12 Start of the updater...", ""});
    // This failed lookup is remembered by the Result; Describe then reports it as "looked for ...
    // not captured".
    EXPECT_FALSE(scenario.Logged("fail to chdir", LOG_ERR));
    const std::string one = scenario.Describe();
    for (const char *part :
         {"the test's scenario function exited with 0\n", "note exit: 255\n",
          "looked for a log line containing \"fail to chdir\" at priority 3: not captured\n",
          "main:12 Start of the updater...\n"}) {
        EXPECT_NE(one.find(part), std::string::npos) << part << "\n---\n" << one;
    }
    // The wording must name the scenario function in full, never the short form.
    EXPECT_EQ(one.find("scenario exited"), std::string::npos) << one;

    Result program;
    program.program = "/patch/updater";
    // Shifting by 8 puts 62 in the exit-code byte of a wait status, so WEXITSTATUS gives 62 and
    // Describe names the program that ran.
    program.wait_status = 62 << 8;
    program.log.push_back({LOG_ERR, LOG_USER, "updater", "pre_check:88 Version not enough", ""});
    // LoggedAt compares with the line number replaced by N, so "pre_check:88 ..." matches
    // "pre_check:N Version not enough".
    EXPECT_TRUE(program.LoggedAt("pre_check", "Version not enough"));
    const std::string two = program.Describe();
    for (const char *part : {"/patch/updater exited with 62\n",
                             "looked for a log line equal to \"pre_check:N Version not enough\" "
                             "at priority 3: captured\n"}) {
        EXPECT_NE(two.find(part), std::string::npos) << part << "\n---\n" << two;
    }
}

// A runner whose syslog(3) already holds a connection to its own /dev/log must not have the
// sandbox's lines sent there.
TEST(Sandbox, LogLinesAreCapturedWhenTheRunnerHasSyslogOpen) {
    VEXO_REQUIRE_SANDBOX();
    // The host's /dev is replaced in a forked child, so the test process itself keeps its own
    // mount namespace and syslog state.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A private /dev with a listening /dev/log stands in for the host's syslog daemon.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("t", "/dev", "tmpfs", 0, nullptr) != 0) {
            _exit(10);
        }
        // The socket is bound at /dev/log on the private tmpfs, where a syslog daemon would
        // normally listen.
        const int host_log = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (::bind(host_log, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(11);
        // LOG_NDELAY makes glibc connect to /dev/log right away, so the process already holds a
        // syslog connection when the sandbox starts.
        openlog("runner", LOG_NDELAY, LOG_USER);  // connects now
        const Result r = Sandbox(Fixture()).Run([] {
            syslog(LOG_ERR, "inside line");
            return 0;
        });
        char buf[512];
        // A non-blocking read: any datagram waiting here means the inside line went to the
        // runner's socket instead of the sandbox's.
        const bool leaked = ::recv(host_log, buf, sizeof buf, MSG_DONTWAIT) > 0;
        // Each outcome gets its own exit code so the parent's assertion message can tell them
        // apart.
        _exit(!r.ok() ? 12 : leaked ? 13 : r.Logged("inside line", LOG_ERR) ? 0 : 14);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10/11: helper set-up, 12: run failed, 13: line went to "
                                     "the runner's log, 14: line not captured";
}

TEST(Sandbox, FixtureFilesAndKernelFilesAreVisibleInside) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // The fixture entries, in order: a file with mode 0600 and owner 1000:1001, a directory, a
    // symlink to that file, two kernel entries, an /etc/mtab that replaces the host's link, and a
    // kernel entry collected after the run.
    fx.File("/etc.defaults/vexoinfo.conf", "unique=\"vexo_x86\"\n", 0600, 1000, 1001)
        .Dir("/volume1/@tmp", 0700)
        .Link("/etc/vexo-link", "/etc.defaults/vexoinfo.conf")
        .Kernel("vexo_hw_version", "VX-1\n")
        .File("/etc/mtab", "fixture\n")  // a link on the host: replaced, not written through
        .Kernel("vexo_install_flag", "0")
        .Collect("/proc/sys/kernel/vexo_install_flag");
    const Result r = Sandbox(fx).Run([] {
        struct stat st {};
        ::stat("/etc.defaults/vexoinfo.conf", &st);
        // Read through the symlink, which also checks that links resolve to fixture files.
        Sandbox::Note("conf", ReadFile("/etc/vexo-link"));
        // The notes hold decimal text, so 0600 appears as "384" and is compared with
        // std::to_string(0600).
        Sandbox::Note("conf_mode", std::to_string(st.st_mode & 07777));
        Sandbox::Note("conf_owner", std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
        ::stat("/volume1/@tmp", &st);
        // Records 0 if the path is not a directory, so a wrong file type fails the mode check as
        // well.
        Sandbox::Note("dir_mode", std::to_string(S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0));
        Sandbox::Note("hw", ReadFile("/proc/sys/kernel/vexo_hw_version"));
        Sandbox::Note("mtab", ReadFile("/etc/mtab"));
        // The host's own entries stay readable beside the maker's.
        Sandbox::Note("cap_last_cap", ReadFile("/proc/sys/kernel/cap_last_cap"));
        Sandbox::Note("mounts", ReadFile("/proc/mounts"));
        // Writing into a fixture kernel entry must work; the collected file shows the "1" after
        // the run.
        return WriteFile("/proc/sys/kernel/vexo_install_flag", "1") ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("conf"), "unique=\"vexo_x86\"\n");
    EXPECT_EQ(r.notes.at("conf_mode"), std::to_string(0600));
    EXPECT_EQ(r.notes.at("conf_owner"), "1000:1001");
    EXPECT_EQ(r.notes.at("dir_mode"), std::to_string(0700));
    EXPECT_EQ(r.notes.at("hw"), "VX-1\n");
    EXPECT_EQ(r.notes.at("mtab"), "fixture\n");
    // A host entry the fixture does not replace must read the same inside as on the host.
    EXPECT_EQ(r.notes.at("cap_last_cap"), ReadFile("/proc/sys/kernel/cap_last_cap"));
    const std::string &mounts = r.notes.at("mounts");
    // The mount table shows the overlay root and fresh tmpfs mounts on /proc/sys/kernel and /tmp.
    EXPECT_NE(mounts.find("overlay / overlay"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /proc/sys/kernel tmpfs"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /tmp tmpfs"), std::string::npos) << mounts;
    EXPECT_EQ(r.File("/proc/sys/kernel/vexo_install_flag").content, "1");
    // Kernel entries the fixture adds exist only inside and never appear on the host's /proc.
    EXPECT_FALSE(Exists("/proc/sys/kernel/vexo_hw_version"));
}

TEST(Sandbox, TmpRunAndDevAreFresh) {
    VEXO_REQUIRE_SANDBOX();
    const std::string host_tmp = "/tmp/vexo-sandbox-host-" + std::to_string(::getpid());
    ASSERT_TRUE(WriteFile(host_tmp, "host"));
    Fixture fx;
    // Whole directories can be collected; their File state lists their entries and mode.
    fx.Collect("/tmp").Collect("/run").Collect("/dev").Collect("/dev/log").Collect("/dev/tty");
    const Result r = Sandbox(fx).Run([] {
        char zero[16];
        char random[16] = {};
        const int z = ::open("/dev/zero", O_RDONLY);
        const int n = ::open("/dev/null", O_WRONLY);
        const int u = ::open("/dev/urandom", O_RDONLY);
        // Filled with 1s first, so a read from /dev/zero that never happened cannot pass as a row
        // of zeros.
        std::memset(zero, 1, sizeof zero);
        const bool ok = z >= 0 && n >= 0 && u >= 0 && ::read(z, zero, sizeof zero) == 16 &&
                        ::write(n, "x", 1) == 1 && ::read(u, random, sizeof random) == 16;
        Sandbox::Note("zero", std::string(zero, sizeof zero));
        return ok ? 0 : 1;
    });
    ::unlink(host_tmp.c_str());
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File("/tmp").type, FileState::Directory);
    // Nothing of the host's but the way to a checkout that lies there.
    std::set<std::string> tmp, run;
    // fx.carry starts out with the default carried trees, so their first components under /tmp or
    // /run are the only entries the fresh directories may hold.
    for (const std::string &tree : fx.carry) {
        for (auto [dir, names] : {std::pair{"/tmp/", &tmp}, std::pair{"/run/", &run}}) {
            // Both prefixes are 5 characters long, so substr(5, ...) takes the first component,
            // for example "/tmp/abc/build" gives "abc"; with no further '/', find returns npos and
            // the rest of the path is taken.
            if (tree.rfind(dir, 0) == 0) names->insert(tree.substr(5, tree.find('/', 5) - 5));
        }
    }
    EXPECT_EQ(r.File("/tmp").entries, std::vector<std::string>(tmp.begin(), tmp.end()));
    // 01777 is the sticky bit plus read, write and search for everyone.
    EXPECT_EQ(r.File("/tmp").mode & 07777, 01777u);
    EXPECT_EQ(r.File("/run").entries, std::vector<std::string>(run.begin(), run.end()));
    // The full, sorted set of /dev entries: anything from the host's /dev would make the lists
    // differ.
    const std::vector<std::string> dev = {"fd",     "full",   "log",    "null",   "ptmx",
                                          "pts",    "random", "shm",    "stderr", "stdin",
                                          "stdout", "tty",    "urandom", "zero"};
    EXPECT_EQ(r.File("/dev").entries, dev);
    EXPECT_TRUE(S_ISSOCK(r.File("/dev/log").mode));
    EXPECT_TRUE(S_ISCHR(r.File("/dev/tty").mode));
    EXPECT_EQ(r.notes.at("zero"), std::string(16, '\0'));
}

// A checkout anywhere, /tmp included: the programs of a build tree there run inside, over the
// sandbox's fresh /tmp, and what they write there stays inside.
TEST(Sandbox, ReachesABuildTreeUnderTmp) {
    VEXO_REQUIRE_SANDBOX();
    // The scratch tree under the host's /tmp stands for a checkout there; it holds a copy of the
    // runner program so the tree has something to execute.
    HostScratch tree("/tmp");
    const std::string program = tree.path() + "/build/vexo-sandbox";
    ASSERT_EQ(::mkdir((tree.path() + "/build").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(program, ReadFile(VEXO_SANDBOX_RUNNER)));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // A host file next to the tree but not inside it; no case may make it visible inside.
    const std::string sibling = tree.path() + "-sibling";
    ASSERT_TRUE(WriteFile(sibling, "host"));
    struct Case {
        const char *name;
        std::vector<std::string> carry;
        std::string program;
        int exit_code;  // 127: it cannot be started
    };
    // The last case passes an empty carry list, so not even the build's own trees come along and
    // the copy under /tmp cannot be found.
    const Case cases[] = {
        {"this build's own trees, carried by default", vexo::test::BuildTrees(),
         VEXO_SANDBOX_RUNNER, 0},
        {"a tree under /tmp, carried", {tree.path()}, program, 0},
        {"a tree inside a carried one comes with it", {tree.path() + "/build", tree.path()},
         program, 0},
        {"not carried: the fresh /tmp hides it", {}, program, 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        fx.carry = c.carry;
        fx.Collect(sibling);
        // Exec runs the program with the given arguments inside and reports its status as the
        // Result's exit status.
        const Result r = Sandbox(fx).Exec({c.program, "--help"});
        // An empty error means the sandbox itself worked; only the program's exit code differs
        // between the cases.
        EXPECT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.exit_code(), c.exit_code) << r.Describe();
        EXPECT_FALSE(r.File(sibling).exists());
    }

    Fixture fx;
    // Carry adds the tree to the default carry list; the write under it must still land only
    // inside.
    fx.Carry(tree.path()).Collect(tree.path() + "/build/new");
    const Result r =
        Sandbox(fx).Run([&] { return WriteFile(tree.path() + "/build/new", "inside") ? 0 : 1; });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File(tree.path() + "/build/new").content, "inside");
    EXPECT_FALSE(Exists(tree.path() + "/build/new"));
    ::unlink(sibling.c_str());
}

TEST(Sandbox, ParallelSandboxesDoNotSeeEachOther) {
    VEXO_REQUIRE_SANDBOX();
    // Two pipes: sandbox i writes to ready[i] and waits to read ready[1 - i], a two-way handshake.
    int ready[2][2];
    ASSERT_EQ(::pipe(ready[0]), 0);
    ASSERT_EQ(::pipe(ready[1]), 0);
    Result result[2];
    // Makes one scenario per sandbox; self is captured by value and the pipe array by reference.
    auto scenario = [&](int self) {
        return [&ready, self] {
            const std::string me = std::to_string(self), other = std::to_string(1 - self);
            WriteFile("/etc/vexo-parallel-" + me, me);
            WriteFile("/tmp/vexo-parallel-" + me, me);
            // Both sandboxes are up at the same time before either looks.
            if (::write(ready[self][1], "x", 1) != 1) return 2;
            pollfd p{ready[1 - self][0], POLLIN, 0};
            // Waits at most 60000 ms; exit codes 2 and 3 mark a handshake failure rather than a
            // visibility failure.
            if (::poll(&p, 1, 60000) != 1) return 3;
            Sandbox::Note("other_etc", Exists("/etc/vexo-parallel-" + other) ? "seen" : "absent");
            Sandbox::Note("other_tmp", Exists("/tmp/vexo-parallel-" + other) ? "seen" : "absent");
            Sandbox::Note("own", ReadFile("/etc/vexo-parallel-" + me));
            return 0;
        };
    };
    // Both sandboxes run on their own threads so their lifetimes overlap; each thread writes only
    // its own slot of result.
    std::thread a([&] { result[0] = Sandbox(Fixture()).Run(scenario(0)); });
    std::thread b([&] { result[1] = Sandbox(Fixture()).Run(scenario(1)); });
    a.join();
    b.join();
    // Closed only after both threads have joined, because either scenario may still be using the
    // pipes until then.
    for (int fd : {ready[0][0], ready[0][1], ready[1][0], ready[1][1]}) ::close(fd);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(result[i].ok()) << result[i].Describe();
        EXPECT_EQ(result[i].notes.at("other_etc"), "absent");
        EXPECT_EQ(result[i].notes.at("other_tmp"), "absent");
        EXPECT_EQ(result[i].notes.at("own"), std::to_string(i));
    }
    // Writes to /etc inside either sandbox never reach the host.
    EXPECT_FALSE(Exists("/etc/vexo-parallel-0"));
    EXPECT_FALSE(Exists("/etc/vexo-parallel-1"));
}

// Scans the numeric entries of /proc and compares each process's comm, which ends in a newline,
// with the name; if /proc cannot be opened it reports false.
bool HostHasProcessNamed(const std::string &name) {
    DIR *d = ::opendir("/proc");
    bool found = false;
    while (const dirent *e = d != nullptr ? ::readdir(d) : nullptr) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' &&
            ReadFile(std::string("/proc/") + e->d_name + "/comm") == name + "\n") {
            found = true;
        }
    }
    if (d != nullptr) ::closedir(d);
    return found;
}

TEST(Sandbox, StatusSignalTimeoutAndLeftoverProcesses) {
    VEXO_REQUIRE_SANDBOX();
    // A scenario's return value becomes the exit code; anything but 0 makes ok() false.
    const Result three = Sandbox(Fixture()).Run([] { return 3; });
    EXPECT_TRUE(three.exited()) << three.Describe();
    EXPECT_EQ(three.exit_code(), 3);
    EXPECT_FALSE(three.ok());

    const Result killed = Sandbox(Fixture()).Run([] {
        ::kill(::getpid(), SIGKILL);
        return 0;
    });
    EXPECT_FALSE(killed.exited());
    EXPECT_EQ(killed.term_signal(), SIGKILL) << killed.Describe();

    // Whatever the scenario leaves running dies with the sandbox.
    const std::string name = "vexoleft" + std::to_string(::getpid() % 100000);
    const Result leftover = Sandbox(Fixture()).Run([&] {
        // The forked child pauses forever under that name; after Run returns, no host process may
        // still carry it.
        if (::fork() == 0) {
            ::prctl(PR_SET_NAME, name.c_str());
            for (;;) ::pause();
        }
        return 0;
    });
    EXPECT_TRUE(leftover.ok()) << leftover.Describe();
    EXPECT_FALSE(HostHasProcessNamed(name));

    Fixture slow;
    slow.timeout_seconds = 1;
    const Result late = Sandbox(slow).Run([] {
        ::sleep(120);
        return 0;
    });
    // The time-out is reported through error, with the fixture's limit of 1 second in the text.
    EXPECT_NE(late.error.find("did not finish within 1 s"), std::string::npos)
        << late.Describe();
    EXPECT_FALSE(late.ok());
}

TEST(Sandbox, SystemCall405AnswersWithTheFixtureResult) {
    VEXO_REQUIRE_SANDBOX();
    // For each answer the fixture gives, system call 405 must return 0 when the answer is 0, and
    // otherwise -1 with that errno.
    for (int answer : {0, ENOSYS, EPERM, EIO}) {
        SCOPED_TRACE(Errno(answer));
        Fixture fx;
        fx.syscall405 = answer;
        const Result r = Sandbox(fx).Run([] {
            // Cleared first, and read only when rc < 0, so a stale errno cannot pass for the
            // answer.
            errno = 0;
            const long rc = ::syscall(405, 0L, 0L, 0L, 0L, 0L, 0L);
            Sandbox::Note("rc", std::to_string(rc));
            Sandbox::Note("errno", Errno(rc < 0 ? errno : 0));
            return 0;
        });
        // Called before the assertions, since a host that cannot install this filter produces no
        // notes to check.
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("rc"), answer == 0 ? "0" : "-1");
        EXPECT_EQ(r.notes.at("errno"), Errno(answer));
    }
}

TEST(Sandbox, InstantSleepAnswersEverySleepAtOnce) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.instant_sleep = true;
    fx.syscall405 = EPERM;  // both answers live in one filter
    fx.timeout_seconds = 20;
    // An hour of sleeping through each interface finishes well inside the sandbox's limit.
    const Result r = Sandbox(fx).Run([] {
        // One hour per call; the 20 second limit is reached long before that unless every sleep
        // returns at once.
        const timespec hour{3600, 0};
        timespec rem{};
        Sandbox::Note("nanosleep", std::to_string(::nanosleep(&hour, &rem)));
        Sandbox::Note("clock_nanosleep",
                      std::to_string(::clock_nanosleep(CLOCK_MONOTONIC, 0, &hour, nullptr)));
        // sleep returns the seconds left over, so "0" means it reports that the full hour passed.
        Sandbox::Note("sleep", std::to_string(::sleep(3600)));
        // 999999 microseconds is the largest value POSIX requires usleep to accept.
        Sandbox::Note("usleep", std::to_string(::usleep(999999)));
        errno = 0;
        const long rc = ::syscall(405, 0L, 0L, 0L, 0L, 0L, 0L);
        Sandbox::Note("405", std::to_string(rc) + " " + Errno(rc < 0 ? errno : 0));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const char *call : {"nanosleep", "clock_nanosleep", "sleep", "usleep"}) {
        EXPECT_EQ(r.notes.at(call), "0") << call;
    }
    // The 405 answer still comes through with the instant sleeps in place.
    EXPECT_EQ(r.notes.at("405"), "-1 " + Errno(EPERM));
}

// Requests that the kernel would carry only partly (a value as the argument, a table larger
// than the number encodes) are answered by the test process, which reads and writes the
// caller's memory itself; every other request still reaches the kernel.
TEST(Sandbox, DeviceRequestsAreAnsweredByTheTestProcess) {
    VEXO_REQUIRE_SANDBOX();
    // The three requests the relay answers; any other request on the device goes to the kernel.
    constexpr uint32_t kByValue = 0x40044D18, kTableIn = 0x40044D19, kTableOut = 0x80044D1A;
    // The backing file lies under /var/tmp, which the sandbox does not replace; its device and
    // inode identify it to the relay.
    HostScratch host("/var/tmp");
    const std::string device = host.path() + "/device";
    WriteFile(device, "");
    struct stat want {};
    ASSERT_EQ(::stat(device.c_str(), &want), 0);

    std::mutex mutex;
    std::vector<std::string> seen;  // request, argument or table, and whether the file matched
    Fixture fx;
    fx.Bind(device, "/dev/unit0");
    fx.timeout_seconds = 30;
    // The relay lists the requests it takes and a handler called in the test process; the handler
    // returns the value and errno the caller sees.
    fx.device_requests = vexo::test::DeviceRequestRelay{
        {kByValue, kTableIn, kTableOut}, [&](const vexo::test::DeviceRequest &call) {
            std::string what = std::to_string(call.request) + " ";
            // Compares the file the caller's descriptor points to with the host file bound at
            // /dev/unit0.
            const bool ours = call.dev == want.st_dev && call.ino == want.st_ino;
            vexo::test::DeviceAnswer answer;
            if (call.request == kByValue) {
                what += std::to_string(call.arg);
                // Only the argument 967 is accepted, answered with a return value of 5; any other
                // value gets EINVAL.
                answer = call.arg == 967 ? vexo::test::DeviceAnswer{5, 0}
                                         : vexo::test::DeviceAnswer{0, EINVAL};
            } else if (call.request == kTableIn) {
                uint32_t table[8];
                // Reads the caller's table from its memory at the address passed; if that read
                // fails, the caller gets EFAULT.
                if (call.Read(call.arg, table, sizeof table)) {
                    for (uint32_t v : table) what += std::to_string(v) + ",";
                } else {
                    answer.error = EFAULT;
                }
            } else {
                uint32_t pairs[16];
                // The values 1000 to 1015 are written into the caller's buffer, where the child
                // checks the first and last.
                for (uint32_t j = 0; j < 16; ++j) pairs[j] = 1000 + j;
                if (!call.Write(call.arg, pairs, sizeof pairs)) answer.error = EFAULT;
            }
            // Taken before touching seen, so the handler can run while the test thread is doing
            // other work.
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(what + (ours ? " ours" : " other"));
            return answer;
        }};
    const Result r = Sandbox(fx).Run([] {
        const int fd = ::open("/dev/unit0", O_RDWR);
        const auto call = [fd](uint32_t request, unsigned long arg) {
            errno = 0;
            const int rc = ::ioctl(fd, request, arg);
            return std::to_string(rc) + " " + Errno(rc < 0 ? errno : 0);
        };
        Sandbox::Note("by_value", call(kByValue, 967));
        Sandbox::Note("refused", call(kByValue, 968));
        uint32_t table[8] = {16, 200, 300, 4, 1, 1, 10, 10};
        Sandbox::Note("table_in", call(kTableIn, reinterpret_cast<unsigned long>(table)));
        // A child process is answered as well; its memory is its own.
        const pid_t child = ::fork();
        if (child == 0) {
            // Zeroed, so 1000 and 1015 can only come from the relay's write into this child's
            // memory.
            uint32_t pairs[16] = {};
            const std::string rc = call(kTableOut, reinterpret_cast<unsigned long>(pairs));
            _exit(rc == "0 0" && pairs[0] == 1000 && pairs[15] == 1015 ? 0 : 1);
        }
        int st = 0;
        ::waitpid(child, &st, 0);
        Sandbox::Note("child", std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1));
        // Address 8 cannot be written, so the relay's Write fails and the caller sees EFAULT.
        Sandbox::Note("bad_address", call(kTableOut, 8));
        // Another request on the same file goes to the kernel, which does not know it.
        Sandbox::Note("other", call(0x40044D17, 0));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("by_value"), "5 0");
    EXPECT_EQ(r.notes.at("refused"), "-1 EINVAL");
    EXPECT_EQ(r.notes.at("table_in"), "0 0");
    EXPECT_EQ(r.notes.at("child"), "0");
    EXPECT_EQ(r.notes.at("bad_address"), "-1 EFAULT");
    EXPECT_EQ(r.notes.at("other"), "-1 ENOTTY");
    // Write requests add nothing after "request ", hence the double space; both table-out calls,
    // the child's and the one with the bad address, are logged, while the kernel-bound request
    // never reaches the handler.
    const std::vector<std::string> expected = {
        std::to_string(kByValue) + " 967 ours",
        std::to_string(kByValue) + " 968 ours",
        std::to_string(kTableIn) + " 16,200,300,4,1,1,10,10, ours",
        std::to_string(kTableOut) + "  ours",
        std::to_string(kTableOut) + "  ours",
    };
    EXPECT_EQ(seen, expected);
}

TEST(Sandbox, OwnHostNameAndNetwork) {
    VEXO_REQUIRE_SANDBOX();
    char host[256] = {};
    // One byte less than the buffer, so the zeroed last byte always ends the string.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_STRNE(host, "VEXO-TEST");
    Fixture fx;
    fx.hostname = "VEXO-TEST";
    fx.network = true;
    // Collecting /sys/class/net shows which interfaces the sandbox has: only loopback, brought up.
    fx.Collect("/sys/class/net");
    const Result r = Sandbox(fx).Run([] {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        Sandbox::Note("hostname", name);
        Sandbox::Note("proc_hostname", ReadFile("/proc/sys/kernel/hostname"));
        Sandbox::Note("lo_flags", ReadFile("/sys/class/net/lo/flags"));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("hostname"), "VEXO-TEST");
    EXPECT_EQ(r.notes.at("proc_hostname"), "VEXO-TEST\n");
    EXPECT_EQ(r.File("/sys/class/net").entries, std::vector<std::string>{"lo"});
    // The flags file holds hexadecimal text; bit 1 is the interface's up flag.
    EXPECT_EQ(std::stoul(r.notes.at("lo_flags"), nullptr, 16) & 1u, 1u) << "lo is not up";
    char after[256] = {};
    ::gethostname(after, sizeof after - 1);
    // Setting the hostname inside must leave the test process's own hostname unchanged.
    EXPECT_STREQ(after, host);
}

// The hooks later device stand-ins use: host files bound on device names, device nodes.
TEST(Sandbox, BindsAndDeviceNodes) {
    VEXO_REQUIRE_SANDBOX();
    HostScratch tmp("/tmp");  // the sandbox hides the host's /tmp; its binds still reach it
    const std::string flash = tmp.path() + "/flash", bios = tmp.path() + "/bios";
    ASSERT_TRUE(WriteFile(flash, "FLASH"));
    ASSERT_TRUE(WriteFile(bios, "BIOS"));
    Fixture fx;
    // Binds map host files onto device names; the third argument true makes the bind read-only,
    // and the node is a character device with mode 0620, major 1, minor 3, the Linux null device.
    fx.Bind(flash, "/dev/mtd0")
        .Bind(bios, "/dev/vexobios", true)
        .Node("/dev/vexo-null", S_IFCHR | 0620, 1, 3)
        .Collect("/dev/vexo-null");
    const Result r = Sandbox(fx).Run([] {
        Sandbox::Note("mtd0", ReadFile("/dev/mtd0"));
        const int fd = ::open("/dev/mtd0", O_WRONLY);
        // Overwrites the first byte, so the host file changes from "FLASH" to "XLASH".
        const bool wrote = fd >= 0 && ::pwrite(fd, "X", 1, 0) == 1;
        const int ro = ::open("/dev/vexobios", O_WRONLY);
        // Opening the read-only bind for writing must fail with EROFS; the errno name becomes the
        // note.
        Sandbox::Note("bios_write", ro < 0 ? Errno(errno) : "opened");
        const int null = ::open("/dev/vexo-null", O_WRONLY);
        return wrote && null >= 0 && ::write(null, "x", 1) == 1 ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("mtd0"), "FLASH");
    EXPECT_EQ(ReadFile(flash), "XLASH");  // a bind reaches its host file by design
    EXPECT_EQ(r.notes.at("bios_write"), "EROFS");
    EXPECT_EQ(ReadFile(bios), "BIOS");
    // The collected mode holds the file type and the permission bits exactly as the fixture gave
    // them.
    EXPECT_EQ(r.File("/dev/vexo-null").mode, static_cast<mode_t>(S_IFCHR | 0620));
}

// Mounts come after nodes and binds, in the fixture's order, and before prepare.
TEST(Sandbox, MountsInOrderBeforePrepare) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // The inner mount sits on a directory inside the outer one, so it only works if the outer is
    // mounted first; "mode=0750" sets the outer root's permissions.
    fx.Mount("vexo-outer", "/mnt/outer", "tmpfs", 0, "size=1m,mode=0750")
        .Mount("vexo-inner", "/mnt/outer/inner", "tmpfs", MS_RDONLY)
        .Collect("/mnt/outer");
    // Runs inside after the mounts; throwing makes the run fail, which shows the inner read-only
    // mount must already be in place.
    fx.prepare = [] {
        struct statfs fs {};
        if (::statfs("/mnt/outer/inner", &fs) != 0 || (fs.f_flags & ST_RDONLY) == 0) {
            throw std::runtime_error("the inner mount is not in place for prepare");
        }
    };
    const Result r = Sandbox(fx).Run([] {
        std::string mounts;
        std::istringstream in(ReadFile("/proc/mounts"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("vexo-outer ", 0) == 0 || line.rfind("vexo-inner ", 0) == 0) {
                // Keeps the first three fields, source, target and type, ending at the third
                // space, then " ro" or " rw" from the options, for example "vexo-inner
                // /mnt/outer/inner tmpfs ro".
                mounts += line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1)) +
                          (line.find(" ro,") != std::string::npos ? " ro" : " rw") + "\n";
            }
        }
        Sandbox::Note("mounts", mounts);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("mounts"),
              "vexo-outer /mnt/outer tmpfs rw\nvexo-inner /mnt/outer/inner tmpfs ro\n");
    EXPECT_EQ(r.File("/mnt/outer").mode & 07777, 0750u);
    // Mount points created inside never appear on the host.
    EXPECT_FALSE(Exists("/mnt/outer/inner")) << "nothing reaches the host";
}

TEST(Sandbox, WithoutRootItReportsWhyInsteadOfRunning) {
    // Unavailable gives the reason a sandbox cannot run; a Run in that case must report it in
    // unavailable, leave error empty and not be ok.
    auto check = [] {
        const std::string why = Sandbox::Unavailable();
        const Result r = Sandbox(Fixture()).Run([] { return 0; });
        return why.find("root") != std::string::npos && r.unavailable == why &&
               r.error.empty() && !r.ok();
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped before the user, because once the user is not root the group can no
        // longer be changed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        _exit(check() ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST(SandboxLog, ParsesTheDatagramForms) {
    // Each datagram's priority value is facility times 8 plus severity: 11 is user and err, 28 is
    // daemon and warning, 190 is local7 and info, 13 is user and notice.
    const struct {
        const char *name;
        std::string datagram;
        int priority, facility;
        const char *tag, *text;
    } cases[] = {
        {"syslog(3)", std::string("<11>Jan  5 01:02:03 updater: file.c:12 failed") + '\0', LOG_ERR,
         LOG_USER, "updater", "file.c:12 failed"},
        {"with pid", "<28>Dec 31 23:59:59 vexo[42]: a: b\n", LOG_WARNING, LOG_DAEMON, "vexo[42]",
         "a: b"},
        {"no timestamp", "<190>tag: text", LOG_INFO, LOG_LOCAL7, "tag", "text"},
        {"no tag", "<13>just text", LOG_NOTICE, LOG_USER, "", "just text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LogLine l = vexo::test::ParseLogLine(c.datagram);
        EXPECT_EQ(l.priority, c.priority);
        EXPECT_EQ(l.facility, c.facility);
        EXPECT_EQ(l.tag, c.tag);
        EXPECT_EQ(l.text, c.text);
    }
}

TEST(SandboxLog, LinesWithoutLineNumbers) {
    const struct {
        const char *text, *want;
    } cases[] = {
        {"file_touch:123 file exist: /tmp/x", "file_touch:N file exist: /tmp/x"},
        {"update_log2:7 a:9 b", "update_log2:N a:9 b"},  // only the leading location
        {"file_touch:12", "file_touch:12"},              // no text after the location
        {"file_touch: 12 x", "file_touch: 12 x"},        // no number
        {"File:12 x", "File:12 x"},                      // not a source stem
        {"Failed to touch '/tmp/.dualhead'", "Failed to touch '/tmp/.dualhead'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vexo::test::WithoutLineNumber(c.text), c.want) << c.text;
    }
    vexo::test::Result r;
    r.log = {{LOG_ERR, LOG_USER, "", "flash_step:40 erase failed", ""},
             {LOG_INFO, LOG_USER, "", "flash_step:41 erased", ""},
             {LOG_ERR, LOG_AUTH, "", "no location", ""}};
    // Lines with no argument returns every line, with its line number replaced by N.
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"flash_step:N erase failed",
                                                   "flash_step:N erased", "no location"}));
    // Filters by priority only: the LOG_AUTH line at LOG_ERR is kept, the LOG_INFO line is
    // dropped.
    EXPECT_EQ(r.Lines(LOG_ERR),
              (std::vector<std::string>{"flash_step:N erase failed", "no location"}));
    EXPECT_TRUE(r.LoggedAt("flash_step", "erase failed"));
    EXPECT_FALSE(r.LoggedAt("flash_step", "erase"));     // the text matched whole
    EXPECT_FALSE(r.LoggedAt("flash_step", "erased"));    // at LOG_ERR only by default
    EXPECT_TRUE(r.LoggedAt("flash_step", "erased", LOG_INFO));
    EXPECT_FALSE(r.LoggedAt("flash", "erase failed"));   // the whole stem
}

// The standalone runner, as later tests start the updater itself.
TEST(SandboxRunner, RunsACommandWithTheFixtureAndPrintsItsLog) {
    VEXO_REQUIRE_SANDBOX();
    std::vector<std::string> args;
    // VEXO_EMULATOR is split on whitespace and its words go before the runner; when it is empty
    // the runner is started directly.
    std::istringstream emulator(VEXO_EMULATOR);
    for (std::string word; emulator >> word;) args.push_back(word);
    // The --file content "hello " has a space and no newline, and the kernel entry "VX" has none
    // either, so cat writes "hello VX" and grep -c adds "1\n", giving "hello VX1\n"; the 1m size
    // shows in /proc/mounts as 1024k.
    for (const char *a :
         {VEXO_SANDBOX_RUNNER, "--file", "/etc/vexo-runner=hello ", "--kernel", "vexo_model=VX",
          "--mount", "/mnt/t=vexo-t:tmpfs:ro,size=1m", "--collect", "/tmp/out", "--", "/bin/sh",
          "-c",
          "cat /etc/vexo-runner /proc/sys/kernel/vexo_model > /tmp/out; "
          "grep -c '^vexo-t /mnt/t tmpfs ro,.*size=1024k' /proc/mounts >> /tmp/out; "
          "logger -p daemon.err runner-line; exit 7"}) {
        args.emplace_back(a);
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only if execvp fails; 127 is the usual code for a command that cannot be
        // started.
        _exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << output;
    // The runner exits with the shell's exit code, 7.
    EXPECT_EQ(WEXITSTATUS(st), 7) << output;
    // The runner prints each collected path with whether it exists, followed by its content.
    EXPECT_NE(output.find("collected /tmp/out (present)\nhello VX1\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("log daemon.err"), std::string::npos) << output;
    EXPECT_NE(output.find(": runner-line"), std::string::npos) << output;
}

// Later tests run the cross-built updater itself: a program of the tests' own architecture
// starts inside (through the emulator in the armv7 build).
TEST(SandboxRunner, ExecStartsAProgramOfTheTestsArchitecture) {
    VEXO_REQUIRE_SANDBOX();
    // Bound in: the build tree itself is hidden inside when the checkout lies under /tmp.
    Fixture fx;
    // Bound read-only at a fixed path, so the program can be found whether or not the build tree
    // is visible inside.
    fx.Bind(VEXO_SANDBOX_RUNNER, "/vexo-test/vexo-sandbox", true);
    const Result r = Sandbox(fx).Exec({"/vexo-test/vexo-sandbox", "--help"});
    EXPECT_TRUE(r.ok()) << r.Describe();
    const Result missing = Sandbox(Fixture()).Exec({"/no/such/program"});
    // A program that cannot be started gives 127, and Describe names that program as the one that
    // exited.
    EXPECT_EQ(missing.exit_code(), 127) << missing.Describe();
    EXPECT_NE(missing.Describe().find("/no/such/program exited with 127"), std::string::npos)
        << missing.Describe();
}

}  // namespace
