// The package, index and disk-pack archives and the firmware tool moved beside the staged
// system archive.
#include <unistd.h>

#include "updater_internal.h"

namespace {

struct Move {
    const char *szSource;
    const char *szTarget;
    int bit;
};

constexpr Move kMoves[] = {
    {"packages", "VexoUpgradePackages", UPDT_MOVED_PACKAGES},
    {"indexdb.txz", "VexoUpgradeIndexdb.txz", UPDT_MOVED_INDEXDB},
    {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz", UPDT_MOVED_HDPACK},
};
constexpr char kFwTool[] = "sas_fw_upgrade_tool";

// Removes what an earlier run left at the target, so the move replaces it instead of going
// into it (mv puts a directory into an existing one).
void ClearTarget(const std::string &path) {
    if (updt::Exists(path.c_str()) &&
        KOVACProcExeclDefault("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0) {
        UPDT_LOG("remove %s fail [%m]", path.c_str());
    }
}

bool MoveOne(const char *szSource, const char *szTarget, std::string *pCommand) {
    const std::string target = std::string(gUpdt.szVolume) + "/" + szTarget;
    ClearTarget(target);
    *pCommand = "/bin/mv -f " +
                updt::ShellQuote((std::string(gUpdt.szPatchDir) + "/" + szSource).c_str()) + " " +
                updt::ShellQuote(target.c_str());
    return UPDTExecute(pCommand->c_str()) == 0;
}

}  // namespace

extern "C" {

void UPDTMovePackages(void) {
    UPDTSetProgress('C', 70);
    for (const Move &m : kMoves) {
        if (!updt::Exists(m.szSource)) {
            continue;
        }
        std::string command;
        if (MoveOne(m.szSource, m.szTarget, &command)) {
            gUpdt.stagedMoves |= m.bit;
        } else {
            UPDT_LOG("mv %s to %s/%s fail.", m.szSource, gUpdt.szVolume, m.szTarget);
        }
    }
    if (::access(kFwTool, X_OK) == 0) {
        std::string command;
        if (MoveOne(kFwTool, kFwTool, &command)) {
            gUpdt.stagedMoves |= UPDT_MOVED_FW_TOOL;
        } else {
            UPDT_LOG("%s fail.", command.c_str());
        }
    }
}

}  // extern "C"
