// Reading many keys of a file into a string hash, with free choice of separators.
#include <cstdio>

#include "kovac_internal.h"
#include "vexo_owners.hpp"

namespace vexo {

int FileGetKeys(FILE *file, const SZLIST *wanted, SZHASH **hash, const char *separators) {
    KOVAC_CHECK_ARG(((void *)0) != file && ((void *)0) != hash && ((void *)0) != *hash &&
                        ((void *)0) != separators,
                    -1);
    vexo::SzListOwner pending(KOVACSzListAlloc(512));
    if (!pending) {
        return -1;
    }
    if (wanted != nullptr && KOVACSzListOr(pending.addr(), wanted, 0) == nullptr) {
        KOVAC_LOG(LOG_ERR, "KOVACSzListOr() failed!! vexoerr=[0x%04X]",
                  static_cast<unsigned>(KOVACErrGet()));
        return -1;
    }
    // With wanted keys only the first line of each counts, and reading stops once every
    // wanted key was seen.
    const bool filtering = pending.get()->nItem > 0;
    vexo::LineBuffer line;
    while (line.Read(file) >= 0) {
        char *cursor = line.data();
        if (cursor[0] == '#' || cursor[0] == ';') {
            continue;
        }
        char *key = KOVAIStrTokNext(&cursor, separators);
        if (key == nullptr || cursor == nullptr) {
            continue;
        }
        char *value = cursor;
        KOVACStrTrimSpace(key, nullptr);
        KOVACStrTrimSpace(value, nullptr);
        if (key[0] == '\0') {
            continue;
        }
        int index = -1;
        if (filtering && (index = KOVACSzListFind(pending.get(), key)) < 0) {
            continue;
        }
        // A key that cannot be stored fails the read: a caller must not take a partial
        // read for the file's content.
        if (KOVACSzHashSetValue(hash, key, value) < 0) {
            return -1;
        }
        if (filtering) {
            KOVACSzListRemove(pending.get(), index);
            if (pending.get()->nItem == 0) {
                break;
            }
        }
    }
    // A read error must not pass for the end of the file: the result would look whole.
    if (std::ferror(file)) {
        KOVAC_ERR_SET(0x0A00);
        return -1;
    }
    return (*hash)->nKey;
}

}  // namespace vexo

extern "C" int KOVACFileGetKeys(const char *path, const SZLIST *wanted, SZHASH **hash,
                                const char *separators) {
    KOVAC_CHECK_ARG(((void *)0) != path && ((void *)0) != hash && ((void *)0) != *hash &&
                        ((void *)0) != separators,
                    -1);
    vexo::UniqueFile file;
    if (const int rc = kovac::OpenForReading(path, file); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    return vexo::FileGetKeys(file.get(), wanted, hash, separators);
}
