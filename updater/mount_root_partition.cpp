// Mounting the system partition on /tmpRoot for the checks of the installation environment,
// and at a private directory of the run's own where nothing else may stand in its place.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "updater_internal.h"

namespace updt {

std::string MountPrivately(const char *szDevice) {
    char szDir[] = "/run/vexoflash.XXXXXX";
    if (szDevice == nullptr || szDevice[0] == '\0' || ::mkdtemp(szDir) == nullptr) {
        UPDT_LOG("fail to mount root partition at %s [%m]", szDir);
        return "";
    }
    const char *argv[] = {"/bin/mount", szDevice, szDir, nullptr};
    if (KOVACProcExecArgv(argv[0], const_cast<char **>(argv), 1) != 0 ||
        VEXOBootDirMounted(szDir, szDevice) != 1) {
        UPDT_LOG("fail to mount root partition at %s", szDir);
        UnmountPrivately(szDir);
        return "";
    }
    return szDir;
}

void UnmountPrivately(const std::string &dir) {
    if (::umount2(dir.c_str(), 0) != 0 && errno != EINVAL) {
        UPDT_LOG("fail to unmount %s [%m]: detached", dir.c_str());
    }
    // Whatever is still mounted there goes with the directory.
    while (::umount2(dir.c_str(), MNT_DETACH) == 0) {
    }
    ::rmdir(dir.c_str());
}

}  // namespace updt

namespace updt {

int MountRootPartition(const char *szDevice, bool *pMounted) {
    *pMounted = false;
    char szCommand[1024];
    updt::Format(szCommand, "/bin/mkdir -p %s > /dev/null 2>&1", SZ_TMP_ROOT);
    int status = std::system(szCommand);
    int exitStatus = status == -1 ? -1 : (status >> 8) & 0xFF;
    if (exitStatus != 0 && errno != EEXIST) {
        UPDT_LOG("fail to make directory :%s", SZ_TMP_ROOT);
        return exitStatus;
    }
    // Used as it stands only when it shows the partition's own root: the mount table names
    // the device for a directory of it bound there too, or for it under another file system.
    if (VEXOBootDirMounted(SZ_TMP_ROOT, szDevice) == 1) {
        UPDT_LOG("already mounted. dev=%s, path=%s", szDevice, SZ_TMP_ROOT);
        return 0;
    }
    if (vexo::IsMountRoot(SZ_TMP_ROOT)) {
        // Something else stands there, which the mount command may take for the partition:
        // the partition's root is mounted privately and bound over it.
        const std::string dir = updt::MountPrivately(szDevice);
        const bool bound =
            !dir.empty() && ::mount(dir.c_str(), SZ_TMP_ROOT, nullptr, MS_BIND, nullptr) == 0;
        if (!dir.empty()) {
            updt::UnmountPrivately(dir);
        }
        *pMounted = bound;
        if (!bound || VEXOBootDirMounted(SZ_TMP_ROOT, szDevice) != 1) {
            UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevice, SZ_TMP_ROOT);
            return -1;
        }
        return 0;
    }
    updt::Format(szCommand, "/bin/mount %s %s", updt::ShellQuote(szDevice).c_str(),
                 SZ_TMP_ROOT);
    status = std::system(szCommand);
    exitStatus = status == -1 ? -1 : (status >> 8) & 0xFF;
    if (exitStatus != 0 || (status != -1 && WIFSIGNALED(status))) {
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevice, SZ_TMP_ROOT);
        return exitStatus != 0 ? exitStatus : -1;
    }
    *pMounted = true;
    return 0;
}

}  // namespace updt

extern "C" {

int UPDTMountRootPartition(const char *szDevice) {
    bool mounted = false;
    return updt::MountRootPartition(szDevice, &mounted);
}

}  // extern "C"
