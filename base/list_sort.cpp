// Sorting a string list; the mode word it leaves decides how later inserts and finds work.
#include <cstdlib>
#include <cstring>

#include "kovac.h"

extern "C" {

int KOVAISzListCmp(const void *a, const void *b) {
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// A comparison error (-2) sorts as "less": qsort has no way to stop.
int KOVAISzListCaseCmp(const void *a, const void *b) {
    return KOVACUnicodeUtf8StrCaseCmp(*static_cast<char *const *>(a),
                                      *static_cast<char *const *>(b));
}

void KOVAISzListCompact(SZLIST *list) {
    if (list == nullptr) {
        return;
    }
    int kept = 0;
    for (int i = 0; i < list->nItem; ++i) {
        if (list->rgszItem[i] != list->szEmpty) {
            list->rgszItem[kept++] = list->rgszItem[i];
        }
    }
    list->cbFree += (list->nItem - kept) * static_cast<int>(sizeof(char *));
    list->nItem = kept;
}

void KOVACSzListSort(SZLIST *list, int mode) {
    if (list == nullptr) {
        return;
    }
    if (list->nSortMode == 0 && (mode & 0x11) != 0) {
        KOVAISzListCompact(list);
        std::qsort(list->rgszItem, static_cast<std::size_t>(list->nItem), sizeof(char *),
                   (mode & 0x1) != 0 ? KOVAISzListCmp : KOVAISzListCaseCmp);
    }
    list->nSortMode = mode;
}

}  // extern "C"
