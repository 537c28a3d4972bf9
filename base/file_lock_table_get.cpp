// The calling thread's lock-file table, and its reset in the child of every fork.
#include <cerrno>
#include <cstddef>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "kovac.h"

namespace {

constexpr int kRows = 28;

#define LOCK_ROW(name, bit) {nullptr, "/run/vexosdk/lock/" name, (bit), 0, 0}

// Row order is the order in which locks are taken and released.
thread_local LOCK_TABLE_ENTRY tTable[kRows + 1] = {
    LOCK_ROW("lock_vexoinfo", 0x800u),
    LOCK_ROW("lock_pw", 0x10u),
    LOCK_ROW("lock_gr", 0x20u),
    LOCK_ROW("lock_rc", 0x80u),
    LOCK_ROW("lock_host", 0x100u),
    LOCK_ROW("lock_smb", 0x40u),
    LOCK_ROW("lock_exports", 0x200u),
    LOCK_ROW("lock_nw", 0x400u),
    LOCK_ROW("lock_apple", 0x1000u),
    LOCK_ROW("lock_snmp", 0x2000u),
    LOCK_ROW("lock_win", 0x4000u),
    LOCK_ROW("lock_tapebkp", 0x8000u),
    LOCK_ROW("lock_connect", 0x10000u),
    LOCK_ROW("lock_usbidmap", 0x20000u),
    LOCK_ROW("lock_duseruid", 0x40000u),
    LOCK_ROW("lock_dusergid", 0x80000u),
    LOCK_ROW("lock_fstab", 0x100000u),
    LOCK_ROW("lock_hotswap", 0x200000u),
    LOCK_ROW("lock_space", 0x400000u),
    LOCK_ROW("lock_ttys1", 0x800000u),
    LOCK_ROW("lock_srvmgr", 0x1000000u),
    LOCK_ROW("lock_vexomount", 0x2000000u),
    LOCK_ROW("lock_lunbkptask", 0x4000000u),
    LOCK_ROW("lock_lunbkp_env", 0x8000000u),
    LOCK_ROW("lock_pkg", 0x10000000u),
    LOCK_ROW("lock_ftp_currlog", 0x20000000u),
    LOCK_ROW("lock_sshd_refernce", 0x40000000u),
    LOCK_ROW("lock_sftp_currlog", 0x80000000u),
    {nullptr, "", 0u, 0, 0},
};

#undef LOCK_ROW

}  // namespace

extern "C" {

LOCK_TABLE_ENTRY *KOVACFileLockTableGet(void) { return tTable; }

int KOVACFileLockTableClose(void) {
    int result = 0;
    for (int i = 0; i < kRows; ++i) {
        LOCK_TABLE_ENTRY &row = tTable[i];
        if (row.pFile != nullptr && std::fclose(row.pFile) != 0) {
            result = -1;
        }
        row.pFile = nullptr;
        row.nNesting = 0;
    }
    return result;
}

// Runs in the child of every fork, possibly of a multi-threaded parent, so it only makes
// async-signal-safe calls: the descriptor is closed and the FILE left behind (the child's
// copy of the parent's memory). The flock stays with the parent's open file description.
void KOVACFileLockTableAtForkChild(void) {
    for (int i = 0; i < kRows; ++i) {
        LOCK_TABLE_ENTRY &row = tTable[i];
        if (row.pFile != nullptr) {
            ::close(fileno_unlocked(row.pFile));
        }
        row.pFile = nullptr;
        row.nNesting = 0;
        row.nOperation = 0;
    }
}

// In this file, beside the table it resets, so that every program that uses the table links
// the registration too, statically linked ones included.
[[gnu::constructor]] void KOVACFileLockTableInit(void) {
    const int rc = pthread_atfork(nullptr, nullptr, KOVACFileLockTableAtForkChild);
    if (rc != 0) {
        errno = rc;
        KOVAC_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}

}  // extern "C"

static_assert(sizeof(LOCK_TABLE_ENTRY) == (sizeof(void *) == 4 ? 20 : 32));
static_assert(offsetof(LOCK_TABLE_ENTRY, uBit) == 2 * sizeof(void *));
static_assert(offsetof(LOCK_TABLE_ENTRY, nOperation) == 2 * sizeof(void *) + 8);
