// The flash step's constant tables and working state, and the helpers its sources share.
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash_internal.h"

extern "C" {

const IMAGE_TABLE_ROW grgBootImageTable[UPDT_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const IMAGE_TABLE_ROW grgMtdImageTable[UPDT_MTD_IMAGE_COUNT] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const PARTITION_DEV_ROW grgPartitionDevTable[UPDT_PARTITION_DEV_ROWS] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},          {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

IMAGE_TABLE_ROW gImageTable[UPDT_IMAGE_TABLE_ROWS];
int gImageCount;
IMAGE_TABLE_ROW gEmmcImageTable[UPDT_IMAGE_TABLE_ROWS];
int gEmmcImageCount;
PARTITION_DEV_ROW gPartitionDevTable[UPDT_PARTITION_DEV_ROOM];
char gszDevMtdPartition[32];
uint32_t gEraseBlockSize;
uint64_t gProgressDone;
uint64_t gProgressTotal;
uint64_t gProgressErased;

}  // extern "C"

namespace updt::flash {

namespace {
int gLastWriteProgress = -1;
std::map<std::string, Saved> &BootBackups() {
    static std::map<std::string, Saved> saved;
    return saved;
}
}  // namespace

bool JoinPath(std::string *out, const char *a, const char *b) {
    *out = std::string(a) + "/" + b;
    if (out->size() >= kPathBytes) {
        KOVAC_LOG(LOG_ERR, "path too long, refused [%.64s...]", out->c_str());
        return false;
    }
    return true;
}

int Run(const char *szProgram, std::initializer_list<const char *> args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(szProgram));
    for (const char *arg : args) {
        argv.push_back(const_cast<char *>(arg));
    }
    argv.push_back(nullptr);
    return KOVACProcExecArgv(szProgram, argv.data(), 1);
}

void ReportWriteProgress() {
    // Nothing to write at all counts as done; the division is never made by zero.
    const uint64_t value =
        gProgressTotal == 0 ? 100 : 60 + (gProgressDone * 40) / gProgressTotal;
    const int capped = value > 100 ? 100 : static_cast<int>(value);
    if (capped != gLastWriteProgress) {
        gLastWriteProgress = capped;
        UPDTSetProgress('P', capped);
    }
}

void ResetWriteProgress() { gLastWriteProgress = -1; }

void ForgetBootBackups() { BootBackups().clear(); }
void NoteBootBackup(const char *szName, Saved saved) { BootBackups()[szName] = saved; }
Saved BootBackupOf(const char *szName) {
    const auto it = BootBackups().find(szName);
    return it == BootBackups().end() ? Saved::None : it->second;
}

}  // namespace updt::flash
