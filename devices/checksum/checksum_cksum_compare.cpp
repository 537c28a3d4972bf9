// Compares a cksum reference text with a line's first two fields.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "checksum_internal.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"
#include "vexodev.h"

namespace vexo::checksum {

int CompareReference(int fd, const char *szChecksum, const char *szSize) {
    const int dupFd = dup(fd);
    if (dupFd < 0 || lseek(dupFd, 0, SEEK_SET) != 0) {
        const vexo::UniqueFd owner(dupFd);
        return kErrOpen;
    }
    const vexo::UniqueFile file(fdopen(dupFd, "r"));
    if (!file) {
        const vexo::UniqueFd owner(dupFd);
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

}  // namespace vexo::checksum

extern "C" int VEXOChecksumCksumCompare(const char *szChecksum, const char *szSize) {
    using namespace vexo::checksum;
    if (szChecksum == nullptr || szSize == nullptr) {
        return kErrBadArg;
    }
    // A fixed name in /tmp: only root's own file there is a reference text, never one
    // reached through a link, another user's file or a FIFO.
    const vexo::UniqueFd fd(vexo::OpenRegular(SZF_CHECKSUM_SCRATCH, O_RDONLY, vexo::kRootOwn));
    if (!fd) {
        return kErrOpen;
    }
    return CompareReference(fd.get(), szChecksum, szSize);
}
