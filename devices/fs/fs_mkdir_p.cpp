// Creates a directory and its missing parents with an exact mode and owner.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "vexodev.h"
#include "vexo_owners.hpp"

namespace {

// The umask set to 0 for an exact mode, restored when the call returns.
class UmaskZero {
public:
    explicit UmaskZero(bool active) : active_(active) {
        if (active_) {
            old_ = ::umask(0);
        }
    }
    ~UmaskZero() {
        if (active_) {
            ::umask(old_);
        }
    }
    UmaskZero(const UmaskZero &) = delete;
    UmaskZero &operator=(const UmaskZero &) = delete;

private:
    bool active_;
    mode_t old_ = 0;
};

struct Create {
    mode_t mode;
    bool chown;
    uid_t uid;
    gid_t gid;
};

bool IsDirectory(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes sure prefix is a directory; false with errno and the error slot set.
bool MakeComponent(const char *prefix, bool last, bool force, const Create &how) {
    struct stat st;
    if (::stat(prefix, &st) == 0) {
        // A link to a directory is a directory.
        if (S_ISDIR(st.st_mode)) {
            return true;
        }
        struct stat lst;
        const bool link = ::lstat(prefix, &lst) == 0 && S_ISLNK(lst.st_mode);
        // Force makes room by removing a file, never a link: the link may point anywhere.
        if (!force || link) {
            if (last) {
                KOVAC_ERR_SET(0x0800);
                errno = EEXIST;
            } else {
                KOVAC_ERR_SET(0xA100);
                errno = ENOTDIR;
            }
            return false;
        }
        // A failed unlink shows as a failed mkdir below.
        ::unlink(prefix);
    }
    if (::mkdir(prefix, how.mode) == 0) {
        if (how.chown) {
            // lchown: the new name is never followed, should it have been swapped for a link.
            (void)::lchown(prefix, how.uid, how.gid);
        }
        return true;
    }
    const int err = errno;
    if (err == EEXIST && IsDirectory(prefix)) {
        return true;
    }
    KOVAC_ERR_SET(0x3C00);
    errno = err;
    return false;
}

}  // namespace

extern "C" {

int VEXOFSMkdirP(const char *szPath, const char **pszFailPos, int force, uid_t uid, gid_t gid,
                 int mode) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(0 != *szPath, -1);

    vexo::UniqueMem<char> copy(::strdup(szPath));
    if (!copy) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    const bool exact = mode != -1;
    Create how{};
    how.mode = exact ? static_cast<mode_t>(mode) & 07777 : 0777;
    how.chown = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    how.uid = uid == static_cast<uid_t>(-1) ? ::geteuid() : uid;
    how.gid = gid == static_cast<gid_t>(-1) ? ::getegid() : gid;
    UmaskZero umaskZero(exact);

    char *const buf = copy.get();
    auto report = [&](const char *at) {
        if (pszFailPos != nullptr) {
            *pszFailPos = szPath + (at - buf);
        }
    };
    char *p = buf;
    if (*p == '/') {
        ++p;
    }
    for (;;) {
        char *slash = std::strchr(p, '/');
        char *end = slash != nullptr ? slash : p + std::strlen(p);
        const bool last = slash == nullptr || slash[1] == '\0';
        // An empty component ("a//b", "/") names the directory handled before it.
        if (end != p) {
            const char saved = *end;
            *end = '\0';
            const bool ok = MakeComponent(buf, last, force != 0, how);
            *end = saved;
            if (!ok) {
                report(end);
                return -1;
            }
        }
        if (last) {
            report(end);
            return 0;
        }
        p = slash + 1;
    }
}

}  // extern "C"
