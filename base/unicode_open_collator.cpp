// The process's root collator, opened once on first use and kept for the process's life.
#include <unicode/ucol.h>

#include <atomic>

#include "kovac.h"

namespace {
std::atomic<UCollator *> gpCollator{nullptr};
}  // namespace

extern "C" UCollator *KOVACUnicodeOpenCollator(void) {
    UCollator *pCollator = gpCollator.load(std::memory_order_acquire);
    if (pCollator != nullptr) {
        return pCollator;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator *pNew = ucol_open("", &status);
    if (pNew == nullptr) {
        KOVAC_ERR_SET(0x0900);
        return nullptr;
    }
    // Two threads may open at once: the first to publish wins, the other closes its copy.
    if (!gpCollator.compare_exchange_strong(pCollator, pNew, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        ucol_close(pNew);
        return pCollator;
    }
    return pNew;
}
