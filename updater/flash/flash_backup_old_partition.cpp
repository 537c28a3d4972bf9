// Copies every partition of the FIS directory into the patch's backup directory before the
// MTD write, so that a failed write can be undone.
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

extern "C" int UPDTBackupOldPartition(const FIS_ENTRY *rgRecords, int nCount) {
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    // Every partition's device is found before anything is removed or copied: a name the
    // device table lacks fails the backup with the old one and the flash untouched.
    std::vector<const char *> devices;
    for (int i = 0; i < nCount; ++i) {
        devices.push_back(SzUPDTGetDeviceByName(updt::flash::FisName(rgRecords[i]).c_str()));
        if (devices.back() == nullptr) {
            UPDT_FN_LOG("fail to get device path");
            return -1;
        }
    }
    // A fresh store of root's own, never one that holds an unfinished update's backups.
    std::string dir;
    if (!updt::flash::JoinPath(&dir, gUpdt.szPatchDir, SZ_MTD_BACKUP_DIR)) {
        return -1;
    }
    KOVAC_LOG(LOG_ERR, "szCmd=[/bin/rm -rf %s; /bin/mkdir -p %s]", dir.c_str(), dir.c_str());
    if (!updt::flash::store::Create()) {
        return -1;
    }
    for (int i = 0; i < nCount; ++i) {
        std::string target;
        if (!updt::flash::JoinPath(&target, dir.c_str(),
                                   updt::flash::MtdCopyName(rgRecords[i]).c_str())) {
            return -1;
        }
        const std::string in = std::string("if=") + devices[i];
        const std::string out = "of=" + target;
        UPDT_FN_LOG("command=[/bin/dd if=\"%s\" of=\"%s\" bs=16384]", devices[i], target.c_str());
        if (updt::flash::Run("/bin/dd", {in.c_str(), out.c_str(), "bs=16384"}) != 0) {
            return -1;
        }
        UPDTSetProgress('P', 30 + 5 * i);
    }
    return 0;
}
