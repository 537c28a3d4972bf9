// A record file's fixed name in /tmp (the progress and message files, the pre-check's
// verdict), taken for a run before it changes anything: from then to its last record the
// name holds root's own file, which no one else can rename, replace or open for writing.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "updater_internal.h"

namespace updt {

void LogHolder(const char *szPath, const vexo::FileHolder &holder) {
    if (holder.pid > 0) {
        // The name is the process's own choice: escaped, so it never ends or forges a line.
        UPDT_LOG("%s is held open by process %d (%s) of user %u, which can still write it",
                 szPath, static_cast<int>(holder.pid), vexo::Printable(holder.command).c_str(),
                 static_cast<unsigned>(holder.uid));
    } else {
        UPDT_LOG("%s can still be written through a descriptor or mapping that no process "
                 "shows in /proc",
                 szPath);
    }
}

void LogMountStays(const char *szPath, bool writing) {
    vexo::MountEntry stays;
    const bool told = vexo::TopMountAt(szPath, &stays) == 1;
    if (!told) {
        stays.source = stays.type = "(unknown)";
    }
    const std::string source = vexo::Printable(stays.source), type = vexo::Printable(stays.type);
    const int owner = told ? static_cast<int>(vexo::MountOwner(stays)) : -1;
    if (writing) {
        UPDT_LOG("Failed to write %s: it is a mount the run did not make: [%s] (%s) of uid %d",
                 szPath, source.c_str(), type.c_str(), owner);
    } else {
        UPDT_LOG("%s is a mount the run did not make: [%s] (%s) of uid %d", szPath,
                 source.c_str(), type.c_str(), owner);
    }
}

bool TakeRecordName(const char *szPath, int flags) {
    vexo::FileHolder holder;
    vexo::UniqueFd fd(vexo::TakeBackFixedName(szPath, O_RDWR | (flags & O_TRUNC), 0644, &holder));
    if (!fd) {
        const int err = errno;
        if (err == ETXTBSY) {
            LogHolder(szPath, holder);
            return false;
        }
        if (err == EBUSY && vexo::IsMountRoot(szPath)) {
            LogMountStays(szPath, false);
        } else {
            UPDT_LOG("Failed to open %s: %m", szPath);
        }
        // No room for root's file and nothing at the name (or no /tmp): its records are lost
        // as on any full /tmp, each logged. A mount, a name that kept changing, or a file
        // whose lease holds up every write, is no name of root's.
        return err != EBUSY && err != EWOULDBLOCK;
    }
    fd.reset();
    // Root's own file, made or taken before: a process that opened it while it was someone
    // else's keeps its descriptor, its mapping or its lease whatever the owner is now. Read
    // only here, so that the kernel's count of writers is the others' alone.
    const vexo::UniqueFd reader(vexo::OpenRegular(szPath, O_RDONLY, vexo::kRootOwn));
    if (!reader) {
        UPDT_LOG("Failed to open %s: %m", szPath);
        return false;
    }
    switch (vexo::FindOtherHolder(reader.get(), &holder)) {
    case 0:
        return true;
    case 1:
        LogHolder(szPath, holder);
        return false;
    default:
        UPDT_LOG("Failed to find who holds %s open: %m", szPath);
        return false;
    }
}

}  // namespace updt
