// Comparing dotted version texts ("6.0", "1.2.beta").
#include <strings.h>

#include <cstdlib>

#include "updater_internal.h"

namespace {

// The value of one component: its number, or for a 0 the weight of a pre-release word.
long ComponentValue(const char *szComponent) {
    const long value = std::strtol(szComponent, nullptr, 10);
    if (value != 0) {
        return value;
    }
    if (::strcasecmp(szComponent, "alpha") == 0) {
        return -30;
    }
    if (::strcasecmp(szComponent, "beta") == 0) {
        return -20;
    }
    if (::strcasecmp(szComponent, "rc") == 0) {
        return -10;
    }
    return 0;
}

// Cuts the component at p: the next component's start, or nullptr when there is no '.'.
char *CutComponent(char *p) {
    char *dot = std::strchr(p, '.');
    if (dot == nullptr) {
        return nullptr;
    }
    *dot = '\0';
    return dot + 1;
}

}  // namespace

extern "C" {

int UPDTCompareVersionString(const char *szA, const char *szB) {
    if (szA == nullptr || szB == nullptr) {
        return 0;
    }
    if (szA[0] == '\0' && szB[0] != '\0') {
        return -1;
    }
    if (szB[0] == '\0' && szA[0] != '\0') {
        return 1;
    }
    char a[32] = {};
    char b[32] = {};
    updt::Format(a, "%s", szA);
    updt::Format(b, "%s", szB);
    char *pA = a;
    char *pB = b;
    for (;;) {
        char *nextA = CutComponent(pA);
        char *nextB = CutComponent(pB);
        const long vA = ComponentValue(pA);
        const long vB = ComponentValue(pB);
        if (vA != vB) {
            return vA > vB ? 1 : -1;
        }
        if (nextA != nullptr && *nextA != '\0') {
            if (nextB == nullptr) {
                return 1;
            }
        } else {
            // a is used up.
            if (nextB == nullptr || *nextB == '\0') {
                return 0;
            }
            if (nextA == nullptr) {
                return -1;
            }
        }
        pA = nextA;
        pB = nextB;
    }
}

}  // extern "C"
