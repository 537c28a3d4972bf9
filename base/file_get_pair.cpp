// Reading every key=value line of a file into a string hash.
#include <cstdio>

#include "kovac_internal.h"
#include "vexo_owners.hpp"

extern "C" {

int KOVACFileGetPair(const char *path, SZHASH **hash) {
    KOVAC_CHECK_ARG(((void *)0) != path && ((void *)0) != hash && ((void *)0) != *hash, -1);
    vexo::UniqueFile file;
    if (const int rc = kovac::OpenForReading(path, file); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    vexo::SzListOwner pair(KOVACSzListAlloc(512));
    if (!pair) {
        return -1;
    }
    vexo::LineBuffer line;
    while (line.Read(file.get()) >= 0) {
        const char *text = line.data();
        if (text[0] == '#' || text[0] == ';') {
            continue;
        }
        if (KOVACStrSepPair(text, pair.addr()) != 0) {
            // A line without '=' or without a key is no pair and is passed over (its code
            // stays in the slot); running out of memory is a failure.
            if (KOVACErrGet() == 0x0D00) {
                KOVACSzListReset(pair.get());
                continue;
            }
            return -1;
        }
        if (KOVACSzHashSetValue(hash, KOVACSzListGet(pair.get(), 0),
                                KOVACSzListGet(pair.get(), 1)) < 0) {
            return -1;
        }
        KOVACSzListReset(pair.get());
    }
    // A read error must not pass for the end of the file: the result would look whole.
    if (std::ferror(file.get())) {
        KOVAC_ERR_SET(0x0A00);
        return -1;
    }
    return (*hash)->nKey;
}

}  // extern "C"
