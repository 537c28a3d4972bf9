// The package, index and disk-pack archives and the firmware tool moved beside the staged
// system archive, into the run's prepared staging.
#include <unistd.h>

#include <algorithm>

#include "updater_internal.h"

namespace {

struct Move {
    const char *szSource;
    const char *szTarget;
};

constexpr Move kMoves[] = {
    {"packages", "VexoUpgradePackages"},
    {"indexdb.txz", "VexoUpgradeIndexdb.txz"},
    {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz"},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool"},
};

}  // namespace

extern "C" {

void UPDTMovePackages(void) {
    UPDTSetProgress('C', 70);
    const updt::StagingPlan &plan = updt::staging::RunPlan();
    const auto planned = [&](const char *szName) {
        return std::find(plan.prepared.begin(), plan.prepared.end(), szName) != plan.prepared.end();
    };
    if (std::none_of(std::begin(kMoves), std::end(kMoves),
                     [&](const Move &m) { return planned(m.szTarget); }) ||
        !updt::staging::MakePreparedDir(plan)) {
        return;
    }
    for (const Move &m : kMoves) {
        if (!planned(m.szTarget)) {
            continue;
        }
        const std::string source = std::string(gUpdt.szPatchDir) + "/" + m.szSource;
        const std::string target =
            plan.volume + "/" + updt::staging::kPreparedDir + "/" + m.szTarget;
        // The move is made whole, never a part under the target's name; a failed one is
        // logged and leaves the patch's file where it is.
        if (updt::MoveWhole(source.c_str(), target.c_str(), false) == 0) {
            continue;
        }
        if (std::string(m.szSource) == m.szTarget) {
            const std::string staged = std::string(gUpdt.szVolume) + "/" + m.szTarget;
            UPDT_LOG("/bin/mv -f %s %s fail.", updt::ShellQuote(source.c_str()).c_str(),
                     updt::ShellQuote(staged.c_str()).c_str());
        } else {
            UPDT_LOG("mv %s to %s/%s fail.", m.szSource, gUpdt.szVolume, m.szTarget);
        }
    }
}

}  // extern "C"
