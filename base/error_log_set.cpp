// Appending one line to a log file, synced to disk before returning.
#include <cstdio>
#include <unistd.h>

#include "kovac.h"
#include "vexo_owners.hpp"

extern "C" {

int KOVACErrorLogSet(const char *path, const char *text) {
    KOVAC_CHECK_ARG(((void *)0) != path && ((void *)0) != text, -1);
    vexo::UniqueFile file(std::fopen(path, "a+e"));
    if (!file) {
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    if (std::fputs(text, file.get()) < 0 || std::fputc('\n', file.get()) == EOF) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    // The line must be on disk, or the caller must know it is not: a full disk would
    // otherwise drop update-log lines without a trace.
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    if (std::fclose(file.release()) != 0) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    return 0;
}

}  // extern "C"
