// Taking the staged files away after a failed run. What the staging moved out of the patch
// directory goes back there, so the same patch can be run again; what it made is deleted.
#include <unistd.h>

#include "updater_internal.h"

namespace {

struct Output {
    const char *szName;
    const char *szPatchName;  // its name in the patch directory when it was moved out of it
    int bit;
    bool isTree;
};

constexpr Output kOutputs[] = {
    {"VexoUpgrade.tar", nullptr, 0, false},
    {"VexoUpgrade.tar.gz", "hda1.tgz", UPDT_MOVED_ARCHIVE, false},
    {"VexoUpgradePackages", "packages", UPDT_MOVED_PACKAGES, true},
    {"VexoUpgradeIndexdb.txz", "indexdb.txz", UPDT_MOVED_INDEXDB, false},
    {"VexoUpgradeVexohdpackImg.txz", "vexohdpack_img.txz", UPDT_MOVED_HDPACK, false},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool", UPDT_MOVED_FW_TOOL, true},
};

}  // namespace

extern "C" {

void UPDTRemoveUpgradeFiles(void) {
    for (const Output &o : kOutputs) {
        const std::string path = std::string(gUpdt.szVolume) + "/" + o.szName;
        if (!updt::Exists(path.c_str())) {
            continue;
        }
        if ((gUpdt.stagedMoves & o.bit) != 0) {
            const std::string back = std::string(gUpdt.szPatchDir) + "/" + o.szPatchName;
            if (KOVACProcExecl("/bin/mv", 0xBB, "-f", path.c_str(), back.c_str(),
                               static_cast<const char *>(nullptr)) != 0) {
                UPDT_LOG("move %s back to %s fail", path.c_str(), back.c_str());
            } else {
                gUpdt.stagedMoves &= ~o.bit;
            }
            continue;
        }
        if (o.isTree) {
            if (KOVACProcExeclDefault("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0) {
                UPDT_LOG("remove %s fail [%m]", path.c_str());
            }
        } else if (::unlink(path.c_str()) != 0) {
            UPDT_LOG("unlink %s fail [%m]", path.c_str());
        }
    }
}

}  // extern "C"
