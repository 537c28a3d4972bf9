// Helpers shared by the tests of every library: a private scratch directory, whole-file
// reads and writes, forked children, and the skip of a test that needs root.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Skips the test where it does not run as root, saying what root is needed for.
#define VEXO_REQUIRE_ROOT(why)     \
    do {                           \
        if (::geteuid() != 0) {    \
            GTEST_SKIP() << (why); \
        }                          \
    } while (0)

namespace vexo::test {

// mkdtemp under /tmp, removed with everything in it when the owner goes.
class ScratchDir {
public:
    ScratchDir() {
        char szTemplate[] = "/tmp/kovac-test.XXXXXX";
        if (::mkdtemp(szTemplate) != nullptr) {
            path_ = szTemplate;
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    bool ok() const { return !path_.empty(); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }
    // Names in the directory, sorted.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path_)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

private:
    std::string path_;
};

// Runs body in a forked child and returns its exit code (-1 when it did not exit).
inline int ExitCodeInChild(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                            : -1;
}

// No child of this process is left (nothing was started, or everything was waited for).
inline bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Writes content as the whole file at path; false when it cannot.
inline bool WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

// The whole file at path; empty when it cannot be read.
inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every name under dir, sorted, one a line, a file's with a hash of its content: two trees
// that read alike hold the same names and bytes ("" for a tree that cannot be read).
inline std::string TreeContent(const std::string &dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string line = fs::relative(it->path(), dir).string();
        if (it->is_regular_file()) {
            line += " " + std::to_string(std::hash<std::string>{}(ReadFile(it->path().string())));
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    return text;
}

// What a take-back moved aside from the fixed name path (the names "<path>.aside.*" beside
// it), sorted, one "<kind> <uid> <mode>: <what it holds>" each, "; "-separated: a directory
// with the names in it, a link with its target, a file with its content.
inline std::string MovedAside(const std::string &path) {
    namespace fs = std::filesystem;
    const fs::path name(path);
    std::set<std::string> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(name.parent_path(), ec)) {
        if (e.path().filename().string().rfind(name.filename().string() + ".aside.", 0) != 0) {
            continue;
        }
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        char head[64];
        std::snprintf(head, sizeof head, " %u %04o: ", static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_mode & 07777));
        std::string held;
        if (S_ISDIR(st.st_mode)) {
            std::set<std::string> inside;
            for (const auto &i : fs::directory_iterator(e.path(), ec)) {
                inside.insert(i.path().filename().string());
            }
            for (const std::string &i : inside) held += (held.empty() ? "" : " ") + i;
            found.insert("directory" + std::string(head) + held);
        } else if (S_ISLNK(st.st_mode)) {
            found.insert("link" + std::string(head) + fs::read_symlink(e.path(), ec).string());
        } else {
            found.insert("file" + std::string(head) + ReadFile(e.path()));
        }
    }
    std::string out;
    for (const std::string &f : found) out += (out.empty() ? "" : "; ") + f;
    return out;
}

// Drops the calling (forked) process to uid, with the group of the same number and no
// supplementary groups. False when refused.
inline bool BecomeUser(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// A child that runs body as uid until body returns or the process is stopped. body writes
// single bytes to its report descriptor for the test to see.
class OtherUserProcess {
public:
    OtherUserProcess(uid_t uid, const std::function<int(int report)> &body) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::_exit(BecomeUser(uid) ? body(report[1]) : 125);
        }
        ::close(report[1]);
        report_ = report[0];
    }
    OtherUserProcess(const OtherUserProcess &) = delete;
    OtherUserProcess &operator=(const OtherUserProcess &) = delete;
    ~OtherUserProcess() {
        Stop();
        if (report_ >= 0) ::close(report_);
    }
    pid_t pid() const { return pid_; }
    // The next byte it reported within ms, or -1.
    int Report(int ms) const {
        pollfd p{report_, POLLIN, 0};
        unsigned char c = 0;
        return report_ >= 0 && ::poll(&p, 1, ms) == 1 && ::read(report_, &c, 1) == 1 ? c : -1;
    }
    // Its end as waitpid tells it, killed first when it still runs.
    int Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    // Waits for its own end; its exit code (128 + a signal when killed).
    int Wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int status_ = 0;
};

// A process of uid (0: root) that another user may run, under the command name comm when
// given: body runs in a forked child, calls ready() once it has what it came for, and then
// returns (the process then waits) or goes on by itself (a loop); it ends when the owner
// goes, or at Stop. ready() tells whether body got there before the constructor returned.
class OtherProcess {
public:
    using Body = std::function<void(const std::function<void()> &ready)>;
    OtherProcess(uid_t uid, const char *comm, const Body &body)
        : process_(uid, [&](int report) {
              if (comm != nullptr) ::prctl(PR_SET_NAME, comm);
              body([report] { (void)!::write(report, "x", 1); });
              for (;;) ::pause();
              return 0;
          }),
          ready_(process_.Report(-1) == 'x') {}
    bool ready() const { return ready_; }
    pid_t pid() const { return process_.pid(); }
    void Stop() { process_.Stop(); }

private:
    OtherUserProcess process_;
    bool ready_ = false;
};

// Another process holding flock(op) on path as uid (0: root), as any user who can open a
// file may: a child that holds it until Release (or the holder's end). held() tells whether
// the lock was had before the constructor returned.
class LockHolder {
public:
    LockHolder(const char *path, uid_t uid, int op)
        : process_(uid, nullptr, [&](const std::function<void()> &ready) {
              const int fd = ::open(path, O_RDONLY);
              if (fd < 0 || ::flock(fd, op) != 0) ::_exit(1);
              ready();
          }) {}
    bool held() const { return process_.ready(); }
    void Release() { process_.Stop(); }

private:
    OtherProcess process_;
};

// What another user uses up of a filesystem without quotas (a tmpfs, as /tmp is).
enum class Room { kInodes, kBytes, kBoth };

inline const char *RoomName(Room room) {
    return room == Room::kInodes ? "inodes" : room == Room::kBytes ? "bytes" : "inodes and bytes";
}

// uid (not root) fills the filesystem of dir as any local user may: its bytes with one file
// written until the filesystem refuses more, its inodes with empty files until none is
// left. True when the filesystem refused them in the end, as it must.
inline bool FillAs(uid_t uid, const std::string &dir, Room room) {
    return ExitCodeInChild([&] {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;
        if (room != Room::kInodes) {
            const int fd = ::open((dir + "/.their-bytes").c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return 2;
            static const char block[4096] = {};
            while (::write(fd, block, sizeof block) > 0) {
            }
            const bool full = errno == ENOSPC;
            ::close(fd);
            if (!full) return 3;
        }
        if (room != Room::kBytes) {
            for (int i = 0;; ++i) {
                const std::string name = dir + "/.their-inode." + std::to_string(i);
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) return errno == ENOSPC ? 0 : 4;
                ::close(fd);
            }
        }
        return 0;
    }) == 0;
}

// Another user (uid) keeping spare files of their own beside path, each holding content,
// who renames one onto path whenever nothing stands there (a rename needs no inode, so a
// /tmp they filled does not stop them): the first one at once. With hold, their process
// keeps every spare open for writing as well. Named comm (its command in /proc, which its
// user chooses: "their-spares" unless given); stopped when the owner goes. ready() once the
// spares are made and the first stands at path.
class SpareRenamer {
public:
    SpareRenamer(uid_t uid, const std::string &path, const std::string &content, int spares,
                 bool hold, const char *comm = "their-spares")
        : process_(uid, comm, [&](const std::function<void()> &ready) {
              std::vector<std::string> names;
              for (int i = 0; i < spares; ++i) {
                  names.push_back(path + ".spare." + std::to_string(i));
                  const int fd = ::open(names.back().c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                  if (fd < 0 || ::write(fd, content.data(), content.size()) !=
                                    static_cast<ssize_t>(content.size())) {
                      ::_exit(2);
                  }
                  if (!hold) ::close(fd);
              }
              std::size_t next = 0;
              if (::rename(names[next++].c_str(), path.c_str()) != 0) ::_exit(3);
              ready();
              for (;;) {
                  if (next < names.size() &&
                      ::renameat2(AT_FDCWD, names[next].c_str(), AT_FDCWD, path.c_str(),
                                  RENAME_NOREPLACE) == 0) {
                      ++next;
                  }
                  ::usleep(200);
              }
          }) {}
    bool ready() const { return process_.ready(); }
    pid_t pid() const { return process_.pid(); }

private:
    OtherProcess process_;
};

}  // namespace vexo::test
