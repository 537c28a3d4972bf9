// Whether a path lies on a volume that serves as a brick of the cluster filesystem.
#include "vexodev.h"
#include "vexodev_internal.h"

extern "C" {

// Returns 1 when the path's volume root holds an entry matching "@brick", and 0 when the node is
// not a storage node, the volume is neither internal nor (on dual-head only) X, or no entry is
// found. It returns -1 or a negative code on errors. A path with no volume root also returns -1,
// with no error code of its own.
int VEXOVolumeIsUsedByGlusterfs(const char *szPath) {
    if (szPath == nullptr) {
        KOVAC_LOG(LOG_ERR, "Bad Parameter.");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    int storage = VEXOGlusterIsStorageNode();
    // A negative storage-node answer is passed on unchanged to the caller.
    if (storage < 0) {
        KOVAC_LOG(LOG_ERR, "Failed to check storage node of glusterservice.");
        return storage;
    }
    if (storage == 0) {
        return 0;
    }
    VOL_ROOT_INFO root{};
    if (VEXOVolumePathRootGet(szPath, &root) != 0) {
        return -1;
    }
    if (root.kind == VOL_KIND_X) {
        if (KOVACConfSupportDualHead() != 1) {
            return 0;
        }
    } else if (root.kind != VOL_KIND_INTERNAL) {
        return 0;
    }
    // A list able to hold 1024 names for the directory scan; the owner releases it on every
    // return.
    vexo::SzListOwner entries(KOVACSzListAlloc(1024));
    if (!entries) {
        KOVAC_LOG(LOG_ERR, "Failed to alloc list.");
        return -1;
    }
    int n = KOVACFileEnumDir(root.szRoot, "@brick", entries.addr(), 0);
    if (n < 0) {
        return n;
    }
    // Any matching entry at all makes the volume count as a brick.
    return n > 0 ? 1 : 0;
}

}  // extern "C"
