// Mounting the system partition on /tmpRoot for the checks of the installation environment.
#include <cstdlib>

#include "updater_internal.h"

extern "C" {

int UPDTMountRootPartition(const char *szDevice) {
    char szCommand[1024];
    updt::Format(szCommand, "/bin/mkdir -p %s > /dev/null 2>&1", SZ_TMP_ROOT);
    int status = std::system(szCommand);
    int exitStatus = status == -1 ? -1 : (status >> 8) & 0xFF;
    if (exitStatus != 0 && errno != EEXIST) {
        UPDT_LOG("fail to make directory :%s", SZ_TMP_ROOT);
        return exitStatus;
    }
    // VEXOFSInfoGet counts the records it found: 1 when something is mounted there.
    FS_INFO *pInfo = nullptr;
    if (VEXOFSInfoGet(SZ_TMP_ROOT, &pInfo) > 0 && pInfo != nullptr &&
        std::strcmp(pInfo->szDevice, szDevice) == 0) {
        UPDT_LOG("already mounted. dev=%s, path=%s", szDevice, SZ_TMP_ROOT);
        VEXOFSInfoFree(pInfo);
        return 0;
    }
    VEXOFSInfoFree(pInfo);
    updt::Format(szCommand, "/bin/mount %s %s", updt::ShellQuote(szDevice).c_str(),
                 SZ_TMP_ROOT);
    status = std::system(szCommand);
    exitStatus = status == -1 ? -1 : (status >> 8) & 0xFF;
    if (exitStatus != 0 || (status != -1 && WIFSIGNALED(status))) {
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevice, SZ_TMP_ROOT);
        return exitStatus != 0 ? exitStatus : -1;
    }
    return 0;
}

}  // extern "C"
