// Numbers of the VERSION files: leading decimal digits, the rest of the text ignored.
#include <climits>
#include <cstdlib>

#include "updater_internal.h"

namespace updt {

bool ParseVersionInt(const char *szText, int *pnValue) {
    errno = 0;
    const long value = std::strtol(szText, nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return false;
    }
    *pnValue = static_cast<int>(value);
    return true;
}

bool ParseVersionSize(const char *szText, int64_t *pllValue) {
    errno = 0;
    const long long value = std::strtoll(szText, nullptr, 10);
    // No disk holds this many KB; a larger value could only overflow the space sums.
    if (errno == ERANGE || value < 0 || value > kMaxExtractKB) {
        return false;
    }
    *pllValue = value;
    return true;
}

}  // namespace updt
