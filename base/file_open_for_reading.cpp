// Opening a text file for reading, refusing a directory that stands in its place: read as
// a file it would look like an empty one.
#include <fcntl.h>
#include <sys/stat.h>

#include "kovac_internal.h"

namespace kovac {

int OpenForReading(const char *path, vexo::UniqueFile &file) {
    vexo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return 0x0900;
    }
    file.reset(::fdopen(fd.get(), "r"));
    if (!file) {
        return 0x0900;
    }
    fd.release();
    return 0;
}

}  // namespace kovac
