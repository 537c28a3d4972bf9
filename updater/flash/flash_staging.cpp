// The staging a flash record names, and what goes back with what. The machine's state before
// a run is its boot media and what is staged for them: the record names the staging the run
// prepared, what of an update waiting for its reboot it keeps and what it set aside, so that
// a repair that puts the old boot media back puts that staging back with them, and one that
// finds the new boot media whole commits the new staging beside them.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

namespace updt::flash {

namespace store {

namespace {

// The lines of a plan: the volume, its filesystem and the patch directory, then one line a
// name in each list.
constexpr char kVolume[] = "stagevolume=";
constexpr char kFs[] = "stagefs=";
constexpr char kFrom[] = "stagefrom=";
constexpr char kPrepared[] = "stageprepared=";
constexpr char kKept[] = "stagekept=";
constexpr char kAside[] = "stageaside=";

bool Starts(const std::string &line, const char *szKey, std::string *rest) {
    const size_t n = std::strlen(szKey);
    if (line.compare(0, n, szKey) != 0) {
        return false;
    }
    *rest = line.substr(n);
    return true;
}

// A staged name of the plan: one of the outputs, or the checksum line.
bool StagedName(const std::string &name) {
    return name == updt::staging::kLine || updt::staging::OutputNamed(name) != nullptr;
}

}  // namespace

std::string StagingLines(const updt::StagingPlan &plan) {
    if (plan.empty()) {
        return "";
    }
    std::string text = kVolume + RecordField(plan.volume) + "\n" + kFs + RecordField(plan.fs) +
                       "\n" + kFrom + RecordField(plan.from) + "\n";
    for (const std::string &name : plan.prepared) {
        text += kPrepared + RecordField(name) + "\n";
    }
    for (const std::string &name : plan.kept) {
        text += kKept + RecordField(name) + "\n";
    }
    for (const std::string &name : plan.aside) {
        text += kAside + RecordField(name) + "\n";
    }
    return text;
}

int ParseStagingLine(const std::string &line, updt::StagingPlan *pPlan) {
    std::string rest;
    std::string field;
    if (Starts(line, kVolume, &rest) || Starts(line, kFrom, &rest)) {
        if (!ParseRecordField(rest, &field) || field.empty() || field.front() != '/') {
            return -1;
        }
        (line[5] == 'v' ? pPlan->volume : pPlan->from) = field;
        return 1;
    }
    if (Starts(line, kFs, &rest)) {
        if (!ParseRecordField(rest, &field) || field.empty()) {
            return -1;
        }
        pPlan->fs = field;
        return 1;
    }
    for (const auto &[key, list] : {std::pair{kPrepared, &pPlan->prepared},
                                    std::pair{kKept, &pPlan->kept},
                                    std::pair{kAside, &pPlan->aside}}) {
        if (Starts(line, key, &rest)) {
            if (!ParseRecordField(rest, &field) || !StagedName(field)) {
                return -1;
            }
            list->push_back(field);
            return 1;
        }
    }
    return 0;
}

}  // namespace store

namespace {

// The time of a file's last change of content; false when it cannot be had.
bool ModifiedAt(const std::string &path, struct timespec *pAt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    *pAt = st.st_mtim;
    return true;
}

bool Later(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The volumes of this machine: the table's mount points and the run's own.
std::vector<std::string> Volumes() {
    std::vector<std::string> volumes{gUpdt.szVolume};
    VOL_TAB *list = nullptr;
    if (VEXOVolumeTableEnum(&list, nullptr) >= 0) {
        for (const VOL_TAB *row = list; row != nullptr; row = row->pNext) {
            const std::string point = row->szMountPoint;
            if (!point.empty() && std::find(volumes.begin(), volumes.end(), point) == volumes.end()) {
                volumes.push_back(point);
            }
        }
    }
    VEXOVolumeTableListFree(list);
    return volumes;
}

// A record that names no staging (one of an older version, which staged after the flash
// without naming it, or one of a run that stages nothing): a staging whose line verifies
// and was written after the record's last change is the killed run's, over the old flash the
// repair puts back, and goes with it; an older one waited for the old flash and stays.
bool TakeAwayUnnamedStaging(const store::Record &record) {
    const struct timespec recordAt = record.writtenAt;
    // The patch directory of the run: its b@ckup is where the record names its copies.
    const std::string from =
        record.mtdDir.empty() ? std::string() : vexo::ParentDir(record.mtdDir.c_str());
    for (const std::string &volume : Volumes()) {
        const std::string line = volume + "/" + updt::staging::kLine;
        struct timespec lineAt {};
        if (!ModifiedAt(line, &lineAt) || VEXOChecksumFileVerify(volume.c_str(), 0) != 0 ||
            !Later(lineAt, recordAt)) {
            continue;
        }
        KOVAC_LOG(LOG_ERR, "the staging on %s was made after the unsettled update of %s began: "
                  "it goes with it", volume.c_str(), record.mtdDir.c_str());
        if (!updt::RemoveStagingOf(volume, from)) {
            KOVAC_LOG(LOG_ERR, "the staging on %s cannot be taken away: the flash record %s is "
                      "kept", volume.c_str(), store::RecordPlace().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool StagingGoesBack(const store::Record &record) {
    if (!record.staging.empty()) {
        KOVAC_LOG(LOG_ERR, "the staging on %s goes with the unsettled update of %s",
                  record.staging.volume.c_str(), record.staging.from.c_str());
        if (updt::staging::TakeAwayNew(record.staging, true)) {
            return true;
        }
        KOVAC_LOG(LOG_ERR, "the staging on %s cannot be taken away: the flash record %s is kept",
                  record.staging.volume.c_str(), store::RecordPlace().c_str());
        return false;
    }
    if (record.stagingVolume.empty()) {
        return TakeAwayUnnamedStaging(record);
    }
    KOVAC_LOG(LOG_ERR, "the staging on %s goes with the unsettled update of %s",
              record.stagingVolume.c_str(), record.mtdDir.c_str());
    // Everything of the patch the volume holds goes back to it, whichever of its runs moved
    // it there: the names the record lists are only what the killed run itself moved.
    if (updt::RemoveStagingOf(record.stagingVolume, record.stagingFrom)) {
        return true;
    }
    KOVAC_LOG(LOG_ERR, "the staging on %s cannot be taken away: the flash record %s is kept",
              record.stagingVolume.c_str(), store::RecordPlace().c_str());
    return false;
}

bool StagingComesBack(const store::Record &record) {
    if (updt::staging::PutBackAside(record.staging)) {
        return true;
    }
    KOVAC_LOG(LOG_ERR, "the staging set aside on %s cannot be put back: the flash record %s is "
              "kept", record.staging.volume.c_str(), store::RecordPlace().c_str());
    return false;
}

bool StagingGoesForward(const store::Record &record) {
    if (record.staging.empty()) {
        return true;
    }
    if (updt::staging::SetAside(record.staging) && updt::staging::Commit(record.staging)) {
        KOVAC_LOG(LOG_ERR, "the staging on %s is committed beside the new flash",
                  record.staging.volume.c_str());
        return true;
    }
    KOVAC_LOG(LOG_ERR, "the staging on %s cannot be committed: the flash record %s is kept",
              record.staging.volume.c_str(), store::RecordPlace().c_str());
    return false;
}

}  // namespace updt::flash

extern "C" {

int UPDTStagingWriting(void) {
    return updt::flash::store::BeginWriting() ? 0 : -1;
}

void UPDTStagingDiscard(void) {
    updt::staging::Discard(updt::staging::RunPlan());
}

}  // extern "C"
