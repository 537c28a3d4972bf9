// Matching a name or line against a pattern: at the start, at the end or anywhere.
#include <cstdlib>
#include <cstring>

#include "kovac.h"
#include "vexo_owners.hpp"

namespace {

// The upper-cased copy of text, NULL when the conversion fails.
char *Upper(const char *text) {
    const int length = KOVACUnicodeUtf8StrUpper(text, nullptr, 0);
    if (length < 0) {
        return nullptr;
    }
    auto *copy = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (copy == nullptr) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    if (KOVACUnicodeUtf8StrUpper(text, copy, length + 1) != length) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

extern "C" {

int KOVACFileLineMatch(const char *text, const char *pattern, int flags) {
    KOVAC_CHECK_ARG(((void *)0) != text && ((void *)0) != pattern && flags >= 0, 0);
    if (text[0] == '#' || text[0] == ';') {
        return 0;
    }
    vexo::UniqueMem<char> upperText;
    vexo::UniqueMem<char> upperPattern;
    if ((flags & 0x400) != 0) {
        upperText.reset(Upper(text));
        if (!upperText) {
            return 0;
        }
        upperPattern.reset(Upper(pattern));
        if (!upperPattern) {
            return 0;
        }
        text = upperText.get();
        pattern = upperPattern.get();
    }
    const std::size_t plen = std::strlen(pattern);
    if ((flags & 0x2) != 0) {
        return std::strncmp(text, pattern, plen) == 0 ? 1 : 0;
    }
    if ((flags & 0x4) != 0) {
        // The end of a line read with its line feed is just before the feed.
        const char *end = std::strrchr(text, '\n');
        if (end == nullptr) {
            end = text + std::strlen(text);
        }
        const auto tlen = static_cast<std::size_t>(end - text);
        return plen <= tlen && std::memcmp(end - plen, pattern, plen) == 0 ? 1 : 0;
    }
    return std::strstr(text, pattern) != nullptr ? 1 : 0;
}

}  // extern "C"
