// What `make demo` shows: every progress record in order with a line per phase, the staged
// files sorted, the FIS table within 100 columns with what changed marked, and its usage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_demo_view.hpp"
#include "vexo_scratch_owner.hpp"
#include "vexo_test_support.hpp"

namespace {

using vexo::test::FlashRow;
using vexo::test::FlashTableText;
using vexo::test::ProgressView;
using vexo::test::StagedListing;

// Splits text at newlines, dropping them; a final newline adds no empty entry, and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each screen line as the frames drawn on it: "letter percent" per frame, in order.
std::vector<std::string> FramesPerLine(const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &line : Lines(text)) {
        std::string frames;
        std::istringstream in(line);
        // Pieces are split at each carriage return, since a redrawn bar returns to the line's
        // start; the piece before the first '\r' is usually empty and matches nothing below.
        for (std::string frame; std::getline(in, frame, '\r');) {
            char letter = 0;
            char phase[16] = {};
            char bar[64] = {};
            int percent = -1;
            // A frame counts only when all four fields are read: a letter, one word of up to 15
            // characters, a bracketed bar of '#' and spaces, and a percent. For example, " C word
            // [##  ] 20%" adds "C20".
            if (std::sscanf(frame.c_str(), " %c %15s [%63[# ]] %d%%", &letter, phase, bar,
                            &percent) == 4) {
                frames += (frames.empty() ? "" : " ") + std::string(1, letter) +
                          std::to_string(percent);
            }
        }
        // A line with no frames still adds an empty string, so the result has one entry per screen
        // line.
        out.push_back(frames);
    }
    return out;
}

TEST(DemoProgress, EveryRecordInOrderWithALinePerPhase) {
    struct Case {
        const char *name;
        std::vector<std::string> records;
        std::vector<std::string> lines;
    };
    // Records are "letter:percent". The first case expects "R:0" to draw as R100, and the second
    // expects "R:21" to draw R21. In the third, empty, bare or non-numeric records draw nothing,
    // so the two good A frames share one line.
    const Case cases[] = {
        {"a flash run: the short flash phase keeps its line",
         {"A:0", "A:40", "P:0", "P:100", "C:20", "C:100", "R:0"},
         {"A0 A40", "P0 P100", "C20 C100", "R100"}},
        {"a failed run ends on its code", {"A:0", "A:30", "R:21"}, {"A0 A30", "R21"}},
        {"what is not a record draws nothing", {"A:10", "", "A", "A:x", "A:20"}, {"A10 A20"}},
    };
    // Each case builds a new view and joins every frame it returns into one screen, as a terminal
    // would receive them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgressView view;
        std::string screen;
        for (const std::string &record : c.records) screen += view.Frame(record);
        EXPECT_EQ(FramesPerLine(screen), c.lines) << screen;
    }
    // At P:50 the bar is 40 cells wide and half filled: 20 '#' and then 20 spaces.
    ProgressView view;
    const std::string half = view.Frame("P:50");
    EXPECT_NE(half.find("[" + std::string(20, '#') + std::string(20, ' ') + "]"), std::string::npos)
        << half;
}

TEST(DemoStagedFiles, SortedWithDirectoriesOneLevelDeep) {
    vexo::test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    namespace fs = std::filesystem;
    // Each file's size is the length of its path, for example 17 bytes for "packages/Tool.spk", so
    // a size in the listing shows which file it belongs to.
    for (const char *name : {"zeta", "alpha", "packages/Tool.spk", "packages/Bar.spk", "mid",
                             "lost+found/x"}) {
        // Nested names need their parent directories made before the file is written.
        fs::create_directories((fs::path(dir.path()) / name).parent_path());
        ASSERT_TRUE(vexo::test::WriteFile(dir.path() + "/" + name,
                                          std::string(std::strlen(name), 'x')));
    }
    std::vector<std::string> names;
    // lost+found is passed as a name to leave out, so neither it nor its file x may appear in the
    // listing.
    for (const std::string &line : StagedListing(dir.path(), {"lost+found"})) {
        std::istringstream words(line);
        std::string name, size;
        words >> name >> size;
        // Keeps each line's leading indent, its name and the first word after it, and drops any
        // further columns. A directory line has no size word, so it stays as, for example, "
        // packages/".
        names.push_back(line.substr(0, line.find(name)) + name + (size.empty() ? "" : " " + size));
    }
    // The top level is sorted with the directory marked by a slash. Its entries follow, indented
    // two more spaces and shown by base name only.
    const std::vector<std::string> expected = {"  alpha 5",          "  mid 3",
                                               "  packages/",        "    Bar.spk 16",
                                               "    Tool.spk 17",    "  zeta 4"};
    EXPECT_EQ(names, expected);
}

TEST(DemoFlashTable, BeforeAndAfterPerFieldWithinOneHundredColumns) {
    // Fields in order: name, base, size, data length, cksum. From before to after, zImage grows,
    // old.partition.name goes and rd.gz comes.
    const std::vector<FlashRow> before = {
        {"RedBoot", 0x0, 0x40000, 0x21000, "1111111111"},
        {"zImage", 0x40000, 0x300000, 0x180000, "2222222222"},
        {"FIS directory", 0x7F0000, 0x10000, 0x1000, "-"},
        {"old.partition.name", 0x400000, 0x10000, 0x10000, "3333"},
    };
    const std::vector<FlashRow> after = {
        {"RedBoot", 0x0, 0x40000, 0x21000, "1111111111"},
        {"zImage", 0x40000, 0x340000, 0x310001, "4444444444"},
        {"FIS directory", 0x7F0000, 0x10000, 0x1000, "-"},
        {"rd.gz", 0x380000, 0x200000, 0x180000, "5555"},
    };
    const std::vector<std::string> lines = Lines(FlashTableText(before, after));
    // Every line, header and legend included, must fit in 100 columns.
    for (const std::string &line : lines) EXPECT_LE(line.size(), 100u) << line;
    ASSERT_GE(lines.size(), 2u);
    // The header fixes the columns the checks below rely on: mark at 0, partition at 2, field at
    // 19, and the before value from 29.
    EXPECT_EQ(lines[0], "  partition        field     before       after");
    // Finds the row of a field inside a partition's block. A line with a character at column 2
    // starts a block, and the trailing space keeps "zImage" from matching a longer name. Names
    // holding spaces, such as "FIS directory" or "data len", still match.
    const auto row = [&](const std::string &partition, const std::string &field) {
        // The partition's name stands on its first row only.
        bool in = false;
        for (const std::string &line : lines) {
            if (line.size() > 2 && line[2] != ' ') {
                in = line.compare(2, partition.size() + 1, partition + " ") == 0;
            }
            if (in && line.compare(19, field.size() + 1, field + " ") == 0) return line;
        }
        return std::string("(no row)");
    };
    struct Case {
        std::string partition, field;
        char mark;
        std::string before, after;
    };
    // Values are 0x and eight hex digits. A row differing between before and after gets '*' in
    // column 0. A partition present on one side only shows "-" on the other and is marked.
    const Case cases[] = {
        {"RedBoot", "base", ' ', "0x00000000", "0x00000000"},
        {"RedBoot", "cksum", ' ', "1111111111", "1111111111"},
        {"zImage", "base", ' ', "0x00040000", "0x00040000"},
        {"zImage", "size", '*', "0x00300000", "0x00340000"},
        {"zImage", "data len", '*', "0x00180000", "0x00310001"},
        {"zImage", "cksum", '*', "2222222222", "4444444444"},
        {"FIS directory", "cksum", ' ', "-", "-"},
        {"old.partition.name", "size", '*', "0x00010000", "-"},
        {"rd.gz", "base", '*', "-", "0x00380000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partition + " " + c.field);
        const std::string line = row(c.partition, c.field);
        ASSERT_NE(line, "(no row)");
        EXPECT_EQ(line[0], c.mark) << line;
        // From column 29 the line holds two words, the before value and then the after value.
        std::istringstream words(line.substr(29));
        std::string b, a;
        words >> b >> a;
        EXPECT_EQ(b, c.before) << line;
        EXPECT_EQ(a, c.after) << line;
    }
    EXPECT_EQ(lines.back(), "(* changed)");
}

// The verified value 0x3100 is expected in decimal, 12544. Status 21 and 255 each get their own
// meaning, 99 gets only "the update failed", and -1 means the run never exited on its own.
TEST(DemoVerdict, TheLastLineNamesTheStatusAndWhatItMeans) {
    struct Case {
        int status, verified;
        const char *line;
    };
    const Case cases[] = {
        {0, 0, "demo: the update run exited with 0: the update succeeded; the system is staged "
               "for the next boot"},
        {0, 0x3100, "demo: the update run exited with 0: the run reported success, but the "
                    "staged archive does not verify (code 12544)"},
        {21, 0, "demo: the update run exited with 21: the update failed: the boot partition or "
                "the boot images failed (lock, mount, release, verification), or no memory for "
                "the FIS directory"},
        {255, -1, "demo: the update run exited with 255: the update failed: an invalid option"},
        {99, -1, "demo: the update run exited with 99: the update failed"},
        {-1, -1, "demo: the update run did not exit by itself (killed, or not started)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(vexo::test::RunVerdict(c.status, c.verified), c.line);
    }
}

// What killed demos leave in /tmp is taken away only where it is root's own, private, with an
// owner record of root's whose process is gone in this pid namespace.
TEST(DemoLeftovers, OnlyThoseOfAGoneOwnerAreRemoved) {
    VEXO_REQUIRE_ROOT("the leftovers to remove are root's own");
    vexo::test::ScratchDir tmp;
    ASSERT_TRUE(tmp.ok());
    // A record written by a process that has ended since.
    std::string gone;
    {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // The child writes its own owner record into the pipe and exits. The record therefore
        // names a process that has ended.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string line = vexo::test::ScratchOwnerLine();
            ::_exit(::write(p[1], line.data(), line.size()) > 0 ? 0 : 1);
        }
        ::close(p[1]);
        char buf[256];
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        ::close(p[0]);
        int status = 0;
        // Reaping the child before any case runs means its pid no longer names a process.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_GT(n, 0);
        gone.assign(buf, static_cast<std::size_t>(n));
    }
    const std::string alive = vexo::test::ScratchOwnerLine();
    std::istringstream words(alive);
    std::string pid, start, ns;
    // The record's three words are pid, start time and pid namespace. The cases below rebuild
    // records from these: this pid with start time 1 stands for a reused pid, and a gone record
    // with its last word replaced names another namespace.
    words >> pid >> start >> ns;
    struct Case {
        const char *name;
        std::string record;  // "" for none
        bool removed;
        // Run after the directory and its record are laid out, to change one thing about that
        // case.
        std::function<void(const std::string &dir)> also = nullptr;
    };
    // Only a root-owned 0700 directory with a root-owned, regular record of a gone owner or a
    // reused pid is expected to go, even with a tmpfs mounted inside it.
    const Case cases[] = {
        {"an owner that is gone", gone, true},
        {"an owner that is gone, a mount left inside", gone, true,
         [](const std::string &dir) {
             ::mkdir((dir + "/mnt").c_str(), 0700);
             ::mount("tmpfs", (dir + "/mnt").c_str(), "tmpfs", 0, "size=64k");
         }},
        {"an owner alive (this test)", alive, false},
        {"the pid alive but started at another time (reused)", pid + " 1 " + ns + "\n", true},
        {"an owner in another pid namespace", gone.substr(0, gone.rfind(' ')) + " pid:[1]\n",
         false},
        {"no owner record", "", false},
        {"a record that does not parse", "who knows\n", false},
        {"a directory others may write", gone, false,
         [](const std::string &dir) { ::chmod(dir.c_str(), 0777); }},
        {"a directory of another user", gone, false,
         [](const std::string &dir) { (void)::chown(dir.c_str(), 65534, 65534); }},
        {"a record of another user", gone, false,
         [](const std::string &dir) {
             (void)::chown((dir + "/owner").c_str(), 65534, 65534);
         }},
        {"a record that is a link", "", false,
         [&gone, &tmp](const std::string &dir) {
             // The record's content names a gone owner, but it is reached through a symlink, and
             // that case is expected to keep the directory.
             vexo::test::WriteFile(tmp / "record", gone);
             (void)::symlink((tmp / "record").c_str(), (dir + "/owner").c_str());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same name, so the directory is made fresh here and torn down at
        // the end of the loop.
        const std::string dir = tmp / "flashsim.case";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // A flash image plus a nested root0 tree, so a removal has to take a whole tree.
        ASSERT_TRUE(vexo::test::WriteFile(dir + "/image.bin", "flash"));
        ASSERT_EQ(::mkdir((dir + "/root0").c_str(), 0700), 0);
        ASSERT_TRUE(vexo::test::WriteFile(dir + "/root0/file", "staged"));
        // An empty record means the case has no owner file at all.
        if (!c.record.empty()) {
            ASSERT_TRUE(vexo::test::WriteFile(dir + "/owner", c.record));
        }
        if (c.also) c.also(dir);
        // A link with the prefix to a directory of a gone owner is never followed.
        ASSERT_EQ(::symlink(dir.c_str(), (tmp / "flashsim.link").c_str()), 0);
        // Another prefix is never looked at.
        ASSERT_EQ(::mkdir((tmp / "other.x").c_str(), 0700), 0);
        ASSERT_TRUE(vexo::test::WriteFile(tmp / "other.x/owner", gone));

        // The returned paths must be exactly this directory or nothing. The prefixed symlink and
        // the other-prefix directory must survive every case.
        const auto removed = vexo::test::RemoveOrphanedScratch(tmp.path(), "flashsim.");
        EXPECT_EQ(removed, c.removed ? std::vector<std::string>{dir} : std::vector<std::string>{});
        struct stat st {};
        EXPECT_EQ(::lstat(dir.c_str(), &st) == 0, !c.removed);
        EXPECT_EQ(::lstat((tmp / "flashsim.link").c_str(), &st), 0);
        EXPECT_EQ(::lstat((tmp / "other.x/owner").c_str(), &st), 0);

        ::umount2((dir + "/mnt").c_str(), MNT_DETACH);
        // The error_code overloads keep cleanup from throwing when the directory was already
        // removed.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ::unlink((tmp / "flashsim.link").c_str());
        std::filesystem::remove_all(tmp / "other.x", ec);
        ::unlink((tmp / "record").c_str());
    }
}

#ifdef VEXO_DEMO_PROGRAM
// Output and exit status of a command line run by the shell.
std::pair<std::string, int> Shell(const std::string &command) {
    // popen runs the command through the shell and reads its stdout only; callers add 2>&1 to read
    // stderr too.
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {"", -1};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    // An exit by a signal, like a failed start, reports -1.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// `make demo DEMO=...` takes the demos there are and refuses any other value, naming them,
// before anything is built.
TEST(DemoMake, AnUnknownDemoIsRefusedWithTheValuesThereAre) {
    // The -n flag makes make print the commands it would run without running them, and -C points
    // it at the source tree.
    if (Shell("command -v make >/dev/null 2>&1").second != 0) GTEST_SKIP() << "no make here";
    // Not the flags of a make that runs these tests.
    const std::string make =
        "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -n -C " VEXO_SOURCE_DIR " demo";
    struct Case {
        const char *demo;
        int exit_code;
        const char *said;  // in the output
    };
    // A value containing a space is quoted so it reaches make as one value. Accepted values' dry
    // runs print the updater_demo command line.
    const Case cases[] = {
        {"no-flash", 2, "DEMO=no-flash is not a demo; there are DEMO=flash (the default) and "
                        "DEMO=noflash"},
        {"'flash noflash'", 2, "is not a demo"},
        {"noflash", 0, "updater_demo --noflash"},
        {"flash", 0, "updater_demo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.demo);
        const auto [out, code] = Shell(make + " DEMO=" + c.demo + " 2>&1");
        EXPECT_EQ(code, c.exit_code) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        // A refused value must not reach a cmake step, that is, nothing is built before the
        // refusal.
        if (c.exit_code != 0) {
            EXPECT_EQ(out.find("cmake"), std::string::npos) << out;
        }
    }
}

// Started by another user, the demo says it needs root and prepares nothing.
TEST(DemoUsage, AnotherUserIsToldTheDemoNeedsRoot) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        // Supplementary groups and the group ids are dropped before the user id, since a process
        // that is no longer root cannot change them afterwards. Exit 125 marks a failed drop.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(125);
        }
        ::execl(VEXO_DEMO_PROGRAM, VEXO_DEMO_PROGRAM, "--noflash", nullptr);
        ::_exit(126);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    // Reads to end of file, which comes once the child's copies of the write end close; the
    // parent's own copy was closed just above.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 126 comes from a failed exec, not from the demo, so the test is skipped rather than
    // failed.
    if (WEXITSTATUS(status) == 126) {
        GTEST_SKIP() << "the demo program is out of reach of user 65534 here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 77) << out;
    EXPECT_NE(out.find("updater_demo: the demo needs root"), std::string::npos) << out;
    EXPECT_EQ(out.find("Preparing"), std::string::npos) << out;
}

// A demo started in a process group of its own (as a shell starts a job), its output read.
class DemoRun {
public:
    // If the pipe cannot be made, pid_ and fd_ stay -1.
    explicit DemoRun(const std::vector<std::string> &args) {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        // In the child, setpgid makes the demo lead a group of its own. A kill of the negative pid
        // then reaches it and everything it starts.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(p[1], 1);
            ::dup2(p[1], 2);
            ::close(p[0]);
            ::close(p[1]);
            // The program path is also argv[0]; the const_cast only fits execv's char* array.
            std::vector<char *> argv{const_cast<char *>(VEXO_DEMO_PROGRAM)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VEXO_DEMO_PROGRAM, argv.data());
            ::_exit(126);
        }
        ::close(p[1]);
        // The parent keeps the read end; the demo's stdout and stderr both arrive on it.
        fd_ = p[0];
    }
    // A demo not yet reaped is killed together with its whole process group and waited for.
    ~DemoRun() {
        if (pid_ > 0 && status_ == -1) {
            ::kill(-pid_, SIGKILL);
            Wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    pid_t pid() const { return pid_; }
    // Reads until the output holds text or the demo ends; whether it does.
    bool ReadUntil(const std::string &text) {
        char buf[4096];
        while (out_.find(text) == std::string::npos) {
            // A blocking read. At end of file or on an error it returns false, keeping what was
            // read so far in out_.
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            out_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int Wait() {
        // Looking for a NUL byte keeps reading until end of file, unless the output itself holds
        // one.
        ReadUntil(std::string(1, '\0'));  // to the end
        // The status_ guard makes a second Wait, such as the destructor's, return the stored
        // status without a second waitpid.
        if (status_ == -1) ::waitpid(pid_, &status_, 0);
        return status_;
    }
    const std::string &out() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    // -1 until the demo is reaped.
    int status_ = -1;
    std::string out_;
};

// The scratch directories under /tmp whose owner record names pid.
std::vector<std::string> ScratchOf(pid_t pid) {
    std::vector<std::string> found;
    // The trailing space keeps pid 12 from matching a record of pid 123.
    const std::string owner = std::to_string(pid) + " ";
    for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("flashsim.", 0) != 0 && name.rfind("vexo-blockdev.", 0) != 0) continue;
        if (vexo::test::ReadFile(e.path().string() + "/owner").rfind(owner, 0) == 0) {
            found.push_back(e.path().string());
        }
    }
    // Sorted so two listings can be compared as vectors.
    std::sort(found.begin(), found.end());
    return found;
}

// A demo killed outright during its run leaves its flash and loop images; the next demo
// removes them. A demo stopped by Ctrl-C during the run says so and shows no result.
TEST(DemoSignals, AKilledDemosFilesGoWithTheNextAndCtrlCShowsNoResult) {
    VEXO_REQUIRE_ROOT("the demo needs root");
    // The appearance of this text marks the demo as inside its update run.
    const std::string kRunning = "\r  ";  // the first frame of the progress bar
    std::vector<std::string> left;
    pid_t killedPid = -1;
    {
        DemoRun killed({});
        ASSERT_GT(killed.pid(), 0);
        // A demo that ends before its run is skipped only when it says the sandbox cannot be built
        // here; otherwise it is a failure.
        if (!killed.ReadUntil(kRunning)) {
            killed.Wait();
            if (killed.out().find("cannot build the appliance sandbox here") != std::string::npos) {
                GTEST_SKIP() << killed.out();
            }
            FAIL() << "the demo ended before its run: " << killed.out();
        }
        killedPid = killed.pid();
        // Scratch directories are listed while the demo runs, before the kill, and only SIGKILL
        // goes to the demo's pid, so it has no chance to clean up.
        left = ScratchOf(killedPid);
        ::kill(killedPid, SIGKILL);
        const int status = killed.Wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
    }
    ASSERT_GE(left.size(), 2u) << "the flash simulator's and the loop images' directories";
    EXPECT_EQ(ScratchOf(killedPid), left) << "still there once the demo is killed";

    // By its first frame the second demo has already removed the leftovers and named each one.
    DemoRun stopped({"--noflash"});
    ASSERT_TRUE(stopped.ReadUntil(kRunning)) << stopped.out();
    for (const std::string &dir : left) {
        EXPECT_NE(stopped.out().find("demo: removed " + dir + ", left by a process that is gone"),
                  std::string::npos)
            << stopped.out();
    }
    EXPECT_TRUE(ScratchOf(killedPid).empty());
    ::kill(-stopped.pid(), SIGINT);  // Ctrl-C: the whole job gets it
    const int status = stopped.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << stopped.out();
    const std::string &out = stopped.out();
    EXPECT_NE(out.find("demo: signal 2 (Interrupt) stopped the update run before its end"),
              std::string::npos)
        << out;
    // After the interrupt, no exit status, log or verdict may be printed.
    for (const char *shown : {"exit status", "== /var/log/vexoupdate.log", "demo: the update run"}) {
        EXPECT_EQ(out.find(shown), std::string::npos) << shown << "\n" << out;
    }
    // The stopped demo's own scratch directories must be gone too.
    EXPECT_TRUE(ScratchOf(stopped.pid()).empty());
}

TEST(DemoUsage, HelpPrintsTheUsageInsteadOfRunning) {
    struct Case {
        const char *args;
        int exit_code;
        bool usage_on_stdout;
    };
    // Help exits 0 with the usage on stdout. An unknown option exits 2 with nothing on stdout,
    // since stderr is discarded here.
    const Case cases[] = {{"--help", 0, true}, {"-h", 0, true}, {"--flash-twice", 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command = std::string(VEXO_DEMO_PROGRAM) + " " + c.args + " 2>/dev/null";
        FILE *p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = ::pclose(p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        // rfind at position 0 tests whether the output starts with the usage line.
        EXPECT_EQ(out.rfind("usage: updater_demo", 0) == 0, c.usage_on_stdout) << out;
        EXPECT_EQ(out.find("Preparing"), std::string::npos) << out;
    }
}
#endif

}  // namespace
