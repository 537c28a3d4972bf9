// The records' layouts are held by static_asserts in vexo_kernel.h: this file compiling for
// both targets is their test. Here: the MTD driver buffer call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

TEST(MtdDriverBuffer, FailsHarmlesslyOnAKernelWithoutTheCall) {
    // The test machines' kernels lack the appliance's call. On x86_64, 405 is an unassigned
    // number; on 32-bit ARM it is clock_adjtime64, which must refuse the NULL it is given.
    for (int op : {VEXO_MTD_DRIVER_BUFFER_TAKE, VEXO_MTD_DRIVER_BUFFER_GIVE_BACK}) {
        errno = 0;
        EXPECT_EQ(VEXOMTDDriverBufferSet(op), -1) << "op " << op;
#if defined(__x86_64__)
        EXPECT_EQ(errno, ENOSYS) << "op " << op;
#else
        EXPECT_TRUE(errno == ENOSYS || errno == EFAULT) << "op " << op << ", errno " << errno;
#endif
    }
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#endif

constexpr int kBadArguments = 4090;  // errno when any argument after the first is not zero
constexpr int kFirstArgumentBase = 4000;  // errno 4000 + the first argument's low byte

// A filter that answers call 405 with an errno telling what arguments reached the kernel.
std::vector<sock_filter> ArgumentProbe() {
    std::vector<sock_filter> p;
    std::vector<size_t> toBad;  // jumps taken when a word is not zero
    auto load = [&p](uint32_t off) { p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, off)); };
    auto argWord = [](int i, int hi) {
        return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i + 4 * hi);
    };
    const uint32_t kAllow = SECCOMP_RET_ALLOW;

    load(offsetof(seccomp_data, arch));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    load(offsetof(seccomp_data, nr));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, VEXO_SYS_MTD_DRIVER_BUFFER, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    for (int i = 0; i < 6; ++i) {
        for (int hi = 0; hi < 2; ++hi) {
            if (i == 0 && hi == 0) {
                continue;
            }
            load(argWord(i, hi));
            toBad.push_back(p.size());
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0));
        }
    }
    load(argWord(0, 0));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF));
    p.push_back(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, kFirstArgumentBase));
    p.push_back(BPF_STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_ERRNO));
    p.push_back(BPF_STMT(BPF_RET | BPF_A, 0));
    const size_t bad = p.size();
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kBadArguments));
    for (size_t j : toBad) {
        p[j].jf = static_cast<uint8_t>(bad - j - 1);
    }
    return p;
}

TEST(MtdDriverBuffer, PassesItsArgumentAndZerosAfterIt) {
    // A kernel where 405 is another call must see NULL pointers, not stale registers: a
    // seccomp filter in a child process reports every argument the call carried.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        int result[3] = {0, 0, 0};
        std::vector<sock_filter> prog = ArgumentProbe();
        sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
            result[0] = errno;
        } else {
            VEXOMTDDriverBufferSet(VEXO_MTD_DRIVER_BUFFER_TAKE);
            result[1] = errno;
            VEXOMTDDriverBufferSet(VEXO_MTD_DRIVER_BUFFER_GIVE_BACK);
            result[2] = errno;
        }
        _exit(write(fds[1], result, sizeof(result)) == sizeof(result) ? 0 : 1);
    }
    close(fds[1]);
    int result[3] = {-1, -1, -1};
    const ssize_t got = read(fds[0], result, sizeof(result));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(result)));
    if (result[0] != 0) {
        // qemu-arm refuses seccomp: its filter would see the host's calls, not the target's.
        GTEST_SKIP() << "no seccomp filter here (errno " << result[0] << ")";
    }
    EXPECT_EQ(result[1], kFirstArgumentBase + 1);
    EXPECT_EQ(result[2], kFirstArgumentBase + 0);
}

TEST(MtdDriverBuffer, TakesAndGivesBackAsTheSandboxAnswers) {
    // The appliance's kernel as a fixture gives it: the call taken, missing or refused.
    VEXO_REQUIRE_SANDBOX();
    for (int answer : {0, ENOSYS, EPERM}) {
        vexo::test::Fixture fx;
        fx.syscall405 = answer;
        const vexo::test::Result r = vexo::test::Sandbox(fx).Run([] {
            std::string seen;
            for (int op : {VEXO_MTD_DRIVER_BUFFER_TAKE, VEXO_MTD_DRIVER_BUFFER_GIVE_BACK}) {
                errno = 0;
                const int rc = VEXOMTDDriverBufferSet(op);
                seen += std::to_string(rc) + "/" + std::to_string(rc == 0 ? 0 : errno) + " ";
            }
            vexo::test::Sandbox::Note("seen", seen);
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        const std::string one = answer == 0 ? "0/0 " : "-1/" + std::to_string(answer) + " ";
        EXPECT_EQ(r.notes.at("seen"), one + one) << "answer " << answer;
    }
}

}  // namespace
