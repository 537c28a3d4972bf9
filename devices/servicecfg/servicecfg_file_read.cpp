// Reading a configuration file: a file that cannot be read is told apart from one that
// does not parse, so that a later write never replaces data it could not see.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "servicecfg_internal.h"
#include "vexo_files.hpp"

namespace vexo::devices {

namespace {

bool IsMissingErrno(int err) {
    // The failures of stat that mean "nothing is there to read".
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
}

}  // namespace

ServiceCfgRead ServiceCfgFileRead(const char *szPath, JsonPtr &obj) {
    obj.reset();
    // Only a regular file is read (a link is followed, as the layers may be links); a FIFO,
    // device or directory counts as no file, never waited on or read.
    UniqueFd fd(vexo::OpenRegular(szPath, O_RDONLY, vexo::kFollowLink));
    if (!fd) {
        if (IsMissingErrno(errno) || errno == EPERM) {
            return ServiceCfgRead::kMissing;
        }
        KOVAC_ERR_SET(0x0900);
        return ServiceCfgRead::kUnreadable;
    }

    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            KOVAC_ERR_SET(0x0A00);
            return ServiceCfgRead::kUnreadable;
        }
        if (got == 0) {
            break;
        }
        if (text.size() + static_cast<size_t>(got) > static_cast<size_t>(INT_MAX)) {
            // json-c takes the length as an int: a file this large is no configuration.
            return ServiceCfgRead::kUnparsable;
        }
        try {
            text.append(chunk, static_cast<size_t>(got));
        } catch (const std::bad_alloc &) {
            KOVAC_ERR_SET(0x0200);
            return ServiceCfgRead::kUnreadable;
        }
    }

    // The whole text in one call, as json_object_from_file parses it.
    json_tokener *tok = json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH);
    if (tok == nullptr) {
        KOVAC_ERR_SET(0x0200);
        return ServiceCfgRead::kUnreadable;
    }
    json_object *parsed = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    json_tokener_free(tok);
    if (parsed == nullptr) {
        return ServiceCfgRead::kUnparsable;
    }
    obj.reset(parsed);
    return ServiceCfgRead::kObject;
}

}  // namespace vexo::devices
