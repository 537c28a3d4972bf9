// System calls answered by a seccomp filter: the one builder of the tests' filters (failing
// calls in a forked child, the sandbox's instant sleeps and device-request relay).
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

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vexo_test_support.hpp"

namespace vexo::test {

// The calls a rule matches: system call nr; with arg >= 0, only when that argument's low word
// has a bit of mask, or, with equal, when its low word (its bits of `bits` only) is mask: one
// fcntl command among the others, one semctl command whatever flags go with it. With high,
// the argument's high word is tested instead (a 64-bit register that should be zero).
struct SyscallMatch {
    long nr;
    int arg = -1;
    std::uint32_t mask = 0;
    bool equal = false;
    std::uint32_t bits = 0xffffffffu;
    bool high = false;
};

// A rule of RunWithFailingSyscalls: the matching calls fail.
using FailRule = SyscallMatch;

// A filter program: a call of another ABI passes; the first matching rule ends a call with its
// action (SECCOMP_RET_ERRNO | value, SECCOMP_RET_USER_NOTIF ...); every other call passes.
class SyscallFilter {
public:
    SyscallFilter &Add(const SyscallMatch &m, std::uint32_t action) {
        rules_.push_back({m, action});
        return *this;
    }
    // The call returns `result` (an errno value, or 0) without entering the kernel.
    SyscallFilter &Answer(const SyscallMatch &m, int result) {
        return Add(m, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(result) & SECCOMP_RET_DATA));
    }
    bool empty() const { return rules_.empty(); }

    // Installs the filter on the calling thread (children inherit it). With no_new_privs the
    // process first gives up gaining privileges, which a process without CAP_SYS_ADMIN needs.
    // With flags (SECCOMP_FILTER_FLAG_NEW_LISTENER) returns what seccomp(2) returns (the
    // listener); else 0. -1 with errno when refused (qemu-user refuses guest filters).
    long Install(unsigned flags = 0, bool no_new_privs = false) const {
        if (kArch == 0) {
            errno = ENOSYS;
            return -1;
        }
        std::vector<sock_filter> f = Program();
        sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        if (no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
        if (flags == 0) return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
        return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
    }

private:
#if defined(__x86_64__)
    static constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    static constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    static constexpr std::uint32_t kArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
    static constexpr std::uint32_t kArch = AUDIT_ARCH_I386;
#else
    static constexpr std::uint32_t kArch = 0;
#endif

    struct Rule {
        SyscallMatch match;
        std::uint32_t action;
    };

    std::vector<sock_filter> Program() const {
        std::vector<sock_filter> f;
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        for (const Rule &r : rules_) {
            const SyscallMatch &m = r.match;
            const bool masked = m.equal && m.bits != 0xffffffffu;
            f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
            // Not this call: past the argument test and the return.
            const auto skip = static_cast<std::uint8_t>(m.arg < 0 ? 1 : m.equal && !masked ? 3 : 4);
            f.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(m.nr), 0, skip));
            if (m.arg >= 0) {
                // The argument's low (or high) word.
                const bool lowFirst = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
                const auto offset = static_cast<std::uint32_t>(
                    offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(m.arg) +
                    (lowFirst != m.high ? 0 : 4));
                f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
                if (m.equal) {
                    if (masked) f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, m.bits));
                    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m.mask, 0, 1));
                } else {
                    f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, m.mask));
                    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
                }
            }
            f.push_back(BPF_STMT(BPF_RET | BPF_K, r.action));
        }
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return f;
    }

    std::vector<Rule> rules_;
};

constexpr int kFilterUnavailable = 77;

// Runs body in a forked child whose matching system calls fail with err (a seccomp filter;
// none with no rules) and returns the child's exit code: body's result, kFilterUnavailable
// when the filter cannot be installed (qemu-user does not translate seccomp filters), or
// 128 + a signal.
inline int RunWithFailingSyscalls(const std::vector<FailRule> &rules, int err,
                                  const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        SyscallFilter filter;
        for (const FailRule &r : rules) filter.Answer(r, err);
        if (!filter.empty() && filter.Install(0, true) != 0) {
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
