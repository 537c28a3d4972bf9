// Giving the process's identity away to the owner of an executable file.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"
#include "vexo_owners.hpp"

namespace kovac {

// Everything that reads files (stat, the passwd and group databases) happens here, so that a
// forked child only has the system calls of ApplyCredentialPlan left to make.
bool PrepareCredentialsByExecutable(const char *szPath, int follow, CredentialPlan *plan) {
    char text[8192];
    if (szPath == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st {};
    if ((follow != 0 ? ::stat(szPath, &st) : ::lstat(szPath, &st)) != 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: stat(%s) [%s]", szPath,
               strerror_r(errno, text, sizeof text));
        return false;
    }
    vexo::UniqueMem<char> buf;
    size_t cbBuf = 0;
    if (!kovac::AllocPasswdBuffer(buf, &cbBuf)) {
        return false;
    }
    struct passwd record {};
    struct passwd *found = nullptr;
    const int rc = ::getpwuid_r(st.st_uid, &record, buf.get(), cbBuf, &found);
    if (found == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc != 0 ? strerror_r(rc, text, sizeof text) : "UID not found");
        return false;
    }
    plan->name.assign(found->pw_name, found->pw_name + std::strlen(found->pw_name) + 1);
    plan->uid = found->pw_uid;
    plan->gid = found->pw_gid;
    // A program file of group 1 lends its owner's identity for a while only: the process
    // can take its real and saved ids back.
    plan->effectiveOnly = st.st_gid == 1;
    int count = 32;
    for (;;) {
        plan->groups.resize(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(found->pw_name, found->pw_gid, plan->groups.data(), &n) >= 0) {
            plan->groups.resize(static_cast<size_t>(n));
            break;
        }
        if (n <= count) {
            LogInitgroupsFailure(found->pw_name, found->pw_gid, errno != 0 ? errno : EINVAL);
            return false;
        }
        count = n;
    }
    return true;
}

}  // namespace kovac

extern "C" {

int ResetCredentialsByExecutableNoCheck(const char *szPath, int follow) {
    kovac::CredentialPlan plan;
    if (!kovac::PrepareCredentialsByExecutable(szPath, follow, &plan)) {
        return 0;
    }
    int setgroupsErrno = 0;
    if (kovac::ApplyCredentialPlan(plan, &setgroupsErrno) != 0) {
        if (setgroupsErrno != 0) {
            kovac::LogInitgroupsFailure(plan.name.data(), plan.gid, setgroupsErrno);
        }
        return 0;
    }
    return 1;
}

int ResetCredentialsByExecutable(const char *szPath, int follow) {
    if (ResetEffectiveIds(0, 0) == 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return 0;
    }
    return ResetCredentialsByExecutableNoCheck(szPath, follow);
}

}  // extern "C"

int ResetCredentialsByExecutableNoCheck(const std::string &path, int follow) {
    return ResetCredentialsByExecutableNoCheck(path.c_str(), follow);
}

int ResetCredentialsByExecutable(const std::string &path, int follow) {
    return ResetCredentialsByExecutable(path.c_str(), follow);
}
