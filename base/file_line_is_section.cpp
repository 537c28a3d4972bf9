// Is a line a section line: '[' first and ']' as its last character other than white space?
#include <cctype>

#include "kovac_internal.h"

extern "C" int KOVAIFileLineIsSection(const char *szLine, int cchLength) {
    if (szLine == nullptr || cchLength < 2 || szLine[0] != '[') {
        return 0;
    }
    for (int i = cchLength - 1; i >= 1; --i) {
        if (szLine[i] == ']') {
            return 1;
        }
        if (!std::isspace(static_cast<unsigned char>(szLine[i]))) {
            return 0;
        }
    }
    return 0;
}
