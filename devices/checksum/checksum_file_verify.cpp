// Verifies every line of a directory's checksum file against the directory's contents.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum_internal.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"
#include "vexodev.h"

namespace {

using namespace vexo::checksum;

struct Totals {
    uint32_t size = 0;    // the sizes of all entries
    uint32_t offset = 0;  // the offset fields
    uint32_t sum = 0;     // the sample sums
};

// "%s/%s" within the path limit; a name that does not fit is never cut down to another.
bool JoinPath(const char *szDir, std::string_view name, std::string *out) {
    out->assign(szDir);
    out->push_back('/');
    out->append(name);
    return out->size() <= kPathMax;
}

// Writes all of data; false on a short or failed write.
bool WriteAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The reference text of an entry, in a private scratch file that has no name (nothing
// another user planted in /tmp can be met): what cksum prints for it, or a fixed line for
// the objects that are not summed.
int WriteReference(const std::string &path, const struct stat &st, vexo::UniqueFd &scratch) {
    scratch.reset(vexo::OpenScratch("/tmp"));
    if (!scratch) {
        return kErrCksum;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        if (!WriteAll(scratch.get(), "0 0\n", 4)) {
            return kErrCopy;
        }
    } else if (S_ISLNK(st.st_mode)) {
        char text[32];
        const int n = snprintf(text, sizeof(text), "0 %ld\n",
                               static_cast<long>(static_cast<int32_t>(st.st_size)));
        if (!WriteAll(scratch.get(), text, static_cast<size_t>(n))) {
            return kErrCopy;
        }
    } else {
        FILE *out = KOVACProcPopen(SZF_CKSUM_PROGRAM, "r", "-o", "3", path.c_str(), nullptr);
        if (out == nullptr) {
            return kErrCksum;
        }
        char buffer[4096];
        bool copied = true;
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) {
            if (!WriteAll(scratch.get(), buffer, n)) {
                copied = false;
                break;
            }
        }
        // The child is closed first, whatever happened to the copy.
        const int status = KOVACProcPclose(out);
        if (!copied) {
            return kErrCopy;
        }
        if (status != 0) {
            return kErrCksum;
        }
    }
    return 0;
}

// One entry line: "checksum size name offset+size sum".
int VerifyEntry(const char *szDir, const char *line, Totals *totals) {
    FieldScanner scan(line);
    std::string_view checksum, sizeText, name, offsetText, sumText;
    if (!scan.First(&checksum, kNumberMax) || !scan.Next(&sizeText, kNumberMax) ||
        !scan.Next(&name, kNameMax) || !scan.Next(&offsetText, kNumberMax) ||
        !scan.Next(&sumText, kNumberMax)) {
        return kErrMismatch;
    }
    const uint32_t size = FieldNumber(sizeText);
    const uint32_t offsetField = FieldNumber(offsetText);
    const uint32_t sum = FieldNumber(sumText);

    std::string path;
    struct stat st {};
    if (!JoinPath(szDir, name, &path) || lstat(path.c_str(), &st) != 0) {
        return kErrStat;
    }
    vexo::UniqueFd reference;
    if (const int rc = WriteReference(path, st, reference); rc != 0) {
        return rc;
    }

    totals->offset += offsetField;
    int sampleOffset = static_cast<int32_t>(offsetField);
    int sampleSum = 0, sampleSize = 0;
    if (const int rc = VEXOChecksumSample(path.c_str(), &sampleOffset, &sampleSum, &sampleSize);
        rc != 0) {
        return rc;
    }
    if (static_cast<int32_t>(sum) != sampleSum || static_cast<int32_t>(size) != sampleSize) {
        return kErrMismatch;
    }
    totals->sum += static_cast<uint32_t>(sampleSum);

    const std::string checksumText(checksum), sizeString(sizeText);
    if (const int rc = CompareReference(reference.get(), checksumText.c_str(), sizeString.c_str());
        rc != 0) {
        return rc;
    }
    totals->size += static_cast<uint32_t>(sampleSize);
    return 0;
}

// The trailer: "#", the keyword, then the three totals in order.
int CheckTrailer(const char *line, const Totals &totals, bool verified) {
    FieldScanner scan(line + 1);
    std::string_view keyword, size, offset, sum;
    if (!scan.Word(&keyword) || keyword != "Vexocksum") {
        return kErrMismatch;
    }
    if (!scan.Next(&size, kNumberMax) || !scan.Next(&offset, kNumberMax) ||
        !scan.Next(&sum, kNumberMax)) {
        return kErrMismatch;
    }
    if (FieldNumber(size) != totals.size || FieldNumber(offset) != totals.offset ||
        FieldNumber(sum) != totals.sum) {
        return kErrMismatch;
    }
    return verified ? 0 : kErrMismatch;
}

}  // namespace

extern "C" int VEXOChecksumFileVerify(const char *szDir, int fStrict) {
    if (szDir == nullptr) {
        return kErrNoDir;
    }
    std::string listPath;
    if (!JoinPath(szDir, SZF_CHECKSUM_FILE_NAME, &listPath)) {
        return kErrOpen;
    }
    const vexo::UniqueFile list(fopen(listPath.c_str(), "re"));
    if (!list) {
        return kErrOpen;
    }
    Totals totals;
    bool verified = false;
    char line[kLineBytes];
    for (;;) {
        if (fgets(line, sizeof(line), list.get()) == nullptr) {
            // A read error leaves lines unchecked: never a success.
            return (fStrict == 0 && verified && !ferror(list.get())) ? 0 : kErrMismatch;
        }
        if (line[0] == '\n' || line[0] == '\0') {
            return kErrMismatch;
        }
        if (line[0] == '#') {
            return CheckTrailer(line, totals, verified);
        }
        if (const int rc = VerifyEntry(szDir, line, &totals); rc != 0) {
            return rc;
        }
        // A last line without its line feed ends the file here, before any trailer.
        if (feof(list.get()) || ferror(list.get())) {
            return (fStrict != 0 || ferror(list.get())) ? kErrMismatch : 0;
        }
        verified = true;
    }
}
