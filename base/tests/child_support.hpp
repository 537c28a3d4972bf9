// Test support for code that changes the whole process (identity, mounts, standard streams,
// signal actions) or can hang: the case runs in a forked child, which reports failed checks
// as text through a pipe and ends with _exit, never returning into the test runner.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vexo_test_support.hpp"

namespace vexo::test {

inline int gChildReportFd = -1;
inline bool gChildFailed = false;
constexpr int kChildSkipped = 77;

// A failed check in the child: noted, and the child goes on.
#define CHILD_CHECK(cond)                                                                  \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            dprintf(::vexo::test::gChildReportFd, "%s:%d: check failed: %s (errno %d)\n", \
                    __FILE__, __LINE__, #cond, errno);                                     \
            ::vexo::test::gChildFailed = true;                                             \
        }                                                                                  \
    } while (0)

// Skips the whole case from inside the child.
#define CHILD_SKIP(...)                                                                    \
    do {                                                                                   \
        dprintf(::vexo::test::gChildReportFd, __VA_ARGS__);                                \
        _exit(::vexo::test::kChildSkipped);                                                \
    } while (0)

struct ChildOutcome {
    bool timedOut = false;
    int status = 0;
    std::string report;
};

inline double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs body in a forked child and collects its report; a child still running after
// timeoutSeconds is killed.
inline ChildOutcome RunInChild(const std::function<void()> &body, int timeoutSeconds = 60) {
    ChildOutcome outcome;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        outcome.status = -1;
        outcome.report = "pipe2 failed";
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gChildReportFd = fds[1];
        gChildFailed = false;
        body();
        _exit(gChildFailed ? 1 : 0);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            outcome.report.append(buf, static_cast<size_t>(n));
        }
    };
    // Until the child ends: processes it left behind may still hold the pipe.
    const double deadline = Now() + timeoutSeconds;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        poll(&p, 1, 50);
        drain();
        const pid_t done = waitpid(pid, &outcome.status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            outcome.status = -1;
            break;
        }
        if (Now() > deadline) {
            kill(pid, SIGKILL);
            outcome.timedOut = true;
            while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
    }
    drain();
    close(fds[0]);
    return outcome;
}

// Expands in a TEST body: skips, or checks that the child ended cleanly.
#define EXPECT_CHILD_OK(outcome)                                                           \
    do {                                                                                   \
        const auto &o_ = (outcome);                                                        \
        if (!o_.timedOut && WIFEXITED(o_.status) &&                                       \
            WEXITSTATUS(o_.status) == ::vexo::test::kChildSkipped) {                       \
            GTEST_SKIP() << o_.report;                                                     \
        }                                                                                  \
        EXPECT_FALSE(o_.timedOut) << "the child hung\n" << o_.report;                      \
        EXPECT_TRUE(WIFEXITED(o_.status) && WEXITSTATUS(o_.status) == 0)                   \
            << "child status " << o_.status << "\n" << o_.report;                          \
    } while (0)

// In the child: a private mount namespace with a fresh tmpfs on /run and the lock directory,
// so that nothing reaches the host's /run.
inline void EnterPrivateRun() {
    if (geteuid() != 0) {
        CHILD_SKIP("needs root for a private mount namespace over /run");
    }
    if (unshare(CLONE_NEWNS) != 0) {
        CHILD_SKIP("unshare(CLONE_NEWNS) refused: %s", strerror(errno));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        CHILD_SKIP("cannot make / private: %s", strerror(errno));
    }
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        CHILD_SKIP("cannot mount a tmpfs on /run: %s", strerror(errno));
    }
    mkdir("/run/vexosdk", 0755);
    mkdir("/run/vexosdk/lock", 0755);
}

inline ChildOutcome RunWithPrivateRun(const std::function<void()> &body, int timeoutSeconds = 60) {
    return RunInChild(
        [&] {
            EnterPrivateRun();
            body();
        },
        timeoutSeconds);
}

inline bool WriteText(const std::string &path, const std::string &text, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && chmod(path.c_str(), mode) == 0;
}

inline std::string ReadText(const std::string &path) {
    std::string text;
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return "<missing>";
    }
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

inline std::string ReadStream(FILE *f) {
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    return text;
}

}  // namespace vexo::test
