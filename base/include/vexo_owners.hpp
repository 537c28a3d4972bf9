// RAII owners for the resources the appliance's libraries hold: a resource released
// "on every path" is released by construction.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <utility>

// The base library's string list and hash as kovac.h declares them; that header's other
// includes (syslog.h among them) stay out of the users of this one.
extern "C" {
typedef struct _tag_SZLIST_ SZLIST;
typedef struct _tag_SZHASH_ SZHASH;
void KOVACSzListFree(SZLIST *pList);
void KOVACSzHashFree(SZHASH *pHash);
}

namespace vexo {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now and reports the result (a close of a written file can fail).
    int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
    int fd_ = -1;
};

template <typename T, auto Release>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T *p) : p_(p) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    UniqueHandle(UniqueHandle &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    UniqueHandle &operator=(UniqueHandle &&o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.p_, nullptr));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        if (p_ != nullptr) {
            Release(p_);
        }
        p_ = p;
    }

protected:
    T *p_ = nullptr;
};

inline void CloseFile(FILE *f) { std::fclose(f); }
inline void CloseDir(DIR *d) { ::closedir(d); }
inline void FreeMem(void *p) { std::free(p); }

using UniqueFile = UniqueHandle<FILE, CloseFile>;
using UniqueDir = UniqueHandle<DIR, CloseDir>;
template <typename T>
using UniqueMem = UniqueHandle<T, FreeMem>;

// A string list or hash: one block that the functions growing it may move. Those functions
// take addr(), so the owner always holds the block's current place and frees that one.
template <typename T, void (*Free)(T *)>
class BlockOwner : public UniqueHandle<T, Free> {
public:
    using UniqueHandle<T, Free>::UniqueHandle;
    T **addr() { return &this->p_; }
};

using SzListOwner = BlockOwner<SZLIST, KOVACSzListFree>;
using SzHashOwner = BlockOwner<SZHASH, KOVACSzHashFree>;

// A temporary file name that is unlinked when the owner goes, unless it was renamed away.
class TempPath {
public:
    TempPath() = default;
    explicit TempPath(std::string path) : path_(std::move(path)) {}
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    ~TempPath() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    const char *c_str() const { return path_.c_str(); }
    void reset(std::string path) { path_ = std::move(path); }
    // The file now lives under another name: nothing to remove.
    void release() { path_.clear(); }

private:
    std::string path_;
};

// The buffer getline grows; freed with its owner.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(p_); }
    // The next line of f with its line feed, or -1 at the end of the file or on a read error.
    ssize_t Read(FILE *f) { return ::getline(&p_, &cap_, f); }
    char *data() const { return p_; }

private:
    char *p_ = nullptr;
    std::size_t cap_ = 0;
};

}  // namespace vexo
