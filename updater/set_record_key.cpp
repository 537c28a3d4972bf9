// One key of a record file at a fixed name in /tmp (the message file, the pre-check's
// verdict), as root's own file whatever another user did to the name or to /tmp's room.
#include <fcntl.h>
#include <sys/stat.h>

#include "updater_internal.h"

namespace updt {

int SetRecordKey(const char *szPath, const char *szKey, const char *szValue,
                 const char *szFormat) {
    // The key=value writer keeps the owner and mode of what it finds: root's own file must
    // stand at the name first.
    vexo::FileHolder holder;
    vexo::UniqueFd held(vexo::TakeBackFixedName(szPath, O_RDWR, 0644, &holder));
    if (!held && errno == ETXTBSY) {
        // Another user's file taken over in place is root's now, but a process that opened
        // it before can still write it: said here, and root's record goes in all the same.
        updt::LogHolder(szPath, holder);
        held.reset(vexo::TakeBackFixedName(szPath, O_RDWR, 0644));
    }
    if (!held) {
        // No file of root's could be had (ENOSPC: nothing stands there now, what did, a link
        // or a file with a second name, gone aside; EBUSY: a mount): the reader finds no
        // record of root's, and never one written through what another user put there.
        UPDT_LOG("Failed to open %s: %m", szPath);
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    if (KOVACFileSetKeyValue(szPath, szKey, szValue, szFormat) == 1) {
        return 1;
    }
    // No room for the new file beside it (a full /tmp): root's own file, still the one at
    // the name, takes the key in place rather than keep an earlier record.
    struct stat had;
    struct stat named;
    if (::fstat(held.get(), &had) != 0 || ::lstat(szPath, &named) != 0 ||
        had.st_dev != named.st_dev || had.st_ino != named.st_ino) {
        return -1;
    }
    return vexo::SetKeyValueInPlace(held.get(), szKey, szValue, szFormat) == 1 ? 1 : -1;
}

}  // namespace updt
