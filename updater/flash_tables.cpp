// The flash step's constant tables and working state, and the helpers its sources share.
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

extern "C" {

// Rows pair a name with a file name; here only "vendor" has 0 in the last field.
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

// Six partition names map to device nodes; the closing all-null row ends the table.
const PARTITION_DEV_ROW grgPartitionDevTable[UPDT_PARTITION_DEV_ROWS] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},          {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

}  // extern "C"

UPDT_FLASH_STATE gFlash;

// Value-initialises the whole state, emptying the boot backup record.
extern "C" void UPDTFlashStateInit(void) { gFlash = UPDT_FLASH_STATE{}; }

namespace updt::flash {

bool JoinPath(std::string *out, const char *a, const char *b) {
    *out = std::string(a) + "/" + b;
    // The limit leaves room for a terminator in a kPathBytes buffer; on refusal out keeps the long
    // path, and the log shows only its first 64 characters.
    if (out->size() >= kPathBytes) {
        KOVAC_LOG(LOG_ERR, "path too long, refused [%.64s...]", out->c_str());
        return false;
    }
    return true;
}

int Run(const char *szProgram, std::initializer_list<const char *> args) {
    std::vector<char *> argv;
    // The program's path doubles as argv[0], and the closing null ends the list.
    argv.push_back(const_cast<char *>(szProgram));
    for (const char *arg : args) {
        argv.push_back(const_cast<char *>(arg));
    }
    argv.push_back(nullptr);
    return KOVACProcExecArgv(szProgram, argv.data(), 1);
}

// Writing fills 60 to 100 percent: 50 of 200 done gives 60 + 2000 / 200 = 70, and only a changed
// value is reported.
void ReportWriteProgress() {
    // Nothing to write at all counts as done; the division is never made by zero.
    const uint64_t value =
        gProgressTotal == 0 ? 100 : 60 + (gProgressDone * 40) / gProgressTotal;
    // Done past the total is held at 100: 300 of 200 gives 120, reported as 100.
    const int capped = value > 100 ? 100 : static_cast<int>(value);
    if (capped != gFlash.nLastWriteProgress) {
        gFlash.nLastWriteProgress = capped;
        UPDTSetProgress('P', capped);
    }
}

void ForgetBootBackups() { gFlash.bootBackups.clear(); }
void NoteBootBackup(const char *szName, Saved saved) { gFlash.bootBackups[szName] = saved; }
// A name never noted, or noted before the last ForgetBootBackups, reads as Saved::None; noting a
// name again replaces its value.
Saved BootBackupOf(const char *szName) {
    const auto it = gFlash.bootBackups.find(szName);
    return it == gFlash.bootBackups.end() ? Saved::None : it->second;
}

}  // namespace updt::flash
