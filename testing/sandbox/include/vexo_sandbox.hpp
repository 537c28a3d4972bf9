// The appliance sandbox: runs a scenario in a fresh process that sees the machine as an
// appliance would (private mounts over an overlay of the host root, fresh /tmp, /run and
// /dev, the maker's kernel files, a /dev/log the runner reads), while the host stays
// untouched.
//
//   vexo::test::Fixture fx;
//   fx.File("/etc.defaults/vexoinfo.conf", "unique=\"vexo_x86\"\n").Kernel("vexo_hw", "1");
//   fx.Collect("/etc/vexoinfo.conf");
//   auto r = vexo::test::Sandbox(fx).Run([] { return Probe() == 0 ? 0 : 1; });
//   VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
//   EXPECT_TRUE(r.ok()) << r.Describe();
//   EXPECT_TRUE(r.Logged("text", LOG_ERR));
//   EXPECT_EQ(r.File("/etc/vexoinfo.conf").content, "...");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::test {

struct FileSpec {
    std::string path;  // absolute path inside the sandbox
    std::string content;
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct DirSpec {
    std::string path;
    mode_t mode = 0755;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct LinkSpec {
    std::string path;
    std::string target;
};

// A device node made with mknod inside the sandbox's /dev (or anywhere else).
struct NodeSpec {
    std::string path;
    mode_t mode;  // S_IFCHR or S_IFBLK with the permission bits
    unsigned major;
    unsigned minor;
};

// A host file or directory bound onto a path inside (flash simulator files on /dev/mtdN, a
// pty on /dev/ttyS1, a loop device on /dev/sda1 ...). The target is created when missing.
struct BindSpec {
    std::string source;  // host path, resolved before the sandbox is built
    std::string target;  // path inside
    bool read_only = false;
};

// A filesystem mounted inside once the nodes and binds are in place, before prepare: a block
// device of the fixture under its appliance name (so /proc/mounts shows that name), a tmpfs
// ... The target directory is made when missing.
struct MountSpec {
    std::string source;
    std::string target;
    std::string fstype;
    unsigned long flags = 0;  // MS_RDONLY ...
    std::string data;         // the filesystem's options, empty for none
};

// A device request (ioctl) that the sandbox's seccomp user-notification filter stopped and
// handed to the test process: who asked, on which file, with what argument.
struct DeviceRequest {
    pid_t pid = 0;        // the caller, as the test process numbers it
    int fd = -1;          // the caller's descriptor
    dev_t dev = 0;        // the file behind it (stat through /proc/<pid>/fd/<fd>)
    ino_t ino = 0;
    uint32_t request = 0;
    uint64_t arg = 0;     // the argument: a value, or an address in the caller
    // The caller's memory at an address (process_vm_readv / process_vm_writev); false when
    // it cannot be read or written whole.
    bool Read(uint64_t address, void *out, std::size_t n) const;
    bool Write(uint64_t address, const void *in, std::size_t n) const;
};

// What the stopped call returns: `value`, or -1 with errno `error` when that is not 0.
struct DeviceAnswer {
    int64_t value = 0;
    int error = 0;
};

// Device requests answered by the test process instead of the kernel: ioctl calls inside
// with one of `requests` wait while `answer` runs on a thread of the test process (for a
// driver request that FUSE cannot carry). Needs seccomp (refused under qemu-user).
struct DeviceRequestRelay {
    std::vector<uint32_t> requests;
    std::function<DeviceAnswer(const DeviceRequest &)> answer;
};

// The source and build trees of this build. A checkout under /tmp or /run would be hidden by
// the sandbox's fresh trees there; a fixture carries these by default.
std::vector<std::string> BuildTrees();

struct Fixture {
    std::vector<DirSpec> dirs;                  // made first, parents as needed
    std::vector<FileSpec> files;                // then files (parents made 0755)
    std::vector<LinkSpec> links;                // then symbolic links
    std::map<std::string, std::string> kernel;  // name -> content under /proc/sys/kernel
    std::vector<NodeSpec> nodes;                // then device nodes
    std::vector<BindSpec> binds;                // then bind mounts
    std::vector<MountSpec> mounts;              // then mounts, in order
    std::optional<std::string> hostname;        // set: own UTS namespace with this name
    bool network = false;                       // own network namespace, only lo (up)
    // The answer to system call 405: unset leaves it alone, 0 makes it succeed, an errno
    // value (ENOSYS, EPERM ...) makes it fail with that error.
    std::optional<int> syscall405;
    // Set: nanosleep and clock_nanosleep return 0 at once inside, and semtimedop with a time
    // limit fails with EAGAIN at once (its limit passed), so the product's real waits (polls,
    // settling delays, cluster waits and lock waits of minutes) cost nothing; the test asserts
    // the polls and log lines instead of the time. Needs seccomp (refused under qemu-user).
    bool instant_sleep = false;
    // Set: the ioctl calls it names are answered by the test process.
    std::optional<DeviceRequestRelay> device_requests;
    std::vector<std::string> collect;  // paths read back after the scenario (Result::files)
    // Host directories under /tmp or /run that stay reachable at the same path inside, over
    // the fresh trees there, each an overlay of its own (writes stay inside). Elsewhere a
    // host directory is reachable anyway.
    std::vector<std::string> carry = BuildTrees();
    // Runs inside as root after the fixture is laid down, before the scenario; a throw
    // fails the setup.
    std::function<void()> prepare;
    unsigned timeout_seconds = 120;  // the whole sandbox is killed after this (0: never)

    Fixture &File(std::string path, std::string content, mode_t mode = 0644, uid_t uid = 0,
                  gid_t gid = 0);
    Fixture &Dir(std::string path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
    Fixture &Link(std::string path, std::string target);
    Fixture &Kernel(std::string name, std::string content);
    Fixture &Node(std::string path, mode_t mode, unsigned major, unsigned minor);
    Fixture &Bind(std::string source, std::string target, bool read_only = false);
    Fixture &Mount(std::string source, std::string target, std::string fstype,
                   unsigned long flags = 0, std::string data = "");
    Fixture &Collect(std::string path);
    Fixture &Carry(std::string path);
};

// One syslog line as the sandbox's /dev/log received it.
struct LogLine {
    int priority = 0;  // LOG_EMERG ... LOG_DEBUG
    int facility = 0;  // LOG_USER, LOG_DAEMON ... (already shifted, comparable to LOG_*)
    std::string tag;   // program name (and "[pid]") before ": "
    std::string text;  // the message
    std::string raw;   // the datagram as sent
};

// A path read back after the scenario.
struct FileState {
    enum Type { Missing, Regular, Directory, Symlink, Other };
    Type type = Missing;
    mode_t mode = 0;  // permission bits and type
    uid_t uid = 0;
    gid_t gid = 0;
    std::string content;               // Regular
    std::string target;                // Symlink
    std::vector<std::string> entries;  // Directory, sorted, without . and ..
    bool exists() const { return type != Missing; }
};

// A line's text with its leading source location "stem:123 " written "stem:N ", so that an
// expected line does not change with the line it is logged from; other texts as they are.
std::string WithoutLineNumber(std::string_view text);

struct Result {
    std::string unavailable;  // set: the sandbox cannot run here; the reason (skip the test)
    std::string error;        // set: building or running the sandbox failed (fail the test)
    int wait_status = -1;     // the scenario's wait status
    std::string program;      // Exec: the program that was the scenario; Run: empty
    std::vector<LogLine> log;
    std::map<std::string, std::string> notes;  // Sandbox::Note calls of the scenario
    std::map<std::string, FileState> files;    // the fixture's collect paths

    bool exited() const;
    int exit_code() const;    // -1 unless exited
    int term_signal() const;  // 0 unless killed by a signal
    bool ok() const { return unavailable.empty() && error.empty() && exit_code() == 0; }
    // True when a captured line's text contains `text` (and has `priority` when >= 0).
    bool Logged(std::string_view text, int priority = -1) const;
    // The captured lines (those at `priority` when >= 0) in order, each as
    // WithoutLineNumber gives it: "stem:N text".
    std::vector<std::string> Lines(int priority = -1) const;
    // True when the line "<stem>:<line> <text>" was captured at `priority` (3: LOG_ERR), text
    // matched whole.
    bool LoggedAt(std::string_view stem, std::string_view text, int priority = 3) const;
    // A collected path; Missing for a path not collected.
    const FileState &File(const std::string &path) const;
    // Status, error, notes and log in a few lines, for assertion messages, with the last
    // log line asked for by Logged or LoggedAt and whether it was found.
    std::string Describe() const;

private:
    mutable std::string asked_;  // the last log question and its answer, for Describe
};

class Sandbox {
public:
    explicit Sandbox(Fixture fixture) : fixture_(std::move(fixture)) {}

    // Builds a fresh sandbox from the fixture, runs `scenario` in a new process inside it and
    // tears everything down. The scenario's return value is its exit status; it never returns
    // into the test runner (the process ends with _exit). Each call starts from the fixture
    // anew. GoogleTest assertions inside the scenario are lost: return a status, Note values
    // or collect files instead.
    Result Run(const std::function<int()> &scenario) const;
    // Runs a program with arguments (execvp inside); 127 when it cannot be started. In the
    // cross build a program of the target's architecture runs through the emulator.
    Result Exec(const std::vector<std::string> &argv) const;

    // Inside a scenario: hands a value to the runner (Result::notes). False elsewhere.
    static bool Note(std::string_view key, std::string_view value);

    // Empty when sandboxes can run here; otherwise why not (not root, namespaces or
    // overlay refused). Checked once per process with a trivial sandbox.
    static std::string Unavailable();

private:
    Fixture fixture_;
};

// Parses one /dev/log datagram ("<PRI>Mmm dd hh:mm:ss tag: text").
LogLine ParseLogLine(std::string_view datagram);

}  // namespace vexo::test

// Skips the current test with the reason when sandboxes cannot run here.
#define VEXO_REQUIRE_SANDBOX()                                                  \
    do {                                                                        \
        const std::string vexo_why_ = ::vexo::test::Sandbox::Unavailable();     \
        if (!vexo_why_.empty()) GTEST_SKIP() << "appliance sandbox: " << vexo_why_; \
    } while (0)

// Skips the current test when a sandbox run could not offer what its fixture asked for.
#define VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(result)                                      \
    do {                                                                              \
        if (!(result).unavailable.empty())                                            \
            GTEST_SKIP() << "appliance sandbox: " << (result).unavailable;            \
    } while (0)
