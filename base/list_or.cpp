// Union of two string lists; the strategy follows the two lists' sort modes.
#include <cstring>

#include "kovac.h"

namespace {

constexpr int kNewList = 0x1000;

bool IsFiller(const SZLIST *list, int i) { return list->rgszItem[i] == list->szEmpty; }

bool KnownMode(int mode) { return mode == 0 || mode == 1 || mode == 16; }

// Index of an item equal to text ignoring case, -1 when absent, -2 when a comparison
// failed: a failed comparison must end the union, not pass for "absent".
int CaseLookup(const SZLIST *list, const char *text) {
    if (list->nSortMode == 16) {
        int first = 0;
        int last = list->nItem - 1;
        while (first <= last) {
            const int middle = (first + last) / 2;
            const int c = KOVACUnicodeUtf8StrCaseCmp(text, list->rgszItem[middle]);
            if (c == -2) {
                return -2;
            }
            if (c < 0) {
                last = middle - 1;
            } else if (c > 0) {
                first = middle + 1;
            } else {
                return middle;
            }
        }
        return -1;
    }
    for (int i = 0; i < list->nItem; ++i) {
        if (IsFiller(list, i)) {
            continue;
        }
        const int c = KOVACUnicodeUtf8StrCaseCmp(list->rgszItem[i], text);
        if (c == -2) {
            return -2;
        }
        if (c == 0) {
            return i;
        }
    }
    return -1;
}

// Index of an item equal to text under mode (1 or 0: strcmp, 16: ignoring case).
int Lookup(const SZLIST *list, const char *text, int mode) {
    return mode == 16 ? CaseLookup(list, text) : KOVACSzListFind(list, text);
}

class Union {
public:
    Union(SZLIST **first, const SZLIST *second, SZLIST **out, bool fresh)
        : first_(first), second_(second), out_(out), fresh_(fresh) {}

    // Both unsorted.
    bool Unsorted() {
        if (fresh_ && !CopyFirst()) {
            return false;
        }
        for (int j = 0; j < second_->nItem; ++j) {
            if (IsFiller(second_, j)) {
                continue;
            }
            // In place the search covers what was added so far, so a repeated item of
            // second goes in once; a new list is searched against first's items only.
            const SZLIST *searched = fresh_ ? *first_ : *out_;
            if (KOVACSzListFind(searched, second_->rgszItem[j]) < 0 &&
                !Add(second_->rgszItem[j])) {
                return false;
            }
        }
        return true;
    }

    // First unsorted, second sorted (mode s).
    bool SecondSorted(int s) {
        int n = (*first_)->nItem;
        for (int j = 0; j < second_->nItem; ++j) {
            if (!IsFiller(second_, j) && !Add(second_->rgszItem[j])) {
                return false;
            }
        }
        // Only first's own items are walked: the items just taken from second are held by
        // second and would otherwise be removed again.
        for (int i = 0; i < n;) {
            if (IsFiller(*first_, i)) {
                ++i;
                continue;
            }
            const char *text = (*first_)->rgszItem[i];
            const int found = Lookup(second_, text, s);
            if (found == -2) {
                return false;
            }
            if (fresh_) {
                if (found < 0 && !Add(text)) {
                    return false;
                }
                ++i;
            } else if (found >= 0) {
                if (KOVACSzListRemove(*out_, i) == nullptr) {
                    return false;
                }
                --n;
            } else {
                ++i;
            }
        }
        return true;
    }

    // First sorted (mode m), second unsorted.
    bool FirstSorted(int m) {
        if (fresh_) {
            if (!CopyFirst()) {
                return false;
            }
        } else {
            (*out_)->nSortMode = 0;  // appends go to the end; sorted once at the end
        }
        for (int j = 0; j < second_->nItem; ++j) {
            if (IsFiller(second_, j)) {
                continue;
            }
            const int found = Lookup(*out_, second_->rgszItem[j], m);
            if (found == -2) {
                return false;
            }
            if (found < 0 && !Add(second_->rgszItem[j])) {
                return false;
            }
        }
        if (!fresh_) {
            KOVACSzListSort(*out_, m);
        }
        return true;
    }

    // Both sorted the same way: a merge walk.
    bool Merge(int mode) {
        if (!fresh_) {
            (*out_)->nSortMode = 0;
        }
        const int n = (*first_)->nItem;
        const int ns = second_->nItem;
        int i = 0;
        int j = 0;
        for (;;) {
            while (i < n && IsFiller(*first_, i)) {
                ++i;
            }
            while (j < ns && IsFiller(second_, j)) {
                ++j;
            }
            if (i >= n && j >= ns) {
                break;
            }
            int c;
            if (j >= ns) {
                c = -1;
            } else if (i >= n) {
                c = 1;
            } else if (mode == 1) {
                c = std::strcmp((*first_)->rgszItem[i], second_->rgszItem[j]);
            } else {
                c = KOVACUnicodeUtf8StrCaseCmp((*first_)->rgszItem[i], second_->rgszItem[j]);
                if (c == -2) {
                    return false;
                }
            }
            if (c <= 0) {
                if (fresh_ && !Add((*first_)->rgszItem[i])) {
                    return false;
                }
                ++i;
                if (c == 0) {
                    ++j;
                }
            } else {
                if (!Add(second_->rgszItem[j])) {
                    return false;
                }
                ++j;
            }
        }
        KOVACSzListSort(*out_, mode);
        return true;
    }

private:
    bool Add(const char *text) { return KOVACSzListAppend(out_, text) >= 0; }

    bool CopyFirst() {
        for (int i = 0; i < (*first_)->nItem; ++i) {
            if (!IsFiller(*first_, i) && !Add((*first_)->rgszItem[i])) {
                return false;
            }
        }
        return true;
    }

    SZLIST **first_;
    const SZLIST *second_;
    SZLIST **out_;  // first_ itself in place, else the new list
    bool fresh_;
};

}  // namespace

extern "C" {

SZLIST *KOVACSzListOr(SZLIST **first, const SZLIST *second, int flags) {
    KOVAC_CHECK_ARG(((void *)0) != first && ((void *)0) != *first && ((void *)0) != second,
                    nullptr);
    const int m = (*first)->nSortMode;
    const int s = second->nSortMode;
    KOVAC_CHECK_ARG(0 == m || 0 == s || m == s, nullptr);
    // Any other flag word would mix the two ways of working (items kept twice).
    KOVAC_CHECK_ARG(0 == flags || 0x1000 == flags, nullptr);
    if (!KnownMode(m) || !KnownMode(s)) {
        return nullptr;  // no union is defined for such a list
    }
    const bool fresh = flags == kNewList;
    SZLIST *made = nullptr;
    if (fresh) {
        made = KOVACSzListAlloc(((*first)->cbSize - (*first)->cbFree) +
                                (second->cbSize - second->cbFree));
        if (made == nullptr) {
            return nullptr;
        }
    } else {
        KOVAISzListCompact(*first);
    }
    SZLIST **out = fresh ? &made : first;
    Union u(first, second, out, fresh);
    bool ok;
    if (m == 0 && s == 0) {
        ok = u.Unsorted();
    } else if (m == 0) {
        ok = u.SecondSorted(s);
    } else if (s == 0) {
        ok = u.FirstSorted(m);
    } else {
        ok = u.Merge(m);
    }
    if (!ok) {
        KOVACSzListFree(made);
        return nullptr;
    }
    return *out;
}

}  // extern "C"
