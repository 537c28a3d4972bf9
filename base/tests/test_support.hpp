// Helpers shared by the base library's tests: the project's test support, and system calls
// made to fail inside a forked child.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vexo_test_support.hpp"

namespace vexo::test {

// A system call that is made to fail; with arg >= 0, only when that argument has a bit of mask
// (or, with equal, when its low word is mask: one fcntl command among the others).
struct FailRule {
    long nr;
    int arg = -1;
    std::uint32_t mask = 0;
    bool equal = false;
};

constexpr int kFilterUnavailable = 77;

// Runs body in a forked child whose matching system calls fail with err (a seccomp filter;
// none with no rules)
// and returns the child's exit code: body's result, kFilterUnavailable when the filter
// cannot be installed (qemu-user does not translate seccomp filters), or 128 + a signal.
inline int RunWithFailingSyscalls(const std::vector<FailRule> &rules, int err,
                                  const std::function<int()> &body) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_ARM;
#else
    constexpr std::uint32_t kArch = 0;
#endif
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<sock_filter> f;
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const auto fail = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA));
        for (const FailRule &r : rules) {
            f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
            const auto skip = static_cast<std::uint8_t>(r.arg < 0 ? 1 : r.equal ? 3 : 4);
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(r.nr), 0,
                                 skip));
            if (r.arg >= 0) {
                // Low word of the argument (both targets are little-endian).
                const auto offset = static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                                               8 * static_cast<unsigned>(r.arg));
                f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
                if (r.equal) {
                    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.mask, 0, 1));
                } else {
                    f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.mask));
                    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
                }
            }
            f.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
        }
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        if (!rules.empty() &&
            (kArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
             ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)) {
            ::_exit(kFilterUnavailable);
        }
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vexo::test
