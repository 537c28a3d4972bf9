// Filesystem information of mount paths from the kernel's mount table and statfs64: one pass
// over the table serves any number of paths.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>
#include <sys/statfs.h>

#include "vexo_files.hpp"
#include "vexodev.h"
#include "vexodev_internal.h"

static_assert(offsetof(FS_INFO, szDevice) == 256);
static_assert(offsetof(FS_INFO, ullAvailBytes) == 512);
static_assert(offsetof(FS_INFO, ullTotalBytes) == 520);
static_assert(offsetof(FS_INFO, access) == 528);
static_assert(offsetof(FS_INFO, fsType) == 532);
static_assert(offsetof(FS_INFO, ullFreeInodes) == 536);
static_assert(offsetof(FS_INFO, ullTotalInodes) == 544);
static_assert(sizeof(FS_INFO) == 552);

using vexo::devices::CopyTruncated;

namespace {

constexpr const char kMountTable[] = "/proc/mounts";

// Looked up first, by exact name.
constexpr vexo::devices::NameCode kTypeNames[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.vexowlopvfs", FS_TYPE_VEXOWLOPVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicCode {
    uint32_t magic;
    int code;
};

// Any other type is known by its superblock magic.
constexpr MagicCode kTypeMagics[] = {
    {0x4D44, FS_TYPE_FAT},          // MSDOS_SUPER_MAGIC
    {0xEF53, FS_TYPE_EXT3},         // EXT2_SUPER_MAGIC: ext2 and ext3
    {0x01021994, FS_TYPE_EXT3},     // TMPFS_MAGIC
    {0x9123683E, FS_TYPE_BTRFS},    // BTRFS_SUPER_MAGIC
    {0x5346544E, FS_TYPE_NTFS},     // NTFS_SB_MAGIC
    {0xFE534D42, FS_TYPE_CIFS},     // SMB2_MAGIC_NUMBER
    {0xFF534D42, FS_TYPE_CIFS},     // CIFS_MAGIC_NUMBER
    {0x482B, FS_TYPE_HFSPLUS},      // HFSPLUS_SUPER_MAGIC
    {0x9660, FS_TYPE_ISO9660},      // ISOFS_SUPER_MAGIC
    {0x15013346, FS_TYPE_UDF},      // UDF_SUPER_MAGIC
    {0x24051905, FS_TYPE_UBIFS},    // UBIFS_SUPER_MAGIC
    {0x61756673, FS_TYPE_AUFS},     // AUFS_SUPER_MAGIC
    {0x6969, FS_TYPE_NFS},          // NFS_SUPER_MAGIC
    {0x2011BAB0, FS_TYPE_EXFAT},    // EXFAT_SUPER_MAGIC
};

void ReleaseAll(FS_INFO **slots, int n) {
    for (int i = 0; i < n; ++i) {
        VEXOFSInfoFree(slots[i]);
    }
    std::free(slots);
}

}  // namespace

namespace vexo::devices {

int FSTypeFromName(const char *szType) {
    return szType != nullptr ? CodeOfName(kTypeNames, szType, -1) : -1;
}

int FSAccessFromOptions(const char *szOptions) {
    if (szOptions == nullptr) {
        return FS_ACCESS_RW;
    }
    if (std::strncmp(szOptions, "ro", 2) == 0 || std::strstr(szOptions, "corrupt") != nullptr) {
        return FS_ACCESS_RO;
    }
    return FS_ACCESS_RW;
}

int FSTypeFromMagic(uint32_t magic) {
    for (const auto &t : kTypeMagics) {
        if (t.magic == magic) {
            return t.code;
        }
    }
    return -1;
}

}  // namespace vexo::devices

extern "C" {

void VEXOFSInfoFree(FS_INFO *pInfo) {
    std::free(pInfo);
}

int FSInfoGetAll(const SZLIST *pPaths, FS_INFO ***prgpFSInfo) {
    if (pPaths == nullptr || prgpFSInfo == nullptr) {
        KOVAC_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        KOVAC_ERR_SET(0x0D00);
        if (prgpFSInfo != nullptr) {
            *prgpFSInfo = nullptr;
        }
        return -1;
    }
    *prgpFSInfo = nullptr;
    // Read as the kernel writes it: a blank, a line feed or a vertical tab in another user's
    // mount directory or source never moves the fields of its line.
    std::vector<vexo::MountEntry> table;
    if (vexo::ReadMountList(kMountTable, &table) != 0) {
        KOVAC_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    const int n = pPaths->nItem;
    const std::size_t slotCount = n > 0 ? static_cast<std::size_t>(n) : 1;
    auto **slots = static_cast<FS_INFO **>(std::calloc(slotCount, sizeof(FS_INFO *)));
    // Slot numbers ordered by requested path, then by slot: a mount directory finds its
    // slots by binary search, whatever the number of paths.
    vexo::UniqueMem<int> order(static_cast<int *>(std::calloc(slotCount, sizeof(int))));
    if (slots == nullptr || !order) {
        KOVAC_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        KOVAC_ERR_SET(0x0200);
        std::free(slots);
        return -1;
    }
    auto pathOf = [pPaths](int i) -> std::string_view {
        const char *p = KOVACSzListGet(pPaths, i);
        return p != nullptr ? p : "";
    };
    int *const first = order.get();
    int *const last = first + n;
    for (int i = 0; i < n; ++i) {
        first[i] = i;
    }
    std::sort(first, last, [&](int a, int b) {
        int c = pathOf(a).compare(pathOf(b));
        return c != 0 ? c < 0 : a < b;
    });

    int found = 0;
    int lastFilled = 0;
    for (const vexo::MountEntry &entry : table) {
        if (entry.type == "aufs") {
            continue;
        }
        const std::string_view dir(entry.dir);
        int *lo = std::lower_bound(first, last, dir,
                                   [&](int slot, std::string_view d) { return pathOf(slot) < d; });
        int *hi = lo;
        while (hi != last && pathOf(*hi) == dir) {
            ++hi;
        }
        // The first empty slot of this path at or after the slot filled last, else the first
        // empty one before it.
        int slot = -1;
        for (int *it = lo; it != hi && slot < 0; ++it) {
            if (*it >= lastFilled && slots[*it] == nullptr) {
                slot = *it;
            }
        }
        for (int *it = lo; it != hi && slot < 0; ++it) {
            if (slots[*it] == nullptr) {
                slot = *it;
            }
        }
        if (slot < 0) {
            continue;
        }
        const char *path = KOVACSzListGet(pPaths, slot);
        auto *info = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            KOVAC_LOG(LOG_ERR, "Failed to calloc for %s", path);
            KOVAC_ERR_SET(0x0200);
            ReleaseAll(slots, n);
            return -1;
        }
        CopyTruncated(info->szPath, sizeof(info->szPath), path);
        CopyTruncated(info->szDevice, sizeof(info->szDevice), entry.source.c_str());
        info->access = vexo::devices::FSAccessFromOptions(entry.options.c_str());
        const int byName = vexo::devices::FSTypeFromName(entry.type.c_str());

        struct statfs64 st;
        if (statfs64(path, &st) != 0) {
            KOVAC_LOG(LOG_ERR, "Failed to statfs %s", path);
            VEXOFSInfoFree(info);
            continue;
        }
        const auto blockSize = static_cast<uint64_t>(st.f_bsize);
        info->ullAvailBytes = blockSize * static_cast<uint64_t>(st.f_bavail);
        info->ullTotalBytes = blockSize * static_cast<uint64_t>(st.f_blocks);
        info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
        info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
        // f_type is a signed word on 32-bit targets: compare the magic as 32 bits.
        info->fsType = byName >= 0 ? byName
                                   : vexo::devices::FSTypeFromMagic(static_cast<uint32_t>(st.f_type));
        if (info->fsType < 0) {
            VEXOFSInfoFree(info);
            continue;
        }
        slots[slot] = info;
        lastFilled = slot;
        ++found;
    }
    *prgpFSInfo = slots;
    return found;
}

int VEXOFSInfoGet(const char *szPath, FS_INFO **ppInfo) {
    if (szPath == nullptr || ppInfo == nullptr) {
        KOVAC_LOG(LOG_ERR, "bad parameter");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    vexo::SzListOwner paths(KOVACSzListAlloc(1024));
    if (!paths) {
        return -1;
    }
    if (KOVACSzListAppend(paths.addr(), szPath) < 0) {
        return -1;
    }
    FS_INFO **slots = nullptr;
    const int rc = FSInfoGetAll(paths.get(), &slots);
    if (slots != nullptr) {
        *ppInfo = slots[0];
        std::free(slots);
    } else {
        KOVAC_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
    }
    return rc;
}

}  // extern "C"
