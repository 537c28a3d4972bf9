// The vault keeps no state between calls: there is nothing to open.
#include "vault.h"

extern "C" int VaultOpen(void) { return 1; }
