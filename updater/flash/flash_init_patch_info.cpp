// The MTD flash plan: which file of the patch goes into which partition, how many erase
// blocks it needs, and whether the partition is written at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flash_internal.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

namespace {

// Scratch copy of the boot loader file: it is created for one checksum and unlinked again on each
// path after the copy is tried.
constexpr char kImageBuffer[] = "/tmp/imgbuff.tmp";

// The boot loader is written only when the flash does not already hold the same image: the
// patch's file padded with 0xFF to the partition's length as erased flash reads, compared
// by its cksum checksum with the partition's. True: skip the row.
bool SameBootLoader(const char *szFile, uint32_t ulDataLen) {
    // The cksum texts of the partition (A) and of the padded scratch image (B); sizeA holds the
    // partition's length in decimal, which sets the padding.
    char cksumA[16] = {}, sizeA[16] = {}, cksumB[16] = {}, sizeB[16] = {};
    std::string mtd0 = std::string("/dev/mtd") + std::to_string(0);
    if (UPDTGetFileCksum(mtd0.c_str(), cksumA, sizeA) != 0) {
        return true;
    }
    // The scratch image is root's own file, never opened through whatever lies at its name.
    const vexo::UniqueFd src(::open(szFile, O_RDONLY | O_CLOEXEC));
    vexo::UniqueFd dst(vexo::TakeBackFixedName(kImageBuffer, O_WRONLY | O_TRUNC, 0600));
    bool copied = src && dst;
    char buffer[16384];
    // Copies the patch's file as it is first; the padding follows after the loop.
    while (copied) {
        const ssize_t n = ::read(src.get(), buffer, sizeof(buffer));
        if (n == 0) {
            break;
        }
        copied = n > 0 && ::write(dst.get(), buffer, static_cast<size_t>(n)) == n;
    }
    if (!copied) {
        KOVAC_LOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile, 1);
        dst.reset();
        ::unlink(kImageBuffer);
        return false;
    }
    // Pads up to the partition's length. For example, a 262144-byte partition and a 200000-byte
    // file need 62144 bytes of 0xFF: three full 16384-byte chunks, then 12992. A file as long as
    // the partition or longer gets no padding.
    const long long wanted = std::strtoll(sizeA, nullptr, 10) - static_cast<long long>(ulDataLen);
    std::memset(buffer, 0xFF, sizeof(buffer));
    bool padded = true;
    for (long long done = 0; padded && done < wanted;) {
        const size_t chunk = static_cast<size_t>(
            wanted - done < static_cast<long long>(sizeof(buffer)) ? wanted - done
                                                                   : sizeof(buffer));
        padded = ::write(dst.get(), buffer, chunk) == static_cast<ssize_t>(chunk);
        done += static_cast<long long>(chunk);
    }
    // The close is checked as well, since a write error may only show when the file is closed.
    const bool closed = dst.close() == 0;
    if (!padded || !closed) {
        // A padded image that could not be made compares with nothing: write the partition.
        KOVAC_LOG(LOG_ERR, "fail to open %s", kImageBuffer);
        ::unlink(kImageBuffer);
        return false;
    }
    const bool same = UPDTGetFileCksum(kImageBuffer, cksumB, sizeB) != 0 ||
                      std::strcmp(cksumA, cksumB) == 0;
    ::unlink(kImageBuffer);
    return same;
}

// Leaves a row where the directory has it and keeps it from being written. Its length comes from
// the record, not from a file. balance counts the partition's whole erase blocks minus the blocks
// its data takes, rounded up. For example, size 0x100000 with 0x10000 blocks is 16 blocks, and
// data 0x28000 takes 3, so balance is 13.
void KeepPartition(IMAGE_TABLE_ROW *row, const FIS_ENTRY &record) {
    row->ulStart = record.ulFlashBase;
    row->ulSize = record.ulSize;
    row->ulDataLen = record.ulDataLen;
    const uint64_t blocks =
        (static_cast<uint64_t>(record.ulDataLen) + gEraseBlockSize - 1) / gEraseBlockSize;
    row->balance = static_cast<int32_t>(row->ulSize / gEraseBlockSize) -
                   static_cast<int32_t>(blocks);
    row->delta = 0;
    row->fNeedUpdate = 0;
}

}  // namespace

// Fills every row of gImageTable from the records: place, size, data length, free blocks and
// whether it is written. It returns -1 before any row is planned if the directory fails its check.
extern "C" int UPDTInitPatchInfo(const FIS_ENTRY *rgRecords, int nCount) {
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    const char *szFisDevice = SzUPDTGetDeviceByName(SZ_FIS_DIRECTORY_NAME);
    mtd_info_user info{};
    if (szFisDevice == nullptr ||
        VEXOMTDGetDeviceInfo(szFisDevice, &info, static_cast<int>(sizeof(info))) != 0) {
        UPDT_FN_LOG("fail to get device info");
        return -1;
    }
    // One erase block size, taken from the directory's own device, is used for every partition.
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        UPDT_FN_LOG("gEraseBlockSize == 0");
        return -1;
    }

    uint32_t ulDirBase = 0, ulDirSize = 0, ulLoaderBase = 0;
    for (int i = 0; i < nCount; ++i) {
        const std::string name = updt::flash::FisName(rgRecords[i]);
        if (updt::flash::IsFisDirectoryName(name.c_str())) {
            ulDirBase = rgRecords[i].ulFlashBase;
            ulDirSize = rgRecords[i].ulSize;
        } else if (updt::flash::SameFisName(name.c_str(), SZ_BOOT_LOADER_NAME)) {
            ulLoaderBase = rgRecords[i].ulFlashBase;
        }
    }
    // The flash is taken to run from the boot loader's base to the end of the directory. A
    // directory that is missing, or that does not lie above the loader, leaves no size to derive.
    if (ulDirSize == 0 || ulDirBase <= ulLoaderBase) {
        UPDT_FN_LOG("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                    static_cast<unsigned long>(ulDirBase), static_cast<unsigned long>(ulLoaderBase),
                    static_cast<unsigned long>(ulDirSize));
        UPDT_FN_LOG("flashsize == 0");
        return -1;
    }
    // For example, a loader at 0 and a directory at 0xFE0000 of size 0x20000 give 0x1000000.
    const uint32_t ulFlashSize = ulDirBase + ulDirSize - ulLoaderBase;
    if (ulFlashSize == 0) {
        UPDT_FN_LOG("flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", ulFlashSize, gEraseBlockSize);
    // A directory that no longer describes the flash is never planned from.
    if (UPDTCheckFISDirectory(rgRecords, nCount, ulLoaderBase, ulFlashSize) != 0) {
        return -1;
    }

    // With no images to plan, the directory's check is all that is done.
    if (gImageCount <= 0) {
        return 0;
    }
    int32_t total = 0;
    for (int i = 0; i < gImageCount; ++i) {
        IMAGE_TABLE_ROW *row = &gImageTable[i];
        const int idx = GetIdxByName(row->szName, rgRecords, nCount);
        if (idx < 0) {
            UPDT_FN_LOG("get idx of partition %d [%s] fail", i, row->szName);
            return -1;
        }
        const FIS_ENTRY &record = rgRecords[idx];
        struct stat st {};
        int32_t blocks = 0;
        // A row whose file is absent from the patch is not an error: its partition stays as
        // recorded.
        if (::stat(row->szFile, &st) != 0) {
            UPDT_FN_LOG("file [%s] not included in the patch package ", row->szFile);
            KeepPartition(row, record);
        } else {
            // The data length keeps only the low 32 bits of the file's size.
            row->ulDataLen = static_cast<uint32_t>(st.st_size);
            // Only the boot loader file is compared with the flash; every other file present is
            // written.
            if (std::strcmp(row->szFile, SZ_BOOT_LOADER_FILE) == 0 &&
                SameBootLoader(row->szFile, row->ulDataLen)) {
                KOVAC_LOG(LOG_ERR,
                          "Skipping %s due to the checksum matches the given MTD or one of "
                          "white list checksums",
                          row->szFile);
                KeepPartition(row, record);
            } else {
                row->ulStart = record.ulFlashBase;
                row->ulSize = record.ulSize;
                // Blocks are rounded up: a file of 0x28000 bytes with 0x10000-byte blocks needs 3
                // blocks. balance goes negative when the file is larger than the partition.
                blocks = static_cast<int32_t>(
                    (static_cast<uint64_t>(st.st_size) + gEraseBlockSize - 1) / gEraseBlockSize);
                row->balance = static_cast<int32_t>(row->ulSize / gEraseBlockSize) - blocks;
                row->delta = 0;
                row->fNeedUpdate = 1;
                total += blocks;
            }
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
               "nblock[%d] balance[%d] fneedupdate[%d]",
               row->szName, row->szFile, row->ulStart, static_cast<int>(row->ulSize),
               static_cast<unsigned long>(row->ulDataLen), blocks, row->balance,
               row->fNeedUpdate);
    }
    // Only the rows to be written add to total, which is compared with the erase blocks of the
    // whole flash. For example, 0x1000000 / 0x10000 gives 256 blocks.
    if (static_cast<uint32_t>(total) > ulFlashSize / gEraseBlockSize) {
        UPDT_FN_LOG("the binary size exceeds flash size limit(total = %d)", total);
        return -1;
    }
    return 0;
}
