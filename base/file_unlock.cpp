// Releases one level of a set of lock files of the thread's table.
#include <sys/file.h>

#include "kovac.h"

extern "C" int KOVACFileUnlock(uint32_t mask) {
    int result = 0;
    for (LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
        if (row->pFile == nullptr || (mask & row->uBit) == 0) {
            continue;
        }
        if (row->nNesting > 1) {
            --row->nNesting;
            continue;
        }
        if (::flock(fileno(row->pFile), LOCK_UN) != 0) {
            KOVAC_ERR_SET(0x0500);
            result = -1;
        }
        // Even a failed release forgets the row: closing the stream drops the lock anyway.
        if (std::fclose(row->pFile) != 0) {
            result = -1;
        }
        row->pFile = nullptr;
        row->nNesting = 0;
    }
    return result;
}
