// Giving the process's identity away to a user given by name.
#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"
#include "vexo_owners.hpp"

extern "C" {

// Returns 1 on success and 0 on any failure, each failure logged. The passwd record's strings live
// in buf, which stays alive until ResetCredentialsNoCheck has used them.
int ResetCredentialsByNameNoCheck(const char *szName, int effectiveOnly) {
    char text[8192];
    if (szName == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwnam(%s) [%s]", "(null)",
               strerror_r(EINVAL, text, sizeof text));
        return 0;
    }
    vexo::UniqueMem<char> buf;
    size_t cbBuf = 0;
    if (!kovac::AllocPasswdBuffer(buf, &cbBuf)) {
        return 0;
    }
    struct passwd record {};
    struct passwd *found = nullptr;
    const int rc = ::getpwnam_r(szName, &record, buf.get(), cbBuf, &found);
    // found is null both for an unknown name (rc 0) and for a lookup error (rc nonzero). The
    // logged message tells the two apart.
    if (found == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwnam(%s) [%s]", szName,
               rc != 0 ? strerror_r(rc, text, sizeof text) : "Name not found");
        return 0;
    }
    return ResetCredentialsNoCheck(found, effectiveOnly);
}

int ResetCredentialsByName(const char *szName, int effectiveOnly) {
    // Root's effective ids are needed before identity can be given away, as in ResetCredentials.
    if (ResetEffectiveIds(0, 0) == 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    return ResetCredentialsByNameNoCheck(szName, effectiveOnly);
}

}  // extern "C"

// The std::string overloads pass c_str to the C functions, which finish with the text before
// returning.
int ResetCredentialsByNameNoCheck(const std::string &name, int effectiveOnly) {
    return ResetCredentialsByNameNoCheck(name.c_str(), effectiveOnly);
}

int ResetCredentialsByName(const std::string &name, int effectiveOnly) {
    return ResetCredentialsByName(name.c_str(), effectiveOnly);
}
