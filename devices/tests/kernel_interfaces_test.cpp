// The records' layouts are held by static_asserts in vexo_kernel.h: this file compiling for
// both targets is their test. Here: the MTD driver buffer call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "vexo_sandbox.hpp"
#include "vexo_seccomp.hpp"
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

constexpr int kBadArguments = 4090;   // errno when any argument after the first is not zero
constexpr int kFirstArgument = 4000;  // errno 4000 + the first argument (0 or 1)
constexpr int kOtherFirst = 4091;     // errno when the first argument is neither

// A filter that answers call 405 with an errno telling what arguments reached the kernel.
vexo::test::SyscallFilter ArgumentProbe() {
    vexo::test::SyscallFilter filter;
    for (int arg = 0; arg < 6; ++arg) {
        for (const bool high : {false, true}) {
            if (arg == 0 && !high) continue;
            filter.Answer({.nr = VEXO_SYS_MTD_DRIVER_BUFFER, .arg = arg, .mask = 0xffffffffu,
                           .high = high},
                          kBadArguments);
        }
    }
    for (const std::uint32_t first : {0u, 1u}) {
        filter.Answer({.nr = VEXO_SYS_MTD_DRIVER_BUFFER, .arg = 0, .mask = first, .equal = true},
                      kFirstArgument + static_cast<int>(first));
    }
    return filter.Answer({.nr = VEXO_SYS_MTD_DRIVER_BUFFER}, kOtherFirst);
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
        if (ArgumentProbe().Install(0, true) != 0) {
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
    EXPECT_EQ(result[1], kFirstArgument + 1);
    EXPECT_EQ(result[2], kFirstArgument + 0);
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
