// Listing the section names of a sectioned configuration file, in file order.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kovac_internal.h"
#include "vexo_owners.hpp"

extern "C" {

int KOVACFileEnumSection(const char *path, SZLIST **list) {
    KOVAC_CHECK_ARG(((void *)0) != path && ((void *)0) != list && ((void *)0) != *list, -1);
    vexo::UniqueFile file;
    if (const int rc = kovac::OpenForReading(path, file); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    vexo::LineBuffer line;
    ssize_t length;
    while ((length = line.Read(file.get())) > 0) {
        const int n = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
        if (!KOVAIFileLineIsSection(line.data(), n)) {
            continue;
        }
        if (length >= 1024) {
            return -1;
        }
        char name[1024] = {};
        std::memcpy(name, line.data(), static_cast<std::size_t>(length));
        KOVACStrTrimSpace(name, nullptr);
        char *open = std::strchr(name, '[');
        char *close = std::strrchr(name, ']');
        if (open == nullptr || close == nullptr || close < open) {
            continue;
        }
        *close = '\0';
        if (KOVACSzListAppend(list, open + 1) < 0) {
            return -1;
        }
    }
    // A read error must not pass for the end of the file: the result would look whole.
    if (std::ferror(file.get())) {
        KOVAC_ERR_SET(0x0A00);
        return -1;
    }
    return (*list)->nItem;
}

}  // extern "C"
