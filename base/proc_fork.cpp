// Fork with a set of child-side preparations chosen by flags.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"

namespace {

// Closes first..last (inclusive); close_range where the kernel has it.
void CloseRange(int first, int last) {
    if (first > last) {
        return;
    }
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) {
        return;
    }
    for (int fd = first; fd <= last; ++fd) {
        ::close(fd);
    }
}

// The environment a 0x08 child gets: "PATH=..." alone, in one block that the child keeps.
char **PathOnlyEnvironment() {
    const char *path = ::getenv("PATH");
    const size_t textLen = path != nullptr ? std::strlen(path) + sizeof "PATH=" : 0;
    auto **env = static_cast<char **>(std::malloc(2 * sizeof(char *) + textLen));
    if (env == nullptr) {
        return nullptr;
    }
    env[0] = nullptr;
    env[1] = nullptr;
    if (path != nullptr) {
        char *text = reinterpret_cast<char *>(env + 2);
        std::memcpy(text, "PATH=", 5);
        std::memcpy(text + 5, path, textLen - 5);
        env[0] = text;
    }
    return env;
}

}  // namespace

namespace kovac {

ChildWaitGuard::ChildWaitGuard() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) {
        return;
    }
    const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    if (ignored) {
        current.sa_handler = SIG_DFL;
        // SIG_IGN already reaps; whether SA_NOCLDWAIT went with it is kept for the undo.
        noCldWait_ = (current.sa_flags & SA_NOCLDWAIT) != 0;
    } else if ((current.sa_flags & SA_NOCLDWAIT) != 0) {
        noCldWait_ = true;
    } else {
        return;
    }
    current.sa_flags &= ~SA_NOCLDWAIT;
    if (::sigaction(SIGCHLD, &current, nullptr) == 0) {
        ignore_ = ignored;
        active_ = true;
    }
}

ChildWaitGuard::~ChildWaitGuard() {
    if (!active_) {
        return;
    }
    const ErrnoKeeper keepErrno;
    // Onto the action current now, not a saved copy: a handler installed meanwhile stays.
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) {
        return;
    }
    if (ignore_ && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
        current.sa_handler = SIG_IGN;
    }
    if (noCldWait_) {
        current.sa_flags |= SA_NOCLDWAIT;
    }
    ::sigaction(SIGCHLD, &current, nullptr);
}

ChildReport::~ChildReport() {
    for (int &fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool ChildReport::Open() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
        fds_[0] = fds_[1] = -1;
        return false;
    }
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    return true;
}

void ChildReport::Send(int what, int err) const {
    if (fds_[1] >= 0) {
        const int record[2] = {what, err};
        [[maybe_unused]] const ssize_t n = ::write(fds_[1], record, sizeof record);
    }
}

void ChildReport::CloseWriteEnd() {
    if (fds_[1] >= 0) {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
}

int ChildReport::ReleaseReadFd() {
    const int fd = fds_[0];
    fds_[0] = -1;
    return fd;
}

bool ChildReport::Next(int readFd, int *what, int *err) {
    if (readFd < 0) {
        return false;
    }
    int record[2];
    ssize_t n;
    do {
        n = ::read(readFd, record, sizeof record);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof record)) {
        return false;
    }
    *what = record[0];
    *err = record[1];
    return true;
}

pid_t ProcForkKeeping(int flags, int keepFd) {
    KOVAC_CHECK_ARG(flags >= 0 && (flags & ~0x1FF) == 0, -1);

    // Everything the child needs is worked out here: between fork and exec the child makes
    // async-signal-safe calls only (the parent may have other threads).
    char **pathOnlyEnv = nullptr;
    if ((flags & 0x08) != 0) {
        pathOnlyEnv = PathOnlyEnvironment();
        if (pathOnlyEnv == nullptr) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
    }
    int lastFd = -1;
    if ((flags & 0x04) != 0) {
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        lastFd = openMax > 0 ? static_cast<int>(openMax - 1) : 1023;
    }
    // The intermediate process of 0x40 must stay waitable from the moment it exists.
    std::optional<ChildWaitGuard> waitGuard;
    if ((flags & 0x40) != 0) {
        waitGuard.emplace();
    }
    // Buffered output would otherwise be written a second time by the child.
    std::fflush(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) {
        std::free(pathOnlyEnv);
        if (pid < 0) {
            KOVAC_ERR_SET(0x9700);
            return -1;
        }
        if ((flags & 0x40) == 0) {
            return pid;
        }
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited < 0) {
            if (errno == ECHILD) {
                return 1;
            }
            KOVAC_ERR_SET(0x2A00);
            return -1;
        }
        const int code = (status >> 8) & 0xFF;
        if (code == 0) {
            return 1;
        }
        // The intermediate process exits with the errno of its failed fork; the line is
        // written here rather than in the child, where syslog is not safe.
        errno = code;
        KOVAC_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", code);
        KOVAC_ERR_SET(0x9700);
        return -1;
    }

    // The child. No step's failure stops the next.
    if ((flags & 0x80) != 0) {
        ::setpriority(PRIO_PROCESS, 0, 0);
    }
    if ((flags & 0x08) != 0) {
        environ = pathOnlyEnv;
    }
    if ((flags & (0x02 | 0x04)) != 0) {
        // The at-fork handler has normally done this already; it is safe to repeat.
        KOVACFileLockTableAtForkChild();
    }
    if ((flags & 0x01) != 0) {
        kovac::StdioToDevNull();
    }
    if ((flags & 0x04) != 0) {
        if (keepFd >= 3 && keepFd <= lastFd) {
            CloseRange(3, keepFd - 1);
            CloseRange(keepFd + 1, lastFd);
        } else {
            CloseRange(3, lastFd);
        }
    }
    if ((flags & 0x40) != 0) {
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int err = errno;
            ::_exit(err > 0 && err < 256 ? err : 255);
        }
        if (grandchild > 0) {
            ::_exit(0);
        }
        ::usleep(1);
    }
    if ((flags & 0x20) != 0) {
        ::setsid();
    }
    if ((flags & 0x10) != 0) {
        [[maybe_unused]] const int rc = ::chdir("/");
    }
    return 0;
}

}  // namespace kovac

extern "C" pid_t KOVACProcFork(int flags) { return kovac::ProcForkKeeping(flags, -1); }
