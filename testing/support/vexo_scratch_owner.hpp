// Scratch directories under /tmp that say who made them, so that what a killed process left
// there (a flash image, gigabytes of loop images) can be taken away later, and only that.
// The maker writes a file "owner" into its private directory: its pid, that process's start
// time (so a reused pid does not count as the maker) and its pid namespace (a pid means
// nothing in another one). A directory is an orphan when it is root's own and private, its
// owner record is root's own file, and the recorded process is gone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vexo_files.hpp"
#include "vexo_owners.hpp"

namespace vexo::test {

inline constexpr char kScratchOwnerFile[] = "owner";

namespace detail {

// The start time of process pid (field 22 of /proc/<pid>/stat); empty when it is gone.
inline std::string ProcessStartTime(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char buf[1024];
    const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return "";
    buf[n] = '\0';
    // The name in parentheses may hold blanks: the fields after its closing one start with
    // the third.
    char *at = std::strrchr(buf, ')');
    if (at == nullptr) return "";
    int field = 2;
    char *save = nullptr;
    for (char *word = ::strtok_r(at + 1, " \n", &save); word != nullptr;
         word = ::strtok_r(nullptr, " \n", &save)) {
        if (++field == 22) return word;
    }
    return "";
}

inline std::string OwnPidNamespace() {
    char target[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

}  // namespace detail

// The line an owner record holds for the calling process.
inline std::string ScratchOwnerLine() {
    const long pid = static_cast<long>(::getpid());
    return std::to_string(pid) + " " + detail::ProcessStartTime(pid) + " " +
           detail::OwnPidNamespace() + "\n";
}

// Writes the calling process's owner record into dir (a private directory it just made).
inline bool RecordScratchOwner(const std::string &dir) {
    const std::string line = ScratchOwnerLine();
    UniqueFd fd(::open((dir + "/" + kScratchOwnerFile).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd && ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Whether the directory open at dirFd is an orphan: root's (our) own, written by no one else,
// with an owner record of ours whose process, in our pid namespace, is gone.
inline bool IsOrphanedScratch(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    const std::string record =
        "/proc/self/fd/" + std::to_string(dirFd) + "/" + kScratchOwnerFile;
    UniqueFd fd(OpenRegular(record.c_str(), O_RDONLY, kRootOwn));
    char buf[256];
    const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return false;
    buf[n] = '\0';
    long pid = 0;
    char start[32] = {}, ns[64] = {};
    if (std::sscanf(buf, "%ld %31s %63s", &pid, start, ns) != 3 || pid <= 0 ||
        ns != detail::OwnPidNamespace()) {
        return false;
    }
    return detail::ProcessStartTime(pid) != start;
}

// Removes the orphaned scratch directories in parent whose names start with prefix
// ("flashsim.", "vexo-blockdev."); a mount left inside one (a dead FUSE daemon's) is
// detached first. Returns the paths removed.
inline std::vector<std::string> RemoveOrphanedScratch(const std::string &parent,
                                                      const std::string &prefix) {
    std::vector<std::string> removed;
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) return removed;
    std::vector<std::string> names;
    {
        UniqueDir dir(::fdopendir(::dup(parentFd.get())));
        while (const struct dirent *e = dir ? ::readdir(dir.get()) : nullptr) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
                names.emplace_back(e->d_name);
            }
        }
    }
    for (const std::string &name : names) {
        UniqueFd dirFd(::openat(parentFd.get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirFd || !IsOrphanedScratch(dirFd.get())) continue;
        // Root's own private directory in a sticky one: no one else can put another in its
        // place between here and the removal.
        struct stat top {};
        ::fstat(dirFd.get(), &top);
        std::vector<std::string> entries;
        {
            UniqueDir dir(::fdopendir(::dup(dirFd.get())));
            while (const struct dirent *e = dir ? ::readdir(dir.get()) : nullptr) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    entries.emplace_back(e->d_name);
                }
            }
        }
        for (const std::string &entry : entries) {
            struct stat st {};
            const bool dead =
                ::fstatat(dirFd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOTCONN;
            if (dead || (S_ISDIR(st.st_mode) && st.st_dev != top.st_dev)) {
                const std::string at =
                    "/proc/self/fd/" + std::to_string(dirFd.get()) + "/" + entry;
                ::umount2(at.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            }
        }
        const std::string path = parent + "/" + name;
        if (RemoveName(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace vexo::test
