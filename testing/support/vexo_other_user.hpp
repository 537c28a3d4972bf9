// Another local user in a test (their processes: OtherUserProcess in vexo_test_support.hpp):
// a semaphore set of theirs, and a FUSE filesystem of theirs mounted through fusermount3 as
// they would mount it, served by a small server that says everything in it is root's.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "vexo_fd_passing.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace vexo::test {

// A System V semaphore set of one semaphore made at key by uid (0: root) with mode and value,
// as another user, or an older tool of root's, would make it. False when it was not made.
inline bool MakeSemSetAs(key_t key, uid_t uid, int mode, int value) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && !BecomeUser(uid)) ::_exit(1);
        const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
        ::_exit(id >= 0 && ::semctl(id, 0, SETVAL, value) == 0 ? 0 : 2);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// ---- Another user's FUSE mount --------------------------------------------------------------

inline constexpr char kFusermount[] = "/usr/bin/fusermount3";

// Why another user's FUSE mount cannot be made here ("" when it can): it needs /dev/fuse and
// fusermount3 on this machine.
inline std::string FusePlantUnavailable() {
    if (::access("/dev/fuse", F_OK) != 0) return "no /dev/fuse";
    if (::access(kFusermount, X_OK) != 0) return std::string("no ") + kFusermount;
    return "";
}

// The fixture a FUSE plant needs: /dev/fuse, and /etc/fuse.conf, which lets users ask for
// allow_other only with user_allow_other.
inline void FusePlantFixture(Fixture &fx, bool userAllowOther) {
    fx.Node("/dev/fuse", S_IFCHR | 0666, 10, 229);
    fx.File("/etc/fuse.conf", userAllowOther ? "user_allow_other\n" : "#user_allow_other\n", 0644);
}

// Inside a scenario: uid makes the directory at path (0755), or with file a file (0644), unless
// something stands there already (their own mount: mounts stack), and mounts a filesystem of
// its own there through fusermount3 with options
// ("fsname=/dev/sda4,allow_other", say), as any user may. The server, a child running as uid,
// answers that its root is root's directory, mode 0755, empty (or root's empty file, mode
// 0644), and refuses every change. Every request after the first (INIT) is noted.
class FusePlant {
public:
    FusePlant() = default;
    FusePlant(const FusePlant &) = delete;
    FusePlant &operator=(const FusePlant &) = delete;
    ~FusePlant() {
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        if (requests_ >= 0) ::close(requests_);
    }

    // "" when mounted, else why not (fusermount3's own words).
    std::string Mount(const std::string &path, uid_t uid, const std::string &options,
                      bool file = false) {
        int ready[2], requests[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(requests, O_CLOEXEC) != 0) {
            return "no pipe";
        }
        server_ = ::fork();
        if (server_ == 0) {
            ::close(ready[0]);
            ::close(requests[0]);
            ::_exit(Serve(path, uid, options, file, ready[1], requests[1]));
        }
        ::close(ready[1]);
        ::close(requests[1]);
        requests_ = requests[0];
        ::fcntl(requests_, F_SETFL, O_NONBLOCK);
        std::string said;
        char buffer[512];
        pollfd p{ready[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<size_t>(n));
            if (said.find('\n') != std::string::npos) break;
        }
        ::close(ready[0]);
        if (said == "mounted\n") return "";
        return said.empty() ? "the FUSE server said nothing" : said;
    }

    // The opcodes of the requests the server got after INIT, in order, blank-separated
    // ("" when nothing asked it anything).
    std::string Requests() const {
        std::string out;
        char buffer[256];
        ssize_t n;
        while (requests_ >= 0 && (n = ::read(requests_, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    // The server's child: mounts through fusermount3, which hands the /dev/fuse descriptor
    // back over _FUSE_COMMFD, and answers requests until the mount goes.
    static int Serve(const std::string &path, uid_t uid, const std::string &options, bool file,
                     int ready, int requests) {
        auto say = [ready](const std::string &text) {
            (void)!::write(ready, text.data(), text.size());
        };
        int sv[2], err[2];
        if (!BecomeUser(uid) || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 ||
            ::pipe(err) != 0) {
            say("cannot become uid " + std::to_string(uid) + "\n");
            return 1;
        }
        // (A name that stands already, a mount of theirs say, is mounted on as it is.)
        const bool stands = ::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
        const int made = stands ? 0
                         : file ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)
                                : ::mkdir(path.c_str(), 0755);
        if (file && !stands && made >= 0) ::close(made);
        if (made < 0 && errno != EEXIST) {
            say("cannot make " + path + ": " + std::strerror(errno) + "\n");
            return 1;
        }
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::close(sv[0]);
            ::close(err[0]);
            ::dup2(err[1], 2);
            ::setenv("_FUSE_COMMFD", std::to_string(sv[1]).c_str(), 1);
            ::execl(kFusermount, "fusermount3", "-o", options.c_str(), "--", path.c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(sv[1]);
        ::close(err[1]);
        const int fd = ReceiveFd(sv[0]);
        ::waitpid(helper, nullptr, 0);
        if (fd < 0) {
            std::string text;
            char buffer[256];
            for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<size_t>(n));
            }
            for (char &c : text) c = c == '\n' ? ' ' : c;
            say("fusermount3: " + text + "\n");
            return 1;
        }
        say("mounted\n");
        return Answer(fd, requests, file ? S_IFREG | 0644 : S_IFDIR | 0755);
    }

    static void Reply(int fd, uint64_t unique, int error, const void *body, size_t size) {
        fuse_out_header out{};
        out.len = static_cast<uint32_t>(sizeof out + size);
        out.error = -error;
        out.unique = unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void *>(body), size}};
        (void)!::writev(fd, parts, size > 0 ? 2 : 1);
    }

    static int Answer(int fd, int requests, mode_t rootMode) {
        static char buffer[FUSE_MIN_READ_BUFFER + 65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return 0;  // unmounted
            fuse_in_header in;
            std::memcpy(&in, buffer, sizeof in);
            if (in.opcode != FUSE_INIT) {
                const std::string noted = std::to_string(in.opcode) + " ";
                (void)!::write(requests, noted.data(), noted.size());
            }
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init;
                std::memcpy(&init, buffer + sizeof in, sizeof init);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor
                                                                    : FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init.max_readahead;
                out.max_write = 4096;
                // The fields every kernel of this major version reads.
                Reply(fd, in.unique, 0, &out, FUSE_COMPAT_22_INIT_OUT_SIZE);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr.ino = in.nodeid;
                out.attr.mode = rootMode;  // root's, it says
                out.attr.nlink = S_ISDIR(rootMode) ? 2 : 1;
                out.attr.blksize = 4096;
                Reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.blocks = out.st.bfree = out.st.bavail = 1024;
                out.st.files = out.st.ffree = 1024;
                out.st.bsize = out.st.frsize = 4096;
                out.st.namelen = 255;
                Reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN:  // (fusermount3 opens a file it mounts another on)
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                Reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READDIR:
            case FUSE_RELEASEDIR:
            case FUSE_RELEASE:
            case FUSE_FLUSH:
            case FUSE_ACCESS:
                Reply(fd, in.unique, 0, nullptr, 0);
                break;
            case FUSE_LOOKUP:
                Reply(fd, in.unique, ENOENT, nullptr, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // no answer is awaited
            case FUSE_DESTROY:
                Reply(fd, in.unique, 0, nullptr, 0);
                return 0;
            default:
                Reply(fd, in.unique, EROFS, nullptr, 0);
                break;
            }
        }
    }

    pid_t server_ = -1;
    int requests_ = -1;
};

}  // namespace vexo::test
