// Helpers shared inside the device services library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kovac.h"
#include "vexo_owners.hpp"

namespace vexo::devices {

// ---- Records -----------------------------------------------------------------------------
// Copies src into a fixed text field of size bytes, cut to fit and always terminated.
inline void CopyTruncated(char *dst, std::size_t size, const char *src) {
    std::size_t n = std::strlen(src);
    if (n >= size) {
        n = size - 1;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Frees every record of a malloc'd chain linked through pNext.
template <typename T>
void FreeChain(T *pList) {
    while (pList != nullptr) {
        T *next = pList->pNext;
        std::free(pList);
        pList = next;
    }
}

// ---- Word tables -------------------------------------------------------------------------
// A word of a kernel or configuration file and the code it stands for.
struct NameCode {
    std::string_view name;
    int code;
};

// Code of the first entry of table named name; otherwise when none is.
template <std::size_t N>
constexpr int CodeOfName(const NameCode (&table)[N], std::string_view name, int otherwise) {
    for (const auto &entry : table) {
        if (entry.name == name) {
            return entry.code;
        }
    }
    return otherwise;
}

// ---- Filesystem types ---------------------------------------------------------------------
// Code of a mount entry's type name, -1 when the name is not in the table.
int FSTypeFromName(const char *szType);
// Code of a statfs magic number, -1 when the magic is not in the table.
int FSTypeFromMagic(uint32_t magic);
// Access of a mount from its options: read-only for "ro..." or any "corrupt".
int FSAccessFromOptions(const char *szOptions);

}  // namespace vexo::devices
