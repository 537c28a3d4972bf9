// The processor capability word of the key derivation. Weak: a test program pins it by
// defining its own VaultHwcapGet.
#include <sys/auxv.h>

#include "vault_internal.h"

extern "C" __attribute__((weak)) unsigned long VaultHwcapGet(void) {
    return getauxval(AT_HWCAP);
}
