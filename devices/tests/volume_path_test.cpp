// Volume paths, the location filter, the volume list sort and the filesystem type tables:
// pure functions, no sandbox needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexodev.h"
#include "../vexodev_internal.h"

namespace {

// One expected outcome of VEXOVolumePathParse: its return value and the number and kind it stores.
// -1 in both fields on a refusal means the preset slot must stay untouched.
struct ParseCase {
    const char *path;
    int result;
    int number;
    int kind;
};

// The prefix after "/volume" picks the kind: none, X, USB, SATA or Gluster. Optional digits give
// the number, and 0 when there are none. For the other kinds, anything after the digits but a
// slash refuses the path. A digit run above 2147483647 is refused rather than wrapped.
TEST(VolumePathParse, KindAndNumberByPrefix) {
    const ParseCase cases[] = {
        {"/volume1", 1, 1, VOL_KIND_INTERNAL},
        {"/volume12/share/dir", 1, 12, VOL_KIND_INTERNAL},
        {"/volume", 1, 0, VOL_KIND_INTERNAL},
        {"/volume0", 1, 0, VOL_KIND_INTERNAL},
        {"/volume/x", 1, 0, VOL_KIND_INTERNAL},
        {"/volumeX2/share", 1, 2, VOL_KIND_X},
        {"/volumeUSB3/usbshare1-1", 1, 3, VOL_KIND_USB},
        {"/volumeUSB99/usbshare", 1, 99, VOL_KIND_USB},
        {"/volumeUSB", 1, 0, VOL_KIND_USB},
        {"/volumeUSBx", 1, 0, VOL_KIND_USB},  // no digit test for USB: atoi gives 0
        {"/volumeSATA4", 1, 4, VOL_KIND_SATA},
        {"/volumeGluster", 1, 0, VOL_KIND_GLUSTER},
        {"/volumeGluster7/brick", 1, 7, VOL_KIND_GLUSTER},
        {"/volume2147483647", 1, 2147483647, VOL_KIND_INTERNAL},
        // Not volume paths.
        {"/volume1a", 0, -1, -1},
        {"/volume1x", 0, -1, -1},
        {"/volumes", 0, -1, -1},
        {"/volumeXa", 0, -1, -1},
        {"/volume-1", 0, -1, -1},
        {"/tmp", 0, -1, -1},
        {"", 0, -1, -1},
        {"volume1", 0, -1, -1},
        // Long digit runs do not fit a volume number: refused, no overflow.
        {"/volume2147483648", 0, -1, -1},
        {"/volume99999999999999999999999/x", 0, -1, -1},
        {"/volumeUSB99999999999999999999999", 0, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Preset to -1 so the refused cases prove that the parser wrote nothing into the slot.
        VOL_PATH_INFO info = {-1, -1};
        EXPECT_EQ(VEXOVolumePathParse(c.path, &info), c.result);
        EXPECT_EQ(info.number, c.number);
        EXPECT_EQ(info.kind, c.kind);
    }
}

// A null path or a null output slot returns -1 and sets 0x0D00. The slot is cleared first so the
// check sees only the code this call set.
TEST(VolumePathParse, NullArgumentsAreRefused) {
    VOL_PATH_INFO info{};
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(VEXOVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(VEXOVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

// One expected outcome of VEXOVolumePathRootGet; kind 0 goes with a null root.
struct RootCase {
    const char *path;
    const char *root;  // nullptr: no form fits
    int kind;
};

TEST(VolumePathRootGet, RootOfEveryForm) {
    // The component is 308 characters, far longer than the root field, so this case checks that
    // the stored root is cut rather than overrun.
    const std::string longComponent = "usbshare" + std::string(300, 'q');
    const std::string longUsb = "/volumeUSB1/" + longComponent + "/a";
    // The expected root keeps only the first 127 characters, which is the text the root field
    // holds before its terminator.
    const std::string longUsbRoot = ("/volumeUSB1/" + longComponent).substr(0, 127);
    // An internal, Gluster or X root ends at the first slash, whatever trails the number. A USB
    // root needs a second component that starts with "usbshare". A SATA root needs "satashare"
    // followed by "N-M" or nothing; "satasharex" is cut to "satashare" and "satashare1" fits no
    // form. Only the volume number is range-checked; the usbshare digits are not.
    const RootCase cases[] = {
        {"/volume1", "/volume1", VOL_KIND_INTERNAL},
        {"/volume1/a/b", "/volume1", VOL_KIND_INTERNAL},
        {"/volume1a", "/volume1", VOL_KIND_INTERNAL},  // what follows the number need not match
        {"/volume2.snap_5/dir/file", "/volume2.snap_5", VOL_KIND_INTERNAL},
        {"/volumeGluster3/x", "/volumeGluster3", VOL_KIND_GLUSTER},
        {"/volumeX4/x", "/volumeX4", VOL_KIND_X},
        {"/volumeUSB1/usbshare1-2/a", "/volumeUSB1/usbshare1-2", VOL_KIND_USB},
        {"/volumeUSB1/usbshare2/a", "/volumeUSB1/usbshare2", VOL_KIND_USB},
        {"/volumeUSB1/usbsharefoo", "/volumeUSB1/usbsharefoo", VOL_KIND_USB},
        {"/volumeUSB1/share/a", nullptr, 0},
        {"/volumeSATA1/satashare1-3/a", "/volumeSATA1/satashare1-3", VOL_KIND_SATA},
        {"/volumeSATA1/satashare/a", "/volumeSATA1/satashare", VOL_KIND_SATA},
        {"/volumeSATA1/satashare1/a", nullptr, 0},
        {"/volumeSATA/satashare2-7/a", "/volumeSATA/satashare2-7", VOL_KIND_SATA},
        {"/volumeSATA/satashare/a", "/volumeSATA/satashare", VOL_KIND_SATA},
        {"/volumeSATA/satasharex", "/volumeSATA/satashare", VOL_KIND_SATA},
        {"/home/a", nullptr, 0},
        {"/volume", nullptr, 0},
        {"", nullptr, 0},
        // Numbers out of range fit no form: no overflow.
        {"/volume99999999999999999999/a", nullptr, 0},
        {"/volumeUSB1/usbshare99999999999999999999-1/a", "/volumeUSB1/usbshare99999999999999999999-1",
         VOL_KIND_USB},
        {longUsb.c_str(), longUsbRoot.c_str(), VOL_KIND_USB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        VOL_ROOT_INFO info;
        // Filling the slot with 0x5A bytes lets a failed call be shown to store nothing, since
        // kind would still read 0x5A5A5A5A.
        std::memset(&info, 0x5A, sizeof(info));
        const int rc = VEXOVolumePathRootGet(c.path, &info);
        if (c.root == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(info.kind, 0x5A5A5A5A);  // nothing stored
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(info.szRoot, c.root);
        EXPECT_EQ(info.kind, c.kind);
    }
}

// A path that fits no form returns -1 but leaves the error slot as it was, so the earlier 0x0900
// survives. Null arguments, by contrast, set 0x0D00.
TEST(VolumePathRootGet, NoFitLeavesTheSlotAloneNullIsRefused) {
    VOL_ROOT_INFO info{};
    KOVACErrSet(0x0900, "earlier", 1);
    EXPECT_EQ(VEXOVolumePathRootGet("/home/a", &info), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0900);
    EXPECT_EQ(VEXOVolumePathRootGet(nullptr, &info), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(VEXOVolumePathRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

// A null row aborts the enumeration. Otherwise a row is kept only when its location bit is in the
// mask. The tables elsewhere give loc-internal 1, loc-eunit 2, loc-usb 4 and loc-esata 8, so mask
// 3 selects internal and expansion-unit volumes and mask 12 selects USB and eSATA.
TEST(VolumeTableLocationFilter, VerdictsByMask) {
    VOL_TAB row{};
    int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
    EXPECT_EQ(VolumeTableLocationFilter(nullptr, &mask), VOL_TAB_FILTER_ABORT);
    const struct {
        int location;
        int mask;
        int verdict;
    } cases[] = {
        {VOL_LOC_INTERNAL, 3, VOL_TAB_FILTER_KEEP}, {VOL_LOC_EUNIT, 3, VOL_TAB_FILTER_KEEP},
        {VOL_LOC_USB, 3, VOL_TAB_FILTER_DROP},      {VOL_LOC_USB, 12, VOL_TAB_FILTER_KEEP},
        {VOL_LOC_ESATA, 12, VOL_TAB_FILTER_KEEP},   {VOL_LOC_INTERNAL, 0, VOL_TAB_FILTER_DROP},
    };
    for (const auto &c : cases) {
        row.location = c.location;
        mask = c.mask;
        EXPECT_EQ(VolumeTableLocationFilter(&row, &mask), c.verdict)
            << c.location << " mask " << c.mask;
    }
    row.location = VOL_LOC_INTERNAL;
    // A null mask drops the row instead of aborting.
    EXPECT_EQ(VolumeTableLocationFilter(&row, nullptr), VOL_TAB_FILTER_DROP);
}

// Builds a chain with the given numbers; tags each record by its place in the input.
VOL_INFO *Chain(const std::vector<int> &numbers) {
    // Records are built from the back so the chain's order matches the input. container is reused
    // as a tag holding each record's place in the input.
    VOL_INFO *head = nullptr;
    // `i-- > 0` walks from size-1 down to 0, and an empty input runs no iteration.
    for (std::size_t i = numbers.size(); i-- > 0;) {
        auto *v = static_cast<VOL_INFO *>(std::calloc(1, sizeof(VOL_INFO)));
        v->number = numbers[i];
        v->container = static_cast<int>(i);
        v->pNext = head;
        head = v;
    }
    return head;
}

// Gives each record as a (number, tag) pair in chain order, so the test can see both the order and
// which record moved where.
std::vector<std::pair<int, int>> Walk(const VOL_INFO *v) {
    std::vector<std::pair<int, int>> out;
    for (; v != nullptr; v = v->pNext) {
        out.emplace_back(v->number, v->container);
    }
    return out;
}

// The sort is not stable. Traced for {2,2,1}: position 0 holds 2(tag 0); 2(tag 1) is not smaller;
// 1(tag 2) is smaller, so the two swap, giving 1,2(1),2(0). At position 1, 2(1) against 2(0) is
// equal, so nothing moves.
TEST(VolumeInfoListSort, ExchangeOrder) {
    using P = std::vector<std::pair<int, int>>;
    const struct {
        std::vector<int> in;
        P out;  // (number, place in the input)
    } cases[] = {
        {{}, {}},
        {{5}, {{5, 0}}},
        {{2, 1}, {{1, 1}, {2, 0}}},
        {{2, 1, 3}, {{1, 1}, {2, 0}, {3, 2}}},
        // Equal numbers never exchange, but the later of two equals can move in front.
        {{2, 2, 1}, {{1, 2}, {2, 1}, {2, 0}}},
        {{3, 1, 2}, {{1, 1}, {2, 2}, {3, 0}}},
        {{4, 3, 2, 1}, {{1, 3}, {2, 2}, {3, 1}, {4, 0}}},
        {{1, 2, 3}, {{1, 0}, {2, 1}, {3, 2}}},
        {{5, 9, 1, 7, 1}, {{1, 2}, {1, 4}, {5, 0}, {7, 3}, {9, 1}}},
    };
    for (const auto &c : cases) {
        // The sort may change the head, so only its return value is used and freed. The records
        // come from calloc, which matches the free inside VEXOVolumeInfoListFree.
        VOL_INFO *sorted = VolumeInfoListSort(Chain(c.in));
        EXPECT_EQ(Walk(sorted), c.out);
        VEXOVolumeInfoListFree(sorted);
    }
    // Freeing a null list must do nothing.
    VEXOVolumeInfoListFree(nullptr);
}

// Names match exactly and case matters ("EXT4" is -1). Both NTFS fuse names give 5, and some codes
// have two magics each. Null and empty names give -1.
TEST(FilesystemTypes, NameTableThenMagicTable) {
    using vexo::devices::FSTypeFromMagic;
    using vexo::devices::FSTypeFromName;
    const struct {
        const char *name;
        int code;
    } names[] = {
        {"ext4", 2},         {"fuse.glusterfs", 10}, {"fuse.gvfsd-fuse", 12},
        {"fuse.vexowlopvfs", 20}, {"fuseblk.ntfs", 5}, {"fuse.ntfs", 5},
        {"ext3", -1},        {"EXT4", -1},           {"tmpfs", -1},
        {"", -1},            {nullptr, -1},
    };
    for (const auto &n : names) {
        EXPECT_EQ(FSTypeFromName(n.name), n.code) << (n.name ? n.name : "(null)");
    }
    const struct {
        uint32_t magic;
        int code;
    } magics[] = {
        {0x4D44, 0},      {0xEF53, 1},      {0x01021994, 1}, {0x9123683E, 3}, {0x5346544E, 5},
        {0xFE534D42, 6},  {0xFF534D42, 6},  {0x482B, 7},     {0x9660, 8},     {0x15013346, 9},
        {0x24051905, 11}, {0x61756673, 13}, {0x6969, 14},    {0x2011BAB0, 18},
        {0x9FA0, -1},  // proc
        {0, -1},
    };
    for (const auto &m : magics) {
        EXPECT_EQ(FSTypeFromMagic(m.magic), m.code) << std::hex << m.magic;
    }
}

// Only a leading "ro" makes a mount read-only, so "relatime,ro" stays read-write. "corrupt"
// anywhere in the options, as in "errors=corrupt" or "corrupted", forces read-only.
TEST(FilesystemAccess, ReadOnlyByOptions) {
    const struct {
        const char *options;
        int access;
    } cases[] = {
        {"ro,relatime", FS_ACCESS_RO},        {"rw,errors=corrupt", FS_ACCESS_RO},
        {"rw,relatime", FS_ACCESS_RW},        {"ro", FS_ACCESS_RO},
        {"rw,nosuid,corrupted", FS_ACCESS_RO}, {"relatime,ro", FS_ACCESS_RW},
        {"", FS_ACCESS_RW},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vexo::devices::FSAccessFromOptions(c.options), c.access) << c.options;
    }
}

}  // namespace
