// Writing a layer of a service's configuration: a temporary file beside the target,
// synced and renamed over it, so readers see the old file or the new one, never a part,
// and a power cut right after the write does not leave an empty file behind.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "servicecfg_internal.h"
#include "vexo_files.hpp"

using vexo::devices::LogText;

extern "C" int VEXOServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(NULL != pObj, -1);

    const char *szSlash = std::strrchr(szPath, '/');
    if (szSlash == nullptr) {
        KOVAC_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    const std::string dir = szSlash == szPath ? std::string("/") : std::string(szPath, szSlash);
    if (VEXOFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
        KOVAC_LOG(LOG_ERR, "VEXOFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir.c_str(),
                  static_cast<unsigned>(KOVACErrGet()), LogText(KOVACErrFileGet()),
                  KOVACErrLineGet());
        return -1;
    }

    vexo::FileReplace out;
    if (out.Open(szPath, 0644) != 0) {
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    // Readers must never find the file with a mode the umask narrowed.
    const int fd = ::fileno(out.Stream());
    if (::fchmod(fd, 0644) != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", out.TempName());
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    if (json_object_to_fd(fd, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    // fsync, rename over the target, fsync of the directory: the new name reaches the disk.
    if (out.Commit() != 0) {
        KOVAC_ERR_SET(out.Failed() == vexo::FileStep::kRename ? 0x2800 : 0x0B00);
        return -1;
    }
    return 0;
}

extern "C" int VEXOServiceCfgRootObjectSet(const char *szServ, json_object *pObj,
                                           SERVICECFG_TYPE type) {
    if (szServ == nullptr || pObj == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    char szPath[4095];
    if (VEXOServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath) < 0) {
        return -1;
    }
    return VEXOServiceCfgObjectWrite(szPath, pObj);
}
