// A service configuration write reaches the disk before it replaces the old file: a failed
// sync is a failure and the old file stays.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "vexo_servicecfg.hpp"
#include "vexo_seccomp.hpp"

namespace {

using vexo::devtest::Outcome;
using vexo::svctest::kMainDir;
using vexo::svctest::MainPath;
using vexo::test::FailRule;
using vexo::test::Fixture;
using vexo::test::RunWithFailingSyscalls;
using vexo::test::Sandbox;

// The sync fails with EIO only while the write runs: the object is parsed before the failing rules
// take effect and released after them. The test then expects the write to return -1 with code
// 0x0B00, the directory to hold no temporary, and svc.cfg to keep its old content.
TEST(ServiceCfgWrite, FailedSyncLeavesTheOldFileAndNoTemporary) {
    VEXO_REQUIRE_SANDBOX();
    const std::string old = R"({"auto_start":"no"})";
    Fixture fx;
    fx.File(MainPath("svc"), old, 0644);
    fx.Collect(kMainDir);
    fx.Collect(MainPath("svc"));
    auto r = Sandbox(fx).Run([] {
        json_object *obj = json_tokener_parse(R"({"auto_start":"yes"})");
        // Inside this call, every fsync made by the write returns EIO, so the new content is
        // written but cannot be synced before the rename. The lambda's own return value is 0; the
        // write's outcome is carried only through the note.
        const int rc = RunWithFailingSyscalls({FailRule{SYS_fsync}}, EIO, [&] {
            Sandbox::Note("write", Outcome([&] {
                              return VEXOServiceCfgRootObjectSet("svc", obj,
                                                                 SERVICECFG_TYPE_MAIN);
                          }));
            return 0;
        });
        json_object_put(obj);
        return rc;
    });
    // The sandbox reports kFilterUnavailable when it cannot install the syscall filter. The test
    // is then skipped, not failed, because the failure path was never exercised.
    if (r.exit_code() == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "seccomp filters cannot be installed here (qemu-user)";
    }
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["write"], "-1 0x0B00 servicecfg_root_object_set");
    // svc.cfg is the only entry, so the temporary written before the failed sync was removed.
    EXPECT_EQ(r.File(kMainDir).entries, std::vector<std::string>{"svc.cfg"});
    EXPECT_EQ(r.File(MainPath("svc")).content, old);
}

}  // namespace
