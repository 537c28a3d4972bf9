// A boot partition checked by its filesystem's own checker before anything writes into it:
// ext2 has no journal, so a power cut in the middle of a write leaves its allocation
// bitmaps behind the files, and the next write would take blocks that files still hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "vexo_owners.hpp"
#include "vexodev.h"

// "%s(%d): " + text with this source file and the line.
#define BOOT_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, KOVAC_SRC, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr char kExtChecker[] = "/sbin/e2fsck";
constexpr char kFatChecker[] = "/sbin/fsck.vfat";
// How many lines of one checker's words go into the log: enough to say what it found.
constexpr std::size_t kLoggedLines = 16;

// The filesystem a device holds, told by its superblock as the kernel's mount reads it.
enum class Kind { kUnread, kNone, kExt, kFat };

Kind KindOf(const char *szDevice) {
    const vexo::UniqueFd fd(::open(szDevice, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return Kind::kUnread;
    }
    unsigned char head[2048];
    if (::pread(fd.get(), head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head))) {
        return Kind::kUnread;
    }
    // The ext family's superblock lies 1024 bytes in; its magic 0xEF53 at offset 56.
    if (head[1024 + 56] == 0x53 && head[1024 + 57] == 0xEF) {
        return Kind::kExt;
    }
    // A FAT boot sector: the 0x55AA signature and the type text of FAT12/16 or of FAT32.
    const bool signed55AA = head[510] == 0x55 && head[511] == 0xAA;
    if (signed55AA && (std::memcmp(head + 54, "FAT", 3) == 0 || std::memcmp(head + 82, "FAT", 3) == 0)) {
        return Kind::kFat;
    }
    return Kind::kNone;
}

// Runs one pass of the checker on the device with the given options: the exit status, or -1
// when it did not run to its end. Its words go to the log (at most kLoggedLines) when
// fLogAlways is set or it found anything.
int Pass(const char *szChecker, std::initializer_list<const char *> options, const char *szDevice,
         bool fLogAlways) {
    std::vector<char *> argv;
    std::string words;
    argv.push_back(const_cast<char *>(szChecker));
    for (const char *option : options) {
        argv.push_back(const_cast<char *>(option));
        words += std::string(" ") + option;
    }
    argv.push_back(const_cast<char *>(szDevice));
    argv.push_back(nullptr);
    FILE *out = KOVACProcPopenArgv(szChecker, "rBe", argv.data());
    if (out == nullptr) {
        BOOT_LOG("%s cannot be started for %s", szChecker, szDevice);
        return -1;
    }
    std::vector<std::string> said;
    char line[512];
    while (std::fgets(line, sizeof(line), out) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0' && said.size() < kLoggedLines) {
            said.emplace_back(line);
        }
    }
    const int wait = KOVACProcPclose(out);
    const int status = wait >= 0 && WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    if (fLogAlways || status != 0) {
        for (const std::string &text : said) {
            BOOT_LOG("[%s%s] %s", szChecker, words.c_str(), text.c_str());
        }
    }
    return status;
}

}  // namespace

extern "C" int VEXOBootDevCheck(const char *szDevice) {
    if (szDevice == nullptr) {
        return -1;
    }
    const Kind kind = KindOf(szDevice);
    if (kind == Kind::kUnread) {
        BOOT_LOG("%s cannot be read to check it (errno:%d)", szDevice, errno);
        return -1;
    }
    if (kind == Kind::kNone) {
        BOOT_LOG("%s holds neither an ext2 nor a vfat filesystem", szDevice);
        return -1;
    }
    // Unattended: e2fsck answers yes to every repair (-y), fsck.vfat repairs automatically
    // (-a). What a cut leaves most often, a file created or renamed whose name never reached
    // the disk, is a repair the preen mode leaves to a person; on an appliance no one is
    // there, and the images it touches are written back whole and verified afterwards by
    // whatever writes the partition. A small partition is checked whole every time (-f),
    // whatever its clean flag says: the check costs little, and the flag vouches only for
    // the last unmount, not for what reached the device since.
    const bool ext = kind == Kind::kExt;
    const char *szChecker = ext ? kExtChecker : kFatChecker;
    const int status = ext ? Pass(szChecker, {"-f", "-y"}, szDevice, true)
                           : Pass(szChecker, {"-a"}, szDevice, true);
    // 0: nothing to fix. 1: fixed (fsck.vfat says 1 for an inconsistency it gave up on too),
    // then clean only when a pass that changes nothing finds nothing. Any other status, 2
    // included (a mounted filesystem was changed), leaves it as not clean.
    int confirmed = status;
    if (status == 1) {
        confirmed = ext ? Pass(szChecker, {"-f", "-n"}, szDevice, false)
                    : Pass(szChecker, {"-n"}, szDevice, false);
    }
    if (confirmed == 0) {
        if (status != 0) {
            BOOT_LOG("%s was not clean: repaired by %s", szDevice, szChecker);
        }
        return 0;
    }
    BOOT_LOG("%s cannot be made clean by %s (exit status %d%s)",
             szDevice, szChecker, status, status == 1 ? ", errors left after the repair" : "");
    return VEXO_BOOT_NOT_CLEAN;
}
