// Whole update runs in the sandbox that meet what an earlier run left behind on the system
// partition: a recovery copy that fits only in the old one's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vexo_appliance.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

namespace fs = std::filesystem;
using vexo::test::Appliance;
using vexo::test::ApplianceSpec;
using vexo::test::Fixture;
using vexo::test::Names;
using vexo::test::PatchSpec;
using vexo::test::Result;
using vexo::test::RunUpdater;
using vexo::test::Sandbox;
using vexo::test::SetKey;

// ---- A recovery copy that fits only in the old one's place -------------------------------

// An 80 MiB system partition holding a 30 MiB recovery copy and a patch whose new copy is some
// 43 MB: it does not fit beside the old one, and does once the old one is cleared. Both kinds
// of model end with the new copy, which the -a check verifies.
TEST(RecoveryCopy, FitsOnlyOnceTheOldOneIsCleared) {
    VEXO_REQUIRE_APPLIANCE();
    constexpr uint64_t kOldBytes = UINT64_C(30) << 20;
    constexpr uint64_t kNewBytes = 43000000;
    const uint64_t cbProgram = fs::file_size(VEXO_UPDATER_PROGRAM);
    for (const bool dualHead : {false, true}) {
        SCOPED_TRACE(dualHead ? "dual-head" : "single-head");
        ApplianceSpec spec;
        spec.system_mib = 80;
        spec.system_files = {{"/.vexo/patch/old-image", std::string(kOldBytes, 'o')}};
        if (dualHead) SetKey(spec.defaults, "support_dual_head", "yes");
        PatchSpec patch;
        // The program is most of the copy; a file of the patch makes up the rest.
        const uint64_t cbFill = cbProgram < kNewBytes ? kNewBytes - cbProgram : 4096;
        patch.files.push_back({"rd.fill", std::string(cbFill, 'f')});
        Fixture fx;
        fx.syscall405 = ENOSYS;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(appliance.Build(fx, spec, patch, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            fs::create_directories("/mnt");
            struct statfs sfs {};
            if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0 ||
                ::statfs("/mnt", &sfs) != 0) {
                return 1;
            }
            ::umount("/mnt");
            const uint64_t cbFree = static_cast<uint64_t>(sfs.f_bavail) * sfs.f_bsize;
            const uint64_t cbCopy = cbProgram + cbFill;
            Sandbox::Note("premise", cbFree < cbCopy && cbFree + kOldBytes > cbCopy + (2 << 20)
                                         ? "holds"
                                         : std::to_string(cbFree) + " free for " +
                                               std::to_string(cbCopy));
            Sandbox::Note("exit", std::to_string(RunUpdater(appliance.Program(), {}).exit_code));
            if (::mount("/dev/md0", "/mnt", "ext4", 0, nullptr) != 0) return 2;
            Sandbox::Note("copy_has_old", fs::exists("/mnt/.vexo/patch/old-image") ? "yes" : "no");
            Sandbox::Note("copy_fill", fs::exists("/mnt/.vexo/patch/rd.fill") ? "yes" : "no");
            Sandbox::Note("copy_verify", std::to_string(VEXOChecksumVerify("/mnt/.vexo/patch")));
            Sandbox::Note("a_check",
                          std::to_string(RunUpdater(appliance.Program(), {"-a", "/mnt"}).exit_code));
            ::umount("/mnt");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        auto notes = r.notes;
        ASSERT_EQ(notes["premise"], "holds");
        EXPECT_EQ(notes["exit"], "0") << r.Describe();
        EXPECT_EQ(notes["copy_has_old"], "no");
        EXPECT_EQ(notes["copy_fill"], "yes");
        EXPECT_EQ(notes["copy_verify"], "0");
        EXPECT_EQ(notes["a_check"], "0");
        EXPECT_TRUE(r.Logged("no room for the new copy beside the old one: "
                             "/tmpRoot/.vexo/patch is cleared first",
                             LOG_ERR))
            << r.Describe();
        EXPECT_TRUE(r.Logged("successfully backup image for System Migration", LOG_ERR));
    }
}

}  // namespace
