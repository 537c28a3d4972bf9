// Reading a whole file into a string list, line by line in pieces of at most 1023 bytes.
#include <cstdio>

#include "kovac_internal.h"
#include "vexo_owners.hpp"

extern "C" {

int KOVACFileReadLines(const char *path, SZLIST **list) {
    KOVAC_CHECK_ARG(((void *)0) != path && ((void *)0) != list && ((void *)0) != *list, -1);
    vexo::UniqueFile file;
    if (const int rc = kovac::OpenForReading(path, file); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    char piece[1024];
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        if (KOVACSzListAppend(list, piece) < 0) {
            return -1;
        }
    }
    if (std::ferror(file.get())) {
        KOVAC_ERR_SET(0x0A00);
        return -1;
    }
    return 0;
}

}  // extern "C"
