// Giving the process's identity away to a user given by a passwd record.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"

namespace kovac {

void LogInitgroupsFailure(const char *szName, gid_t gid, int err) {
    char text[8192];
    syslog(LOG_AUTH | LOG_ERR, "ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid),
           strerror_r(err, text, sizeof text));
}

int ApplyCredentialPlan(const CredentialPlan &plan, int *setgroupsErrno) {
    *setgroupsErrno = 0;
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) {
        *setgroupsErrno = errno;
        return -1;
    }
    if (plan.effectiveOnly) {
        return ResetEffectiveIds(plan.uid, plan.gid) == 1 ? 0 : -1;
    }
    if (::setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
        ::setresuid(plan.uid, plan.uid, plan.uid) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace kovac

extern "C" {

// Group before user: once the user is no longer root the group could not change.
int ResetEffectiveIds(uid_t uid, gid_t gid) {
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
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0) {
        kovac::LogInitgroupsFailure(pw->pw_name, pw->pw_gid, errno);
        return 0;
    }
    if (effectiveOnly != 0) {
        return ResetEffectiveIds(pw->pw_uid, pw->pw_gid);
    }
    if (::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
        ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
        return 0;
    }
    return 1;
}

int ResetCredentials(const struct passwd *pw, int effectiveOnly) {
    if (ResetEffectiveIds(0, 0) == 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    return ResetCredentialsNoCheck(pw, effectiveOnly);
}

}  // extern "C"
