// The boot images on a mounted boot partition: stock-taking, backup, install, restore and
// verification.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "flash_internal.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

namespace {

using updt::flash::JoinPath;
using updt::flash::Run;
using updt::flash::Saved;

constexpr char kScratch[] = "/tmp/checksum.vexo.tmp";

uint32_t AllocatedBytes(const struct stat &st) {
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512);
}

// Appends the lines of the patch's checksum file that the name matches (case-insensitive,
// as a pattern) to the scratch file, root's own, made fresh before the first row. False when no
// line matched or grep failed.
bool GatherChecksum(const char *szName) {
    vexo::UniqueFd scratch(vexo::OpenRegular(kScratch, O_WRONLY | O_APPEND, vexo::kRootOwn));
    if (!scratch) {
        return false;
    }
    vexo::UniqueHandle<FILE, KOVACProcPclose> grep(KOVACProcPopen(
        "/bin/grep", "r", "-i", "--", szName, SZF_CHECKSUM_FILE_NAME,
        static_cast<const char *>(nullptr)));
    if (!grep) {
        return false;
    }
    char buffer[4096];
    size_t n;
    bool written = true;
    while ((n = std::fread(buffer, 1, sizeof(buffer), grep.get())) > 0) {
        written = written && ::write(scratch.get(), buffer, n) == static_cast<ssize_t>(n);
    }
    const int status = KOVACProcPclose(grep.release());
    return written && status == 0 && scratch.close() == 0;
}

int RemoveFile(const std::string &path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// A new version of a boot-partition file that a killed run left beside it:
// "<name>.XXXXXX", as the file replacement names its temporary files.
bool IsLeftoverOf(std::string_view entry, std::string_view name) {
    constexpr std::size_t kSuffix = 7;  // '.' and six letters or digits
    if (entry.size() != name.size() + kSuffix || !entry.starts_with(name) ||
        entry[name.size()] != '.') {
        return false;
    }
    for (const char c : entry.substr(name.size() + 1)) {
        if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

// Removes the leftovers of the rows' images and of the checksum file from the boot
// partition before anything is written there, so copies cut off by kills neither pile up
// nor take the room of the next copy on a partition that holds little more than one set.
void DropLeftovers(const IMAGE_TABLE_ROW *rgRows, int nCount) {
    const vexo::UniqueDir dir(::opendir(SZ_BOOT_PARTITION_DIR));
    if (!dir) {
        return;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
        bool leftover = IsLeftoverOf(entry->d_name, SZF_CHECKSUM_FILE_NAME);
        for (int i = 0; i < nCount && !leftover; ++i) {
            leftover = IsLeftoverOf(entry->d_name, rgRows[i].szName);
        }
        struct stat st {};
        if (leftover &&
            ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
        }
    }
}

// Puts the bytes of szSource (opened by the rules of OpenRegular) under target on the boot
// partition so that a kill leaves the old file or the new one whole, never a cut one: the
// copy goes to a temporary file beside the target, is synced, and is renamed over it. A
// partition that cannot hold the old and the new file together gets the new bytes beside
// the old ones as far as they fit; only then the old file goes and the rest follows, so the
// name is missing (never cut) for the shortest time the room allows. 0, or -1 (the target
// is as it was unless its room was needed).
int PutWhole(const char *szSource, unsigned rules, const std::string &target) {
    struct stat source {};
    const vexo::UniqueFd in(vexo::OpenRegular(szSource, O_RDONLY, rules, &source));
    if (!in) {
        return -1;
    }
    struct stat old {};
    const bool hadOld = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    vexo::FileReplace next;
    if (next.Open(target.c_str(), (hadOld ? old.st_mode : source.st_mode) & 0777) != 0) {
        return -1;
    }
    const int out = ::fileno(next.Stream());
    bool oldRemoved = !hadOld;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w > 0) {
                done += w;
                continue;
            }
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0 && errno == ENOSPC && !oldRemoved) {
                KOVAC_LOG(LOG_ERR, "no room for [%s] beside the old one: the old one goes first",
                          target.c_str());
                if (RemoveFile(target) != 0) {
                    return -1;
                }
                oldRemoved = true;
                continue;
            }
            return -1;
        }
    }
    return next.Commit();
}

}  // namespace

extern "C" {

int VEXOBootInitPatch(IMAGE_TABLE_ROW *rgRows, int nCount) {
    for (int i = 0; i < nCount; ++i) {
        IMAGE_TABLE_ROW *row = &rgRows[i];
        struct stat st {};
        if (::access(row->szFile, F_OK) != 0) {
            row->fNeedUpdate = 0;
            if (row->fRequired == 1) {
                KOVAC_LOG(LOG_ERR, "Lake of %s for upgrade", row->szFile);
                return -1;
            }
            std::string path;
            if (!JoinPath(&path, SZ_BOOT_PARTITION_DIR, row->szFile)) {
                return -1;
            }
            if (::stat(path.c_str(), &st) == 0) {
                row->ulDataLen = AllocatedBytes(st);
            } else if (errno == ENOENT) {
                row->ulDataLen = 0;
            } else {
                KOVAC_LOG(LOG_ERR, "Failed to stat file %s", path.c_str());
                return -1;
            }
            continue;
        }
        if (::stat(row->szFile, &st) != 0) {
            UPDT_FN_LOG("failed to stat file %s", row->szFile);
            return -1;
        }
        row->fNeedUpdate = 1;
        row->ulDataLen = AllocatedBytes(st);
    }
    return 0;
}

int VEXOBootBackupPatch(IMAGE_TABLE_ROW *rgRows, int nCount) {
    std::string dir;
    if (!updt::flash::store::BootDir(&dir)) {
        KOVAC_LOG(LOG_ERR, "fail to create %s.", SZ_BOOT_BACKUP_DIR);
        return -1;
    }
    updt::flash::ForgetBootBackups();
    // What the install overwrites: the images the patch replaces and the partition's own
    // checksum file, which the install rewrites.
    auto save = [&](const char *szName, bool required) {
        std::string source, target;
        if (!JoinPath(&source, SZ_BOOT_PARTITION_DIR, szName) ||
            !JoinPath(&target, dir.c_str(), szName)) {
            return !required;
        }
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0 && errno == ENOENT) {
            // Nothing to overwrite: a restore removes what the install adds.
            updt::flash::NoteBootBackup(szName, Saved::Absent);
            return true;
        }
        if (Run("/bin/cp", {"-f", "--", source.c_str(), target.c_str()}) != 0) {
            if (required) {
                KOVAC_LOG(LOG_ERR, "fail to backup images. %s",
                          ("cp -f " + source + " " + target).c_str());
                return false;
            }
            return true;
        }
        updt::flash::NoteBootBackup(szName, Saved::Copied);
        return true;
    };
    for (int i = 0; i < nCount; ++i) {
        if (rgRows[i].fNeedUpdate == 1 && !save(rgRows[i].szName, rgRows[i].fRequired == 1)) {
            return -1;
        }
    }
    return save(SZF_CHECKSUM_FILE_NAME, true) ? 0 : -1;
}

int VEXOBootInstallPatch(IMAGE_TABLE_ROW *rgRows, int nCount, int fSmall) {
    // Both version records only have to be readable.
    SYS_VERSION_INFO sys{};
    PATCH_VERSION_INFO patch{};
    int code = 0;
    if (UPDTGetSysInfo("/", &sys, &code) != 0) {
        KOVAC_LOG(LOG_ERR, "Failed to get sys (/) info");
        return code;
    }
    if (UPDTGetPatchInfo(gUpdt.szPatchDir, &patch, &code) != 0) {
        KOVAC_LOG(LOG_ERR, "Failed to get patch (%s) info", gUpdt.szPatchDir);
        return code;
    }
    // Root's own empty file at the scratch name, whatever another user left there (their
    // mount taken off). A name that cannot be had is never opened again all the same.
    if (!vexo::UniqueFd(vexo::TakeBackFixedName(kScratch, O_WRONLY | O_TRUNC, 0644))) {
        KOVAC_LOG(LOG_ERR, "Failed to open %s: %m", kScratch);
        return -1;
    }
    DropLeftovers(rgRows, nCount);
    for (int i = 0; i < nCount; ++i) {
        const IMAGE_TABLE_ROW &row = rgRows[i];
        if (row.fNeedUpdate != 1 || std::strcmp(row.szName, SZF_CHECKSUM_FILE_NAME) == 0) {
            continue;
        }
        std::string target;
        int rc;
        if (std::strcmp(row.szFile, "updater") == 0 || std::strcmp(row.szFile, "VERSION") == 0 ||
            (std::strcmp(row.szFile, "hda1.tgz") == 0 && gUpdt.supportEmmcBoot == 0)) {
            if (!JoinPath(&target, SZ_BOOT_PARTITION_DIR, row.szFile)) {
                return -1;
            }
            KOVAC_LOG(LOG_ERR, "file [%s/%s] is being removed", SZ_BOOT_PARTITION_DIR, row.szFile);
            rc = RemoveFile(target);
        } else {
            if (!fSmall) {
                const std::string command = std::string("/bin/grep -i ") + row.szName + " " +
                                            SZF_CHECKSUM_FILE_NAME + " >> " + kScratch;
                if (!GatherChecksum(row.szName)) {
                    KOVAC_LOG(LOG_ERR, "Fail to get checksum. [%s]", command.c_str());
                    return -1;
                }
                KOVAC_LOG(LOG_ERR, "checksum generated by [%s]", command.c_str());
            }
            // The image goes in under its name on the boot partition: the name that the
            // checksum line, the backup, the restore and the verification use.
            if (!JoinPath(&target, SZ_BOOT_PARTITION_DIR, row.szName)) {
                return -1;
            }
            KOVAC_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.szFile, SZ_BOOT_PARTITION_DIR);
            rc = PutWhole(row.szFile, vexo::kFollowLink, target);
        }
        if (rc != 0) {
            KOVAC_LOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
        KOVAC_LOG(LOG_ERR, "file [%s/%s] process done.", SZ_BOOT_PARTITION_DIR, row.szFile);
    }
    if (!fSmall) {
        std::string target;
        if (!JoinPath(&target, SZ_BOOT_PARTITION_DIR, SZF_CHECKSUM_FILE_NAME)) {
            return -1;
        }
        const std::string command = std::string("/bin/cp -f ") + kScratch + " " + target;
        // The checksum file goes in last: until it does, the partition's old one stands.
        const int rc = PutWhole(kScratch, vexo::kRootOwn, target);
        if (rc != 0) {
            KOVAC_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", command.c_str(), rc);
            return -1;
        }
        KOVAC_LOG(LOG_ERR, "checksum file updated by [%s]", command.c_str());
    }
    if (const int rc = Run("/bin/sync", {}); rc != 0) {
        KOVAC_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d", "/bin/sync", rc);
        return -1;
    }
    return 0;
}

int VEXOBootRestorePatch(IMAGE_TABLE_ROW *rgRows, int nCount) {
    // The run's own restores too put back only copies that still match their record.
    if (!updt::flash::store::OwnCopiesMatch()) {
        return -1;
    }
    std::string dir;
    if (!JoinPath(&dir, gUpdt.szVolume, SZ_BOOT_BACKUP_DIR)) {
        return -1;
    }
    return updt::flash::RestoreBootImages(rgRows, nCount, dir.c_str());
}

}  // extern "C"

int updt::flash::RestoreBootImages(IMAGE_TABLE_ROW *rgRows, int nCount, const char *szBackupDir) {
    const std::string dir = szBackupDir;
    DropLeftovers(rgRows, nCount);
    int result = 0;
    // Only what this run's backup saved (or found missing) is put back; an image without
    // such a backup stays as it is.
    auto restore = [&](const char *szName) {
        std::string backup, target;
        if (!JoinPath(&backup, dir.c_str(), szName) ||
            !JoinPath(&target, SZ_BOOT_PARTITION_DIR, szName)) {
            result = -1;
            return;
        }
        int rc = 0;
        switch (updt::flash::BootBackupOf(szName)) {
        case Saved::None:
            KOVAC_LOG(LOG_ERR, "No backup of [%s] from this run, left as it is", szName);
            return;
        case Saved::Copied:
            rc = PutWhole(backup.c_str(), 0, target);
            KOVAC_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup.c_str(),
                      target.c_str(), rc);
            break;
        case Saved::Absent:
            rc = RemoveFile(target);
            KOVAC_LOG(LOG_ERR, "Removing file [%s], result[%d]", target.c_str(), rc);
            break;
        }
        if (rc != 0) {
            KOVAC_LOG(LOG_ERR, "Restore [%s] fail, remove it from vexoboot", szName);
            result = -1;
        }
    };
    bool any = false;
    for (int i = 0; i < nCount; ++i) {
        if (rgRows[i].fNeedUpdate == 0) {
            KOVAC_LOG(LOG_ERR, "Skip restoring [%s]", rgRows[i].szName);
            continue;
        }
        KOVAC_LOG(LOG_ERR, "Restoring [%s]", rgRows[i].szName);
        restore(rgRows[i].szName);
        any = true;
    }
    if (any) {
        restore(SZF_CHECKSUM_FILE_NAME);
    }
    Run("/bin/sync", {});
    return result;
}

int updt::flash::RepairBootImages(IMAGE_TABLE_ROW *rgRows, int nCount,
                                  const store::Record &record) {
    // The rows the record lists are the ones the restore puts back, from the copies it names.
    ForgetBootBackups();
    for (const auto &[name, saved] : record.boot) {
        NoteBootBackup(name.c_str(), saved);
    }
    for (int i = 0; i < nCount; ++i) {
        rgRows[i].fNeedUpdate = BootBackupOf(rgRows[i].szName) == Saved::None ? 0 : 1;
    }
    if (RestoreBootImages(rgRows, nCount, record.bootDir.c_str()) != 0) {
        return -1;
    }
    // As after an install: the partition is whole only when its checksum file says so.
    if (VEXOBootVerifyPatch(SZ_BOOT_PARTITION_DIR) != 0) {
        KOVAC_LOG(LOG_ERR, "the boot partition does not verify after the restore");
        return -1;
    }
    return 0;
}

void updt::flash::BootHeld(const store::Record &record, std::vector<Held> *pHeld) {
    auto digestOf = [](const std::vector<store::PartitionImage> &images,
                       const std::string &name) -> const store::PartitionImage * {
        for (const store::PartitionImage &i : images) {
            if (i.name == name) {
                return &i;
            }
        }
        return nullptr;
    };
    // A checksum file the install rewrites is new when the partition verifies by it.
    const bool verifies = VEXOChecksumVerify(SZ_BOOT_PARTITION_DIR) == 0;
    for (const auto &[name, saved] : record.boot) {
        std::string path;
        if (!JoinPath(&path, SZ_BOOT_PARTITION_DIR, name.c_str())) {
            pHeld->push_back({"boot image", name, record.bootDir, false, false});
            continue;
        }
        struct stat st {};
        const bool absent = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
        uint64_t size = 0;
        uint32_t crc = 0;
        const bool read = !absent && FileDigest(path, &size, &crc);
        auto is = [&](const store::PartitionImage *image) {
            return read && image != nullptr && image->size == size && image->crc == crc;
        };
        const bool isOld = saved == Saved::Absent ? absent : is(digestOf(record.bootOlds, name));
        const store::PartitionImage *fresh = digestOf(record.bootNews, name);
        bool isNew = is(fresh);
        bool known = fresh != nullptr;
        if (name == SZF_CHECKSUM_FILE_NAME) {
            // A small update leaves the checksum file as it was.
            isNew = record.bootSumsRewritten ? read && verifies : isOld;
            known = !record.bootNews.empty();
        }
        pHeld->push_back({"boot image", name, record.bootDir + "/" + name, isOld, isNew, known});
    }
}
