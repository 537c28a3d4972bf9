// Verifies a directory against its checksum file, the trailer optional.
#include "checksum_internal.h"
#include "vexodev.h"

extern "C" int VEXOChecksumVerify(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0') {
        return vexo::checksum::kErrNoDir;
    }
    return VEXOChecksumFileVerify(szDir, 0);
}
