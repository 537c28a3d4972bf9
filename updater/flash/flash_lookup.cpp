// Lookups of the MTD flash plan: partition name to device and to FIS record, the fixed
// partitions, and the cksum words of a file or device.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "flash_internal.h"
#include "vexo_owners.hpp"

namespace {
constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};
}

namespace updt::flash {

bool SameFisName(const char *a, const char *b) { return ::strcasecmp(a, b) == 0; }

int OnlyFisRecord(const char *szName, const FIS_ENTRY *rgRecords, int nCount) {
    int found = -1;
    for (int i = 0; i < nCount; ++i) {
        // A record's name field is not trusted to be terminated.
        if (SameFisName(FisName(rgRecords[i]).c_str(), szName)) {
            if (found >= 0) {
                return kFisNameTwice;
            }
            found = i;
        }
    }
    return found;
}

}  // namespace updt::flash

extern "C" {

const char *SzUPDTGetDeviceByName(const char *szName) {
    if (szName == nullptr) {
        UPDT_FN_LOG("parameter error");
        return nullptr;
    }
    for (const PARTITION_DEV_ROW *row = gPartitionDevTable; row->szName != nullptr; ++row) {
        if (updt::flash::SameFisName(row->szName, szName)) {
            return row->szDevice;
        }
    }
    UPDT_FN_LOG("unknown partition name [%s]", szName);
    return nullptr;
}

int GetIdxByName(const char *szName, const FIS_ENTRY *rgRecords, int nCount) {
    if (szName == nullptr || rgRecords == nullptr) {
        UPDT_FN_LOG("parameter error");
        return -1;
    }
    // The first of its records: a directory that names a partition twice never gets past
    // the plan's check.
    for (int i = 0; i < nCount; ++i) {
        if (updt::flash::SameFisName(updt::flash::FisName(rgRecords[i]).c_str(), szName)) {
            return i;
        }
    }
    UPDT_FN_LOG("unknown partition name [%s]", szName);
    return -1;
}

int UPDTIsFixedPartition(const char *szName) {
    if (szName == nullptr) {
        return 0;
    }
    for (const char *fixed : kFixedPartitions) {
        if (updt::flash::SameFisName(fixed, szName)) {
            return 1;
        }
    }
    return 0;
}

int UPDTGetFileCksum(const char *szPath, char szCksum[16], char szSize[16]) {
    vexo::UniqueHandle<FILE, KOVACProcPclose> pipe(
        KOVACProcPopen("/usr/bin/cksum", "r", szPath, static_cast<const char *>(nullptr)));
    if (!pipe) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    char word[16];
    if (std::fscanf(pipe.get(), "%15s", word) == 1) {
        std::memcpy(szCksum, word, sizeof(word));
    } else {
        KOVAC_LOG(LOG_ERR, "Fail to get checksum, err=%m");
    }
    if (std::fscanf(pipe.get(), "%15s", word) == 1) {
        std::memcpy(szSize, word, sizeof(word));
    } else {
        KOVAC_LOG(LOG_ERR, "Fail to get file size, err=%m");
    }
    return 0;
}

}  // extern "C"
