// Setting one key of root's own key=value file where no new file can be made (a full /tmp):
// the new content goes over the old in place, padded to the old size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kovac_internal.h"

namespace {

// More than any key=value file written this way holds.
constexpr off_t kMaxSize = 1 << 20;

int ReadWhole(int fd, std::string &content) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return 0x2700;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
        return 0x0900;
    }
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pread(fd, content.data() + done, content.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0x0B00;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The new content as KOVACFileSetKeyValue would write it.
int NewContent(const std::string &old, const char *szFormat, const char *szKey,
               const char *szValue, std::string &content) {
    char *pBuffer = nullptr;
    std::size_t cbBuffer = 0;
    FILE *pOut = ::open_memstream(&pBuffer, &cbBuffer);
    if (pOut == nullptr) {
        return 0x0200;
    }
    int rc = 0;
    if (old.empty()) {
        rc = kovac::WriteKeyValueLine(pOut, szFormat, szKey, szValue) < 0 ? 0x0B00 : 0;
    } else if (const vexo::UniqueFile in(
                   ::fmemopen(const_cast<char *>(old.data()), old.size(), "r"));
               !in) {
        rc = 0x0200;
    } else {
        rc = kovac::CopySettingKey(in.get(), pOut, szFormat, szKey, szValue);
    }
    if (std::fclose(pOut) != 0 && rc == 0) {
        rc = 0x0200;
    }
    if (rc == 0) {
        content.assign(pBuffer, cbBuffer);
    }
    std::free(pBuffer);
    return rc;
}

// Room for size bytes in the file open at fd, had without changing its size; true also where
// the filesystem cannot reserve room ahead (the write then finds out).
bool HaveRoom(int fd, std::size_t size) {
    int rc;
    while ((rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
           errno == EINTR) {
    }
    return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

}  // namespace

namespace vexo {

int SetKeyValueInPlace(int fd, const char *szKey, const char *szValue, const char *szFormat) {
    KOVAC_CHECK_ARG(fd >= 0 && ((void *)0) != szKey && ((void *)0) != szValue, -1);
    KOVAC_CHECK_ARG(kovac::KeyFitsOneLine(szKey) && kovac::ValueFitsOneLine(szValue), -1);
    std::string old;
    std::string content;
    int rc = ReadWhole(fd, old);
    if (rc == 0) {
        rc = NewContent(old, szFormat != nullptr ? szFormat : "%s=%s\n", szKey, szValue,
                        content);
    }
    if (rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    // What the old content held beyond the new becomes empty lines: the file keeps the room
    // it has and never reads as a key it no longer carries.
    if (content.size() < old.size()) {
        content.append(old.size() - content.size(), '\n');
    }
    // A longer content needs room the file does not hold yet (a full /tmp may have none): it
    // is had before anything is written, so that no write stops inside a line.
    if (content.size() > old.size() && !HaveRoom(fd, content.size())) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    if (WriteAtStart(fd, content.data(), content.size()) != 0) {
        // Stopped short all the same: the old content goes back whole (its room is held),
        // rather than a line cut off or a value never set.
        if (WriteAtStart(fd, old.data(), old.size()) == 0) {
            (void)::ftruncate(fd, static_cast<off_t>(old.size()));
        }
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    if (::fsync(fd) != 0) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    return 1;
}

}  // namespace vexo
