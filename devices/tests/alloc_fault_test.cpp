// Failed allocations in the volume table, filesystem information and volume lists: the
// failure is reported and nothing built before it is leaked or handed out. The test links
// with calloc wrapped, so a chosen record allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vexo_devtest.hpp"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

// Fails the nth calloc of records of one size (counting from 1); 0 fails none.
std::size_t gFailSize = 0;
int gFailNth = 0;
int gSeen = 0;

void FailRecord(std::size_t size, int nth) {
    gFailSize = size;
    gFailNth = nth;
    gSeen = 0;
}

}  // namespace

extern "C" void *__real_calloc(std::size_t n, std::size_t size);

extern "C" void *__wrap_calloc(std::size_t n, std::size_t size) {
    if (gFailNth > 0 && size == gFailSize && ++gSeen == gFailNth) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(n, size);
}

namespace {

using vexo::devtest::Format;
using vexo::devtest::Outcome;
using vexo::test::Fixture;
using vexo::test::Sandbox;

constexpr char kTab[] = "/run/vexostorage/volumetab";

TEST(AllocationFailures, NothingLeakedNothingHalfHandedOut) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(kTab,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
            "/dev/md4 /volume3 normal none loc-internal cnr-internal\n");
    fx.prepare = [] {
        for (const char *dir : {"/volume1", "/volume2", "/volume3"}) {
            vexo::devtest::Mount("vexo-vol", dir, "tmpfs", 0, "size=1m");
        }
    };
    auto r = Sandbox(fx).Run([] {
        SZLIST *paths = KOVACSzListAlloc(512);
        for (const char *p : {"/volume1", "/volume2", "/volume3"}) {
            KOVACSzListAppend(&paths, p);
        }
        for (int nth : {1, 2}) {
            // First the pointer array, then the second record.
            FailRecord(nth == 1 ? sizeof(FS_INFO *) : sizeof(FS_INFO), nth);
            FS_INFO *notSet[1] = {};
            FS_INFO **infos = notSet;
            const std::string outcome = Outcome([&] { return FSInfoGetAll(paths, &infos); });
            FailRecord(0, 0);
            Sandbox::Note("fsinfo" + std::to_string(nth),
                          outcome + (infos == nullptr ? " out=NULL" : " out=set"));
        }
        KOVACSzListFree(paths);

        // The second row of the table cannot be allocated: it alone is skipped.
        int mask = VOL_LOC_INTERNAL;
        VOL_TAB_FILTER filter = {VolumeTableLocationFilter, &mask};
        VOL_TAB *table = nullptr;
        FailRecord(sizeof(VOL_TAB), 2);
        int rc = VEXOVolumeTableEnum(&table, &filter);
        FailRecord(0, 0);
        std::string rows;
        for (const VOL_TAB *t = table; t != nullptr; t = t->pNext) {
            rows += std::string(" ") + t->szMountPoint;
        }
        Sandbox::Note("table", std::to_string(rc) + rows);
        VEXOVolumeTableListFree(table);

        // The second volume record cannot be allocated: the caller's list stays as it was.
        table = nullptr;
        VEXOVolumeTableEnum(&table, &filter);
        auto *head = static_cast<VOL_INFO *>(std::calloc(1, sizeof(VOL_INFO)));
        VOL_INFO *list = head;
        FailRecord(sizeof(VOL_INFO), 2);
        const std::string fromTable =
            Outcome([&] { return VEXOVolumeInfoListFromTable(&list, table, 0, 0); });
        FailRecord(0, 0);
        Sandbox::Note("from-table", fromTable + Format(" head=%d next=%s", list == head ? 1 : 0,
                                                       head->pNext == nullptr ? "NULL" : "set"));
        VEXOVolumeInfoListFree(list);
        VEXOVolumeTableListFree(table);

        // The same through the volume enumeration: no list, its own code.
        FailRecord(sizeof(VOL_INFO), 3);
        VOL_INFO *all = nullptr;
        const std::string enumerated = Outcome([&] {
            all = VEXOVolumeMountVolInfoEnum(0, 0);
            return all == nullptr ? -1 : 0;
        });
        FailRecord(0, 0);
        Sandbox::Note("enum", enumerated);
        VEXOVolumeInfoListFree(all);
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe() << " (a non-zero status in a sanitizer build: a leak)";
    EXPECT_EQ(r.notes["fsinfo1"], "-1 0x0200 fs_info_get out=NULL");
    EXPECT_EQ(r.notes["fsinfo2"], "-1 0x0200 fs_info_get out=NULL");
    EXPECT_TRUE(r.Logged("Failed to calloc for FS_INFO pointer array", LOG_ERR));
    EXPECT_TRUE(r.Logged("Failed to calloc for /volume2", LOG_ERR));
    EXPECT_EQ(r.notes["table"], "0 /volume3 /volume1");
    EXPECT_TRUE(r.Logged("calloc failed. Cannot allocate memory", LOG_DEBUG));
    EXPECT_EQ(r.notes["from-table"], "-1 0x0200 volume_internal_lib head=1 next=NULL");
    EXPECT_TRUE(r.Logged("Fail to allocate. errno=Cannot allocate memory", LOG_ERR));
    EXPECT_EQ(r.notes["enum"], "-1 0x8300 volume_mount_vol_info_enum");
}

}  // namespace
