// Filesystem information on real filesystems mounted in the appliance sandbox: loop ext4,
// ext3 and btrfs images, tmpfs (one of 20 TiB, which costs no memory, so that sizes pass
// 32 bits), a read-only remount, a mount stacked over another, proc, and a mount directory
// whose name the mount table must escape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mntent.h>
#include <string>
#include <sys/statvfs.h>
#include <vector>

#include "vexo_devtest.hpp"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

using vexo::devtest::ErrSlot;
using vexo::devtest::Format;
using vexo::devtest::Outcome;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// A blank, a tab and a backslash: the mount table shows them as \040, \011 and \134.
constexpr char kEscaped[] = "/volume8 a\tb\\c";

// The appliance's volumes, mounted in this order.
Fixture Volumes() {
    // Fixture runs this prepare step inside the sandbox before the test body. The order matters:
    // /volume6 mounts the same /dev/md2 set up for /volume1, and the read-only remount needs
    // /volume5 to be mounted already.
    Fixture fx;
    fx.prepare = [] {
        using namespace vexo::devtest;
        MountImage("ext4", 32, "/dev/md2", "/volume1");
        MakeDirs("/volume1/sub");
        MountImage("ext3", 32, "/dev/md3", "/volume2");
        MountImage("btrfs", 128, "/dev/md4", "/volume3");
        // The only filesystem whose sizes are expected past 32 bits. AllPathsInOnePass therefore
        // expects past32 to be "yes" only for slot 3.
        Mount("vexo-tmp4", "/volume4", "tmpfs", 0, "size=20t");
        MountImage("ext4", 32, "/dev/md5", "/volume5");
        RemountReadOnly("/volume5");
        // The ext4 of /volume1 once more, with a tmpfs stacked over it.
        Mount("/dev/md2", "/volume6", "ext4");
        // After this mount the table holds two entries for /volume6. statfs on that path sees only
        // the tmpfs on top, so both records report the tmpfs sizes.
        Mount("vexo-stacked", "/volume6", "tmpfs", 0, "size=4m");
        Mount("proc", "/volume7", "proc");
        // The table stores this directory in escaped form. Because the expected szPath is the raw
        // kEscaped text, a match shows the name came back unescaped.
        Mount("vexo-escaped", kEscaped, "tmpfs", 0, "size=1m");
    };
    return fx;
}

// "avail total ffree files" of statvfs, with the same block size FS_INFO uses.
std::string StatvfsSizes(const char *path) {
    // Zero-initialised so the fields are defined. The failure text can never equal the four
    // numbers InfoSizes prints, so a failed statvfs shows up as a mismatch rather than a false
    // match.
    struct statvfs st {};
    if (::statvfs(path, &st) != 0) {
        return "statvfs failed";
    }
    // Widened to 64 bits before multiplying. With a 4096-byte block, the 20 TiB tmpfs has
    // 5368709120 blocks, and the product 21990232555520 needs more than 32 bits.
    const auto bsize = static_cast<unsigned long long>(st.f_bsize);
    return Format("%llu %llu %llu %llu", bsize * st.f_bavail, bsize * st.f_blocks,
                  static_cast<unsigned long long>(st.f_ffree),
                  static_cast<unsigned long long>(st.f_files));
}

// Uses the same field order and format as StatvfsSizes, so the two strings compare directly.
std::string InfoSizes(const FS_INFO *info) {
    return Format("%llu %llu %llu %llu", static_cast<unsigned long long>(info->ullAvailBytes),
                  static_cast<unsigned long long>(info->ullTotalBytes),
                  static_cast<unsigned long long>(info->ullFreeInodes),
                  static_cast<unsigned long long>(info->ullTotalInodes));
}

// Twelve paths go through one FSInfoGetAll call, including duplicates, a plain subdirectory, proc,
// a missing path and both entries of the stacked mount.
TEST(FSInfo, AllPathsInOnePass) {
    VEXO_REQUIRE_SANDBOX();
    static const char *const kAsked[] = {
        "/volume1", "/volume2", "/volume3",     "/volume4", "/volume5", "/volume6",
        "/volume7", "/volume1", "/volume1/sub", "/volume9", "/volume6", kEscaped,
    };
    // The lambda runs in the sandbox and passes results out only through notes. Its return value
    // is 0 only when LeakFree holds after every record, the array and the list are freed.
    auto r = Sandbox(Volumes()).Run([] {
        SZLIST *paths = KOVACSzListAlloc(512);
        for (const char *p : kAsked) {
            KOVACSzListAppend(&paths, p);
        }
        // statvfs is read both before the call and again per slot afterwards. Free space on a live
        // filesystem can change between reads, and a slot counts as matching if either reading
        // agrees.
        std::vector<std::string> before;
        for (const char *p : kAsked) {
            before.push_back(StatvfsSizes(p));
        }
        FS_INFO **infos = nullptr;
        // The expected count is 8: twelve asked paths minus the four slots that get NULL.
        const int count = FSInfoGetAll(paths, &infos);
        Sandbox::Note("count", std::to_string(count));
        // infos is indexed in step with kAsked, so slot i answers kAsked[i]. The null check keeps
        // the loop from touching an array the call did not set.
        for (std::size_t i = 0; infos != nullptr && i < std::size(kAsked); ++i) {
            const FS_INFO *info = infos[i];
            const std::string key = "slot" + std::to_string(i);
            if (info == nullptr) {
                Sandbox::Note(key, "NULL");
                continue;
            }
            Sandbox::Note(key, Format("%s %s type=%d access=%d", info->szPath, info->szDevice,
                                      info->fsType, info->access));
            // Free space as statvfs reports it for the same mount, before or after.
            const std::string sizes = InfoSizes(info);
            // Comparing against kAsked[i] rather than szPath keeps the statvfs call on the exact
            // path that was asked.
            const bool same = sizes == before[i] || sizes == StatvfsSizes(kAsked[i]);
            Sandbox::Note(key + ".sizes", same ? "statvfs" : sizes + " vs " + before[i]);
            Sandbox::Note(key + ".nonzero", info->ullTotalBytes > 0 ? "yes" : "no");
            // "yes" needs both totals and available bytes above 1ull << 32, which is 4294967296
            // bytes.
            Sandbox::Note(key + ".past32", info->ullTotalBytes > (1ull << 32) &&
                                                   info->ullAvailBytes > (1ull << 32)
                                               ? "yes"
                                               : "no");
            // Each record is freed on its own, then the array with std::free, then the path list.
            // Skipping any of these would make LeakFree fail the run.
            VEXOFSInfoFree(infos[i]);
        }
        std::free(infos);
        KOVACSzListFree(paths);
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["count"], "8");
    // /volume6 is asked twice and both table entries come back, the lower one first and the
    // stacked tmpfs in slot 10. /volume1 is also asked twice but is mounted only once.
    const char *const expected[] = {
        "/volume1 /dev/md2 type=2 access=1",
        "/volume2 /dev/md3 type=1 access=1",
        "/volume3 /dev/md4 type=3 access=1",
        "/volume4 vexo-tmp4 type=1 access=1",
        "/volume5 /dev/md5 type=2 access=2",
        // The lower mount's own entry gets the first slot: its device and type by name,
        // the sizes of the topmost filesystem that statfs sees.
        "/volume6 /dev/md2 type=2 access=1",
        "NULL",  // proc: in neither type table
        "NULL",  // asked twice, mounted once
        "NULL",  // not a mount point
        "NULL",  // nothing there
        "/volume6 vexo-stacked type=1 access=1",
        "/volume8 a\tb\\c vexo-escaped type=1 access=1",
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const std::string key = "slot" + std::to_string(i);
        EXPECT_EQ(r.notes[key], expected[i]) << key;
        // NULL slots have no sizes noted, so only the filled slots are checked against statvfs.
        if (std::string(expected[i]) != "NULL") {
            EXPECT_EQ(r.notes[key + ".sizes"], "statvfs") << key;
            EXPECT_EQ(r.notes[key + ".nonzero"], "yes") << key;
            // Only the 20 TiB tmpfs has sizes past 32 bits.
            EXPECT_EQ(r.notes[key + ".past32"], i == 3 ? "yes" : "no") << key;
        }
    }
}

TEST(FSInfo, OnePathAndFreeSpace) {
    VEXO_REQUIRE_SANDBOX();
    auto r = Sandbox(Volumes()).Run([] {
        // A stack sentinel shows whether the call wrote the out pointer: "untouched", "NULL" or a
        // record. The error slot is cleared first, so ErrSlot reflects only this call.
        auto one = [](const char *name, const char *path) {
            FS_INFO sentinel{};
            FS_INFO *info = &sentinel;
            KOVACErrSet(0, nullptr, 0);
            const int rc = VEXOFSInfoGet(path, &info);
            std::string what = info == &sentinel ? "untouched"
                               : info == nullptr ? "NULL"
                                                 : Format("%s type=%d", info->szDevice,
                                                          info->fsType);
            Sandbox::Note(name, Format("%d %s %s", rc, what.c_str(), ErrSlot().c_str()));
            // The sentinel lives on the stack and must not reach VEXOFSInfoFree.
            if (info != &sentinel) {
                VEXOFSInfoFree(info);
            }
        };
        one("mounted", "/volume3");
        one("subdirectory", "/volume1/sub");
        one("missing", "/nowhere");
        one("null", nullptr);
        // As the expected "-1 0x0D00 fs_info_get" shows, Outcome records the return value together
        // with the error slot.
        Sandbox::Note("null-out", Outcome([] { return VEXOFSInfoGet("/volume1", nullptr); }));

        struct statvfs st {};
        ::statvfs("/volume1/sub", &st);
        // The expected value is derived exactly as in StatvfsSizes, as block size times available
        // blocks.
        const auto expected = static_cast<unsigned long long>(st.f_bsize) * st.f_bavail;
        const auto avail = static_cast<unsigned long long>(VEXOFSGetFSAvailSize("/volume1/sub"));
        Sandbox::Note("avail", avail == expected && avail > 0 ? "statvfs"
                                                              : Format("%llu vs %llu", avail,
                                                                       expected));
        ::statvfs("/volume4", &st);
        const auto large = static_cast<unsigned long long>(st.f_bsize) * st.f_bavail;
        const auto availLarge = static_cast<unsigned long long>(VEXOFSGetFSAvailSize("/volume4"));
        // The large tmpfs must both match statvfs and exceed 2^32, so a result truncated to 32
        // bits fails.
        Sandbox::Note("avail-large", availLarge == large && availLarge > (1ull << 32)
                                         ? "statvfs past 32 bits"
                                         : Format("%llu vs %llu", availLarge, large));
        Sandbox::Note("avail-missing", std::to_string(VEXOFSGetFSAvailSize("/nowhere/x")));
        Sandbox::Note("avail-null", Outcome([] { return VEXOFSGetFSAvailSize(nullptr); }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Each note reads as return code, what landed in the out pointer, then the error code and the
    // function that set it, or "-" when none did.
    EXPECT_EQ(r.notes["mounted"], "1 /dev/md4 type=3 0x0000 -");
    // A directory on a mounted volume that is not itself a mount point has no record.
    EXPECT_EQ(r.notes["subdirectory"], "0 NULL 0x0000 -");
    EXPECT_EQ(r.notes["missing"], "0 NULL 0x0000 -");
    // A null path returns -1 and leaves the out pointer untouched.
    EXPECT_EQ(r.notes["null"], "-1 untouched 0x0D00 fs_info_get");
    EXPECT_EQ(r.notes["null-out"], "-1 0x0D00 fs_info_get");
    EXPECT_EQ(r.notes["avail"], "statvfs");
    EXPECT_EQ(r.notes["avail-large"], "statvfs past 32 bits");
    EXPECT_EQ(r.notes["avail-missing"], "0");
    EXPECT_EQ(r.notes["avail-null"], "0 0x0D00 fs_get_fs_avail_size");
    EXPECT_TRUE(r.Logged(" bad parameter", LOG_ERR));
    bool availLine = false;
    // rfind(prefix, 0) == 0 is a prefix test. The loop looks for a line that starts with the
    // function name and carries ")bad parameter".
    for (const auto &line : r.log) {
        availLine |= line.text.rfind("fs_get_fs_avail_size(", 0) == 0 &&
                     line.text.find(")bad parameter") != std::string::npos;
    }
    EXPECT_TRUE(availLine) << r.Describe();
}

TEST(FSInfo, MountDirectoriesByPrefixAndState) {
    VEXO_REQUIRE_SANDBOX();
    auto r = Sandbox(Volumes()).Run([] {
        // list seeds the output with "kept", so each expected string also shows that enumeration
        // appends to the list instead of replacing it.
        auto list = [](const char *name, const FS_PATH_FILTER *filter) {
            SZLIST *dirs = KOVACSzListAlloc(512);
            KOVACSzListAppend(&dirs, "kept");
            const int rc = VEXOFSPathEnum(filter, &dirs);
            std::string out = std::to_string(rc);
            for (int i = 0; i < dirs->nItem; ++i) {
                out += std::string(" ") + KOVACSzListGet(dirs, i);
            }
            Sandbox::Note(name, out);
            KOVACSzListFree(dirs);
        };
        // As the expectations show, filter 1 gives the writable mounts, 2 only the read-only
        // /volume5, and both 3 and 0 give every /volume mount.
        const FS_PATH_FILTER rw = {"/volume", 1};
        const FS_PATH_FILTER ro = {"/volume", 2};
        const FS_PATH_FILTER both = {"/volume", 3};
        const FS_PATH_FILTER any = {"/volume", 0};
        list("rw", &rw);
        list("ro", &ro);
        list("both", &both);
        list("any", &any);
        // A null filter is expected to return every mount directory, in the same order as the
        // mount table read below.
        list("all", nullptr);

        // Every mount directory, as the mount table gives them.
        std::string all = "0 kept";
        // getmntent decodes the \040, \011 and \134 escapes, so kEscaped appears here as raw text,
        // just as the enumeration reports it.
        FILE *f = setmntent("/proc/mounts", "r");
        while (const mntent *e = getmntent(f)) {
            all += std::string(" ") + e->mnt_dir;
        }
        endmntent(f);
        Sandbox::Note("table", all);

        // A list pointer that holds null is rejected the same way as a null pointer to the list.
        SZLIST *none = nullptr;
        Sandbox::Note("null-list", Outcome([&] { return VEXOFSPathEnum(&rw, &none); }));
        Sandbox::Note("null-pointer", Outcome([&] { return VEXOFSPathEnum(&rw, nullptr); }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // /volume6 appears twice because each table entry is listed. proc on /volume7 is included here
    // even though FSInfoGetAll gave it no record.
    EXPECT_EQ(r.notes["rw"], std::string("0 kept /volume1 /volume2 /volume3 /volume4 /volume6 "
                                         "/volume6 /volume7 ") +
                                 kEscaped);
    EXPECT_EQ(r.notes["ro"], "0 kept /volume5");
    EXPECT_EQ(r.notes["both"], std::string("0 kept /volume1 /volume2 /volume3 /volume4 /volume5 "
                                           "/volume6 /volume6 /volume7 ") +
                                   kEscaped);
    EXPECT_EQ(r.notes["any"], r.notes["both"]);
    EXPECT_EQ(r.notes["all"], r.notes["table"]);
    EXPECT_EQ(r.notes["null-list"], "-1 0x0D00 fs_path_enum");
    EXPECT_EQ(r.notes["null-pointer"], "-1 0x0D00 fs_path_enum");
    EXPECT_TRUE(r.Logged(" bad parameter", LOG_DEBUG));
}

}  // namespace
