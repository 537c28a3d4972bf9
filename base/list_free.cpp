// Releases a string list: the whole list is one block.
#include <cstdlib>

#include "kovac.h"

extern "C" void KOVACSzListFree(SZLIST *pList) { std::free(pList); }
