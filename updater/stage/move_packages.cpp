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
// into it (mv puts a directory into an existing one): false when something still stands there.
// Never into a filesystem mounted there, which rm -rf would empty.
bool ClearTarget(const std::string &path) {
    const int cleared = updt::ClearLeftover(path.c_str());
    if (cleared < 0) {
        UPDT_LOG("remove %s fail [%m]", path.c_str());
    }
    return cleared == 0;
}

bool MoveOne(const char *szSource, const char *szTarget, int bit, std::string *pCommand) {
    const std::string target = std::string(gUpdt.szVolume) + "/" + szTarget;
    *pCommand = "/bin/mv -f " +
                updt::ShellQuote((std::string(gUpdt.szPatchDir) + "/" + szSource).c_str()) + " " +
                updt::ShellQuote(target.c_str());
    // The command names the move; it is made whole, never a part under the target's name.
    if (!ClearTarget(target) ||
        updt::MoveWhole((std::string(gUpdt.szPatchDir) + "/" + szSource).c_str(), target.c_str(),
                        true) != 0) {
        return false;
    }
    // What a failed run moves back is this, and only this.
    updt::NoteMoved(bit, target.c_str());
    return true;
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
        if (!MoveOne(m.szSource, m.szTarget, m.bit, &command)) {
            UPDT_LOG("mv %s to %s/%s fail.", m.szSource, gUpdt.szVolume, m.szTarget);
        }
    }
    if (::access(kFwTool, X_OK) == 0) {
        std::string command;
        if (!MoveOne(kFwTool, kFwTool, UPDT_MOVED_FW_TOOL, &command)) {
            UPDT_LOG("%s fail.", command.c_str());
        }
    }
}

}  // extern "C"
