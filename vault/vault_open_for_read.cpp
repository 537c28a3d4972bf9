// How the readers open the vault file. Root never follows a link planted in its place, and
// a FIFO, device or directory there is refused without being waited on or read.
#include <fcntl.h>

#include "vault_internal.h"
#include "vexo_files.hpp"

namespace vault {

int OpenVaultForRead() { return vexo::OpenRegular(SZF_VAULT, O_RDONLY, 0); }

}  // namespace vault
