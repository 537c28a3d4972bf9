// The per-thread error slot: three stores, no allocation, safe on out-of-memory paths.
#include "kovac.h"

namespace {
thread_local int tCode = 0;
thread_local const char *tFile = nullptr;
thread_local int tLine = 0;
}  // namespace

extern "C" {

void KOVACErrSet(int code, const char *file, int line) {
    tCode = code;
    tFile = file;
    tLine = line;
}

int KOVACErrGet(void) { return tCode; }

const char *KOVACErrFileGet(void) { return tFile; }

int KOVACErrLineGet(void) { return tLine; }

}  // extern "C"
