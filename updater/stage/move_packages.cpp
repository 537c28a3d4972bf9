// The package, index and disk-pack archives and the firmware tool moved beside the staged
// system archive, into the run's prepared staging.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "updater_internal.h"

extern "C" {

void UPDTMovePackages(void) {
    UPDTSetProgress('C', 70);
    const updt::StagingPlan &plan = updt::staging::RunPlan();
    // What the plan prepares besides the system archive, which the staging has moved already.
    std::vector<const updt::staging::Output *> moves;
    for (const updt::staging::Output &o : updt::staging::Outputs()) {
        if (o.szPatchName != nullptr && std::strcmp(o.szPatchName, "hda1.tgz") != 0 &&
            std::find(plan.prepared.begin(), plan.prepared.end(), o.szName) != plan.prepared.end()) {
            moves.push_back(&o);
        }
    }
    if (moves.empty() || !updt::staging::MakePreparedDir(plan)) {
        return;
    }
    for (const updt::staging::Output *o : moves) {
        const std::string source = std::string(gUpdt.szPatchDir) + "/" + o->szPatchName;
        const std::string target =
            plan.volume + "/" + updt::staging::kPreparedDir + "/" + o->szName;
        // The move is made whole, never a part under the target's name; a failed one is
        // logged and leaves the patch's file where it is.
        if (updt::MoveWhole(source.c_str(), target.c_str(), false) == 0) {
            continue;
        }
        if (std::strcmp(o->szPatchName, o->szName) == 0) {
            const std::string staged = std::string(gUpdt.szVolume) + "/" + o->szName;
            UPDT_LOG("/bin/mv -f %s %s fail.", updt::ShellQuote(source.c_str()).c_str(),
                     updt::ShellQuote(staged.c_str()).c_str());
        } else {
            UPDT_LOG("mv %s to %s/%s fail.", o->szPatchName, gUpdt.szVolume, o->szName);
        }
    }
}

}  // extern "C"
