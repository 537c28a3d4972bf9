// Volume lists: the volume table joined with the filesystems mounted in the appliance
// sandbox, cluster-filesystem bricks left out, internal volumes sorted by number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/statvfs.h>

#include "vexo_devtest.hpp"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

using vexo::devtest::ErrSlot;
using vexo::devtest::Format;
using vexo::devtest::Put;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// Volume table read by the enumeration calls; Put with nullptr below makes it absent.
constexpr char kTab[] = "/run/vexostorage/volumetab";
// Holds the gluster role that decides whether brick directories are looked for.
constexpr char kGlusterConf[] = "/var/packages/Brackwell/etc/vexogluster.conf";

// Rows in file order: internal volumes out of number order, an expansion unit that crashed
// while mounted read-write, a read-only one, one not mounted, and two external disks.
constexpr char kTable[] =
    "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
    "/dev/md4 /volume3 crashed none loc-eunit cnr-eunit\n"
    "/dev/md5 /volume4 normal none loc-internal cnr-internal\n"
    "/dev/md6 /volume5 normal none loc-internal cnr-internal\n"
    "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-cross\n";

// Mounts real filesystems to match the table rows. volume4 is remounted read-only, and volume5 is
// only a directory, so it has no filesystem info. The crashed volume3 lists as not writable even
// though tmpfs mounts it read-write.
Fixture Volumes() {
    Fixture fx;
    fx.File(kTab, kTable);
    fx.Dir("/var/packages/Brackwell/etc");
    fx.prepare = [] {
        using namespace vexo::devtest;
        MountImage("ext4", 32, "/dev/md2", "/volume1");
        MountImage("ext3", 32, "/dev/md3", "/volume2");
        // 20 TiB cost no memory on tmpfs: sizes past 32 bits.
        Mount("/dev/md4", "/volume3", "tmpfs", 0, "size=20t");
        MountImage("ext4", 32, "/dev/md5", "/volume4");
        RemountReadOnly("/volume4");
        MakeDirs("/volume5");
        Mount("/dev/sdq1", "/volumeUSB1/usbshare1", "tmpfs", 0, "size=2m");
        Mount("/dev/sdr1", "/volumeSATA1/satashare", "tmpfs", 0, "size=2m");
    };
    return fx;
}

// One line per volume: number kind container type device fs-info mount writable sizes.
std::string Dump(const VOL_INFO *v) {
    std::string out;
    for (; v != nullptr; v = v->pNext) {
        std::string sizes = "none";
        if (v->hasFsInfo) {
            struct statvfs st {};
            ::statvfs(v->szMountPoint, &st);
            // Widened before multiplying so the 20 TiB tmpfs does not wrap.
            const auto bsize = static_cast<uint64_t>(st.f_bsize);
            sizes = v->ullAvailBytes == bsize * st.f_bavail &&
                            v->ullTotalBytes == bsize * st.f_blocks && v->ullTotalBytes > 0
                        ? (v->ullTotalBytes > (uint64_t{1} << 32) &&
                                   v->ullAvailBytes > (uint64_t{1} << 32)
                               ? "statvfs-past-32-bits"
                               : "statvfs")
                        : "differ";
        } else if (v->ullAvailBytes != 0 || v->ullTotalBytes != 0) {
            sizes = "nonzero";
        }
        out += Format("%d %d %d %d %s %d %s %d %s\n", v->number, v->kind, v->container,
                      v->fsType, v->szDevPath, v->hasFsInfo, v->szMountPoint, v->writable,
                      sizes.c_str());
    }
    return out;
}

// The list is freed right after dumping, so the leak check at the end of each body can pass.
void NoteList(const char *name, VOL_INFO *list) {
    Sandbox::Note(name, Dump(list));
    VEXOVolumeInfoListFree(list);
}

// Expected lines: volume1 precedes volume2 despite the table order, volume5 carries no fs info and
// sizes "none", and only volume3 exceeds 32 bits.
constexpr char kV1[] = "1 1 2 2 /dev/md2 1 /volume1 1 statvfs\n";
constexpr char kV2[] = "2 1 2 1 /dev/md3 1 /volume2 1 statvfs\n";
constexpr char kV3[] = "3 1 4 1 /dev/md4 1 /volume3 0 statvfs-past-32-bits\n";
constexpr char kV4[] = "4 1 2 2 /dev/md5 1 /volume4 0 statvfs\n";
constexpr char kV5[] = "5 1 2 -1 /dev/md6 0 /volume5 0 none\n";
constexpr char kUsb[] = "1 4 8 1 /dev/sdq1 1 /volumeUSB1/usbshare1 1 statvfs\n";
constexpr char kSata[] = "1 8 1 1 /dev/sdr1 1 /volumeSATA1/satashare 1 statvfs\n";

// The mask picks table locations. 0 and 3 give the internal volumes only, 7 adds USB, 15 adds
// eSATA, and 12 gives both external disks without any internal ones. A first argument of 1 keeps a
// single entry per half.
TEST(VolumeLists, LocationsOrderAndFields) {
    VEXO_REQUIRE_SANDBOX();
    auto r = Sandbox(Volumes()).Run([] {
        // A stale error is set first so the checked slot shows that success overwrites it.
        KOVACErrSet(0x0900, "earlier", 1);
        NoteList("info", VEXOVolumeMountVolInfoEnum(0, 0));
        Sandbox::Note("info.err", ErrSlot());
        NoteList("mask0", VEXOVolumeMountVolAllEnum(0, 0, 0));
        NoteList("mask3", VEXOVolumeMountVolAllEnum(0, 3, 0));
        NoteList("mask7", VEXOVolumeMountVolAllEnum(0, 7, 0));
        NoteList("mask15", VEXOVolumeMountVolAllEnum(0, 15, 0));
        NoteList("mask12", VEXOVolumeMountVolAllEnum(0, 12, 0));
        NoteList("first7", VEXOVolumeMountVolAllEnum(1, 7, 0));
        // Without a table the list is empty and the call still succeeds with the slot cleared.
        Put(kTab, nullptr);
        KOVACErrSet(0x0900, "earlier", 1);
        NoteList("no-table", VEXOVolumeMountVolAllEnum(0, 15, 0));
        Sandbox::Note("no-table.err", ErrSlot());
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    const std::string internal = std::string(kV1) + kV2 + kV3 + kV4 + kV5;
    EXPECT_EQ(r.notes["info"], internal);
    // A success clears the slot.
    EXPECT_EQ(r.notes["info.err"], "0x0000 volume_mount_vol_info_enum");
    EXPECT_EQ(r.notes["mask0"], internal);
    EXPECT_EQ(r.notes["mask3"], internal);
    EXPECT_EQ(r.notes["mask7"], internal + kUsb);
    EXPECT_EQ(r.notes["mask15"], internal + kUsb + kSata);
    EXPECT_EQ(r.notes["mask12"], std::string(kUsb) + kSata);
    // First only: the last line of each half, since the table list runs backwards.
    EXPECT_EQ(r.notes["first7"], std::string(kV5) + kUsb);
    EXPECT_EQ(r.notes["no-table"], "");
    EXPECT_EQ(r.notes["no-table.err"], "0x0000 volume_mount_vol_info_enum");
}

// With role=1, a volume holding a "@brick" entry counts as used and is dropped from lists unless
// VOL_INFO_KEEP_GLUSTER_BRICK is passed. With role=2 nothing counts. A path outside any volume
// root returns -1 without an error code.
TEST(VolumeLists, ClusterFilesystemBricks) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx = Volumes();
    fx.File("/etc/vexoinfo.conf", "join_zev_hxl=yes\n");
    fx.File("/tmp/.dualhead", "");
    fx.Dir("/volumeX1/@brick-x");
    // The original prepare runs first so the brick directory is created inside the mounted
    // /volume1 rather than hidden under the mount.
    auto inner = fx.prepare;
    fx.prepare = [inner] {
        inner();
        vexo::devtest::MakeDirs("/volume1/gv0@brick");
        std::ofstream("/volume2/not-a-brick") << "";
    };
    auto r = Sandbox(fx).Run([] {
        // The slot is cleared first so each note carries only that call's error.
        auto used = [](const char *name, const char *path) {
            KOVACErrSet(0, nullptr, 0);
            const int rc = VEXOVolumeIsUsedByGlusterfs(path);
            Sandbox::Note(name, Format("%d %s", rc, ErrSlot().c_str()));
        };
        // Rewritten inside the body so the role can change between phases of one run.
        Put(kGlusterConf, "gluster_id=g1\nrole=1\n");
        used("volume1", "/volume1/share/file");
        used("volume2", "/volume2");
        used("usb", "/volumeUSB1/usbshare1/x");
        used("volumeX", "/volumeX1/share");
        used("elsewhere", "/home/x");
        used("null", nullptr);
        NoteList("storage", VEXOVolumeMountVolAllEnum(0, 7, 0));
        NoteList("storage-keep", VEXOVolumeMountVolAllEnum(0, 7, VOL_INFO_KEEP_GLUSTER_BRICK));

        // A brick entry that is a regular file counts as well.
        std::ofstream("/volume2/x@brick") << "";
        used("file-brick", "/volume2/a");

        Put(kGlusterConf, "gluster_id=g1\nrole=2\n");
        used("client", "/volume1/share");
        NoteList("client-list", VEXOVolumeMountVolAllEnum(0, 3, 0));

        // A role that cannot be read: the failure goes up, the volume stays listed.
        Put(kGlusterConf, "gluster_id=g1\nrole=12345678\n");
        used("unreadable", "/volume1/share");
        NoteList("unreadable-list", VEXOVolumeMountVolAllEnum(0, 3, 0));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["volume1"], "1 0x0000 -");
    EXPECT_EQ(r.notes["volume2"], "0 0x0000 -");
    EXPECT_EQ(r.notes["usb"], "0 0x0000 -");
    EXPECT_EQ(r.notes["volumeX"], "1 0x0000 -");  // dual head: /volumeX roots are examined
    EXPECT_EQ(r.notes["elsewhere"], "-1 0x0000 -");
    EXPECT_EQ(r.notes["null"], "-1 0x0D00 volume_is_used_by_glusterfs");
    const std::string internal = std::string(kV1) + kV2 + kV3 + kV4 + kV5;
    EXPECT_EQ(r.notes["storage"], std::string(kV2) + kV3 + kV4 + kV5 + kUsb);
    EXPECT_EQ(r.notes["storage-keep"], internal + kUsb);
    EXPECT_EQ(r.notes["file-brick"], "1 0x0000 -");
    EXPECT_EQ(r.notes["client"], "0 0x0000 -");
    EXPECT_EQ(r.notes["client-list"], internal);
    EXPECT_EQ(r.notes["unreadable"], "-1 0x0100 file_get_key_value");
    EXPECT_EQ(r.notes["unreadable-list"], internal);
    EXPECT_TRUE(r.Logged("Failed to check storage node of glusterservice.", LOG_ERR));
    EXPECT_TRUE(r.Logged("volume_is_used_by_glusterfs:", LOG_ERR));
    EXPECT_TRUE(r.Logged(" Bad Parameter.", LOG_ERR));
}

// Covers a failure in one half of the list leaving the other half listed, appending to a caller's
// list, and a NULL list pointer.
TEST(VolumeLists, FailuresKeepWhatTheyMust) {
    VEXO_REQUIRE_SANDBOX();
    auto r = Sandbox(Volumes()).Run([] {
        // An internal row that is no volume path fails the internal list as a whole.
        Put(kTab,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md9 /mnt/x normal none loc-internal cnr-internal\n"
            "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n");
        KOVACErrSet(0, nullptr, 0);
        // The /mnt/x row is not a volume path, so the whole internal list comes back empty with
        // 0x8300.
        NoteList("bad-internal", VEXOVolumeMountVolInfoEnum(0, 0));
        Sandbox::Note("bad-internal.err", ErrSlot());
        // The external half is still listed.
        NoteList("bad-internal-all", VEXOVolumeMountVolAllEnum(0, 7, 0));

        // A failing external half never loses the internal half.
        Put(kTab,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/sdq1 /mnt/usb normal none loc-usb cnr-other\n");
        // The external half fails on /mnt/usb, yet volume1 is still returned.
        NoteList("bad-external", VEXOVolumeMountVolAllEnum(0, 7, 0));

        // Appending to a caller's list, and a NULL list pointer.
        Put(kTab, kTable);
        // A two-entry table built by hand; the first device path is longer than the field keeps,
        // to show truncation.
        VOL_TAB table[2] = {};
        std::snprintf(table[0].szMountPoint, sizeof(table[0].szMountPoint), "/volume1");
        std::snprintf(table[0].szDevPath, sizeof(table[0].szDevPath),
                      "/dev/a-device-path-longer-than-thirty-one");
        table[0].location = VOL_LOC_INTERNAL;
        table[0].container = VOL_CNR_INTERNAL;
        table[0].status = VOL_STATUS_NORMAL;
        table[0].pNext = &table[1];
        std::snprintf(table[1].szMountPoint, sizeof(table[1].szMountPoint),
                      "/volumeUSB1/usbshare1");
        std::snprintf(table[1].szDevPath, sizeof(table[1].szDevPath), "/dev/sdq1");
        table[1].location = VOL_LOC_USB;
        table[1].container = VOL_CNR_OTHER;
        table[1].status = VOL_STATUS_NORMAL;
        // A zeroed head numbered 42 shows that records are added after it, and that the caller's
        // pointer still points to it afterwards (the "1" in the note).
        auto *head = static_cast<VOL_INFO *>(std::calloc(1, sizeof(VOL_INFO)));
        head->number = 42;
        VOL_INFO *list = head;
        const int rc = VEXOVolumeInfoListFromTable(&list, table, 0, 0);
        Sandbox::Note("append", Format("%d %d", rc, list == head ? 1 : 0) + "\n" +
                                    Dump(list->pNext));
        // One call releases the whole chain, head included, as the leak check at the end requires.
        VEXOVolumeInfoListFree(list);
        // A NULL list pointer is rejected with 0x0D00 from volume_internal_lib.
        Sandbox::Note("null-list", vexo::devtest::Outcome([&] {
                          return VEXOVolumeInfoListFromTable(nullptr, table, 0, 0);
                      }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe() << " (a non-zero status in a sanitizer build: a leak)";
    EXPECT_EQ(r.notes["bad-internal"], "");
    EXPECT_EQ(r.notes["bad-internal.err"], "0x8300 volume_mount_vol_info_enum");
    EXPECT_EQ(r.notes["bad-internal-all"], kUsb);
    EXPECT_EQ(r.notes["bad-external"], kV1);
    EXPECT_TRUE(r.Logged("Failed to parse volume path: /mnt/x", LOG_ERR));
    EXPECT_TRUE(r.Logged("Fail to get vol info list by vol tab list", LOG_ERR));
    EXPECT_TRUE(r.Logged("Fail to enum external volume", LOG_ERR));
    // Records in list order of the table, the device path cut to 31 characters.
    EXPECT_EQ(r.notes["append"],
              "0 1\n"
              "1 4 8 1 /dev/sdq1 1 /volumeUSB1/usbshare1 1 statvfs\n"
              "1 1 2 2 /dev/a-device-path-longer-than- 1 /volume1 1 statvfs\n");
    EXPECT_EQ(r.notes["null-list"], "-1 0x0D00 volume_internal_lib");
}

}  // namespace
