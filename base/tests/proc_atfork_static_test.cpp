// Linked statically: the at-fork handlers registered before main must survive the link (an
// object whose only content is a static initialiser would be dropped) and run in the child
// of every fork, whoever calls it.
#include <gtest/gtest.h>

#include <link.h>

#include "child_support.hpp"
#include "kovac.h"

namespace {

using vexo::test::RunInChild;
using vexo::test::RunWithPrivateRun;

#ifdef VEXO_STATIC_LINK
TEST(StaticLink, ProgramHasNoDynamicLoader) {
    bool interp = false;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<bool *>(data) = true;
                }
            }
            return 1;  // the program itself comes first
        },
        &interp);
    EXPECT_FALSE(interp);
}
#endif

TEST(StaticLink, ChildStartsWithAnEmptyLockTable) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        CHILD_CHECK(KOVACFileLock(0x105, 0) == 0);
        CHILD_CHECK(KOVACFileLock(0x105, 0) == 0);
        CHILD_CHECK(KOVACFileLock(0x16, 0) == 0);
        const pid_t pid = fork();
        if (pid == 0) {
            int held = 0;
            for (const LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
                held += row->pFile != nullptr || row->nNesting != 0 || row->nOperation != 0;
            }
            _exit(held);
        }
        int status = -1;
        CHILD_CHECK(waitpid(pid, &status, 0) == pid);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        int held = 0;
        for (const LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
            held += row->pFile != nullptr;
        }
        CHILD_CHECK(held == 2);
    }));
}

TEST(StaticLink, ChildStartsWithThePopenRegistryUnlocked) {
    EXPECT_CHILD_OK(RunInChild(
        [] {
            KOVACProcPopenListLock();
            const pid_t pid = fork();
            if (pid == 0) {
                // Without the handler the lock would spin for ever; the alarm ends that.
                alarm(10);
                FILE *f = KOVACProcPopen("/bin/sh", "r", "-c", "echo ok", nullptr);
                const bool ok = f != nullptr && vexo::test::ReadStream(f) == "ok\n" &&
                                KOVACProcPclose(f) == 0;
                _exit(ok ? 0 : 1);
            }
            KOVACProcPopenListUnlock();
            int status = -1;
            CHILD_CHECK(waitpid(pid, &status, 0) == pid);
            CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        },
        30));
}

}  // namespace
