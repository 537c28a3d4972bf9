// How the readers open the vault file. Root never follows a link planted in its place, and
// a FIFO there must not hang the caller: it is refused after the open as any other
// non-regular file is.
#include <fcntl.h>

#include "vault_internal.h"

namespace vault {

int OpenVaultForRead() {
    return ::open(SZF_VAULT, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace vault
