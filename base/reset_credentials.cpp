// Giving the process's identity away to a user given by a passwd record.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"

namespace kovac {

// err is passed in rather than read from errno, so callers can report an error saved earlier, such
// as the one from setgroups.
void LogInitgroupsFailure(const char *szName, gid_t gid, int err) {
    char text[8192];
    syslog(LOG_AUTH | LOG_ERR, "ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid),
           strerror_r(err, text, sizeof text));
}

// Falls back to 16384 bytes when sysconf gives no limit. On success buf owns the block and *pcb
// holds its size. On failure it logs, returns false and leaves *pcb untouched.
bool AllocPasswdBuffer(vexo::UniqueMem<char> &buf, size_t *pcb) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size == -1) {
        size = 16384;
    }
    buf.reset(static_cast<char *>(std::malloc(static_cast<size_t>(size))));
    if (!buf) {
        char text[8192];
        syslog(LOG_AUTH | LOG_ERR, "ERROR: malloc(%ld) [%s]", size,
               strerror_r(errno, text, sizeof text));
        return false;
    }
    *pcb = static_cast<size_t>(size);
    return true;
}

// Returns 1 on success and 0 on failure. Without effectiveOnly, real, effective and saved ids all
// change, group first. A setresuid failure after setresgid succeeded leaves the group already
// changed.
int SwitchIds(uid_t uid, gid_t gid, bool effectiveOnly) {
    if (effectiveOnly) {
        return ResetEffectiveIds(uid, gid);
    }
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        return 0;
    }
    return 1;
}

// The supplementary groups are set first, while the process still has the privilege.
// *setgroupsErrno is nonzero only when setgroups failed, so callers can tell that step from the id
// switch.
int ApplyCredentialPlan(const CredentialPlan &plan, int *setgroupsErrno) {
    *setgroupsErrno = 0;
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) {
        *setgroupsErrno = errno;
        return -1;
    }
    return SwitchIds(plan.uid, plan.gid, plan.effectiveOnly) == 1 ? 0 : -1;
}

}  // namespace kovac

extern "C" {

// Group before user: once the user is no longer root the group could not change.
int ResetEffectiveIds(uid_t uid, gid_t gid) {
    // -1 keeps the real and saved ids. The call is skipped when the effective id already matches.
    if (::getegid() != gid && ::setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
        return 0;
    }
    if (::geteuid() != uid && ::setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
        return 0;
    }
    return 1;
}

int ResetCredentialsNoCheck(const struct passwd *pw, int effectiveOnly) {
    if (pw == nullptr || pw->pw_name == nullptr) {
        kovac::LogInitgroupsFailure("(null)", 0, EINVAL);
        return 0;
    }
    // initgroups needs privilege, so it runs before the uid is given away.
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0) {
        kovac::LogInitgroupsFailure(pw->pw_name, pw->pw_gid, errno);
        return 0;
    }
    return kovac::SwitchIds(pw->pw_uid, pw->pw_gid, effectiveOnly != 0);
}

int ResetCredentials(const struct passwd *pw, int effectiveOnly) {
    // Effective root is taken back first; this works only if the real or saved ids still allow it.
    // If it fails, nothing is changed.
    if (ResetEffectiveIds(0, 0) == 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    return ResetCredentialsNoCheck(pw, effectiveOnly);
}

}  // extern "C"
