// Compares the cksum reference text left in the scratch file with a line's first two fields.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>

#include "checksum_internal.h"
#include "vexo_owners.hpp"
#include "vexodev.h"

extern "C" int VEXOChecksumCksumCompare(const char *szChecksum, const char *szSize) {
    using namespace vexo::checksum;
    if (szChecksum == nullptr || szSize == nullptr) {
        return kErrBadArg;
    }
    // A fixed name in /tmp: never follow a link planted there.
    const int fd = open(SZF_CHECKSUM_SCRATCH, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return kErrOpen;
    }
    const vexo::UniqueFile file(fdopen(fd, "r"));
    if (!file) {
        vexo::UniqueFd owner(fd);
        return kErrOpen;
    }
    char line[kLineBytes];
    if (fgets(line, sizeof(line), file.get()) == nullptr || line[0] == '\n' || line[0] == '\0') {
        return kErrMismatch;
    }
    // Whole tokens are compared: a longer one never matches by its first characters.
    FieldScanner scan(line);
    std::string_view checksum, size;
    if (!scan.Word(&checksum) || checksum.size() > kNumberMax || checksum != szChecksum) {
        return kErrMismatch;
    }
    if (!scan.Word(&size) || size.size() > kNumberMax || size != szSize) {
        return kErrMismatch;
    }
    return 0;
}
