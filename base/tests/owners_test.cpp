#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "kovac.h"
#include "vexo_owners.hpp"

namespace {

int Grow(SZLIST **pp, const char *szText) { return KOVACSzListAppend(pp, szText); }
int Grow(SZHASH **pp, const char *szText) { return KOVACSzHashSetValue(pp, szText, "v"); }

// Grows the owned block through addr() until it has moved, hands it on by move construction
// and by move assignment over a block already held, and lets the owners go.
template <typename Owner>
void GrowMoveAndDrop(Owner owner, Owner other) {
    ASSERT_TRUE(owner);
    ASSERT_TRUE(other);
    const auto first = reinterpret_cast<std::uintptr_t>(owner.get());
    for (int i = 0; i < 200; ++i) {
        ASSERT_GE(Grow(owner.addr(), ("item" + std::to_string(i)).c_str()), 0) << i;
    }
    ASSERT_NE(reinterpret_cast<std::uintptr_t>(owner.get()), first) << "the block never moved";
    const auto grown = owner.get();
    Owner taken(std::move(owner));
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_EQ(taken.get(), grown);
    other = std::move(taken);
    EXPECT_EQ(taken.get(), nullptr);
    EXPECT_EQ(other.get(), grown);
}

// The owner frees the block a growing call moved the contents into, once: freeing the first
// block again is a double free (glibc aborts), keeping none a leak (the sanitizer build).
TEST(BlockOwner, FreesTheBlockItGrewIntoOnce) {
    GrowMoveAndDrop(vexo::SzListOwner(KOVACSzListAlloc(0)),
                    vexo::SzListOwner(KOVACSzListAlloc(0)));
    GrowMoveAndDrop(vexo::SzHashOwner(KOVACSzHashAlloc(0)),
                    vexo::SzHashOwner(KOVACSzHashAlloc(0)));
}

}  // namespace
