// Writing a status record at the start of a file under an exclusive flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "updater_internal.h"

namespace {

constexpr int kRetries = 20;
constexpr useconds_t kRetryPauseUs = 337;
// More than any status file of ours holds: the rest of a bigger one is left behind.
constexpr off_t kMaxRest = 1 << 20;

// The record and the rest of the current file (root's own only: a plant's bytes are never
// carried over) written into a new file of root's that replaces the old in one rename. A
// reader that holds the old file keeps reading it whole; the next reader finds this one
// whole. Whoever holds the lock on the old file keeps it on a file no name refers to.
int ReplaceWithRecord(const char *szPath, const char *szText) {
    std::string content = szText;
    struct stat st {};
    const vexo::UniqueFd old(vexo::OpenRegular(szPath, O_RDONLY, vexo::kRootOwn, &st));
    if (old && st.st_size > static_cast<off_t>(content.size()) && st.st_size <= kMaxRest) {
        std::string rest(static_cast<std::size_t>(st.st_size) - content.size(), '\0');
        const ssize_t got = ::pread(old.get(), rest.data(), rest.size(),
                                    static_cast<off_t>(content.size()));
        content += rest.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    vexo::FileReplace replace;
    if (replace.Open(szPath, 0600) != 0 ||
        std::fwrite(content.data(), 1, content.size(), replace.Stream()) != content.size() ||
        replace.CommitOver(0, 0, 0644) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int UPDTWriteFileLocked(const char *szPath, const char *szText, int fRetry) {
    if (szPath == nullptr || szText == nullptr) {
        return -1;
    }
    // Opened in place (the content after the record stays) when it is root's own file; a
    // missing file, or anything another user put at the fixed name, gives way to a new one.
    // The lock counts only on the file the name refers to, so the record reaches the file
    // readers find.
    int tries = fRetry != 0 ? kRetries : 0;
    vexo::UniqueFd fd;
    bool holderLogged = false;
    for (;;) {
        vexo::FileHolder holder;
        fd.reset(vexo::LockFixedName(szPath, O_RDWR, 0644, LOCK_EX | LOCK_NB, &holder));
        if (fd) {
            break;
        }
        if (errno == ETXTBSY && !holderLogged) {
            // Another user's file taken over in place is root's now, but a process that
            // opened it before can still write it: said here, and the record goes in all
            // the same.
            updt::LogHolder(szPath, holder);
            holderLogged = true;
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EBUSY) {
            UPDT_LOG("Failed to open %s: %m", szPath);
            return -1;
        }
        // A filesystem mounted at the name is no file of root's to write or replace: it is
        // never asked anything, however long this run waited.
        if (errno == EBUSY && vexo::IsMountRoot(szPath)) {
            updt::LogMountStays(szPath, true);
            return -2;
        }
        if (tries-- <= 0) {
            // Any user may hold a lock on the file: that must not keep this record from
            // the readers, nor show them an earlier run's.
            if (ReplaceWithRecord(szPath, szText) == 0) {
                return 0;
            }
            // No room for a new file (a full /tmp): the record goes into root's own file in
            // place, past the lock, rather than leave an earlier run's record standing. It
            // overwrites the start of what is there, so it needs no room the file lacks.
            // (Taken back, not merely opened: never through a mount at the name.)
            const vexo::UniqueFd own(vexo::TakeBackFixedName(szPath, O_WRONLY, 0644));
            if (own && vexo::WriteAtStart(own.get(), szText, std::strlen(szText)) == 0) {
                return 0;
            }
            UPDT_LOG("Failed to write %s while its lock is held elsewhere: %m", szPath);
            return -2;
        }
        ::usleep(kRetryPauseUs);
    }
    // The whole record reaches the file while the lock is held, so a reader with a shared
    // lock never sees half of it, and a failed write is reported, not lost.
    int result = vexo::WriteAtStart(fd.get(), szText, std::strlen(szText)) == 0 ? 0 : -3;
    // Closing releases the lock, after the last error could still be seen.
    if (fd.close() != 0) {
        result = -3;
    }
    if (result != 0) {
        UPDT_LOG("Failed to write %s: %m", szPath);
    }
    return result;
}

}  // extern "C"
