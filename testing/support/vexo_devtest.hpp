// Helpers of the device tests that run in the appliance sandbox (the device library's and the
// engine's).
// Real filesystems are built inside the sandbox's private mount namespace (in a fixture's
// prepare step or in a scenario): images made by the real mkfs tools, attached to loop
// devices that detach themselves when their last user goes, mounted where the appliance
// mounts its volumes.
#pragma once

#include <cstdarg>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kovac.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vexo::devtest {

[[noreturn]] inline void Fail(const std::string &what, int err) {
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// Runs a program with its output discarded; throws unless it exits 0.
inline void RunTool(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        Fail("fork", errno);
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed with status " + std::to_string(status));
    }
}

// Lays content down at path; nullptr removes the file.
inline void Put(const char *path, const char *content) {
    ::unlink(path);
    if (content != nullptr) {
        std::ofstream(path) << content;
    }
}

inline void MakeDirs(const std::string &path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                Fail("mkdir " + part, errno);
            }
        }
    }
}

// A sparse image of mib MiB holding a fresh filesystem: "ext4", "ext3" or "btrfs".
inline void MakeImage(const std::string &image, const std::string &type, unsigned mib) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) {
        Fail("image " + image, errno);
    }
    ::close(fd);
    if (type == "btrfs") {
        RunTool({"mkfs.btrfs", "-q", "-f", image});
    } else {
        RunTool({"mkfs.ext4", "-q", "-F", "-t", type, image});
    }
}

// Attaches image to a free loop device whose node is made at node (/dev/md2 ...) and
// returns a descriptor of it. The device clears itself when its last user goes: keep the
// descriptor open until a mount holds the device, then close it; the mount then ends with
// the sandbox and the device with it.
inline int AttachLoop(const std::string &image, const std::string &node) {
    if (::access("/dev/loop-control", F_OK) != 0 &&
        ::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) {
        Fail("mknod /dev/loop-control", errno);
    }
    const int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int img = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (ctl < 0 || img < 0) {
        Fail("open loop-control or " + image, errno);
    }
    // Parallel tests race for the same free device: the loser asks again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            Fail("LOOP_CTL_GET_FREE", errno);
        }
        ::unlink(node.c_str());
        if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) != 0) {
            Fail("mknod " + node, errno);
        }
        const int dev = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (dev < 0) {
            Fail("open " + node, errno);
        }
        if (::ioctl(dev, LOOP_SET_FD, img) != 0) {
            const int err = errno;
            ::close(dev);
            if (err == EBUSY) {
                continue;
            }
            Fail("LOOP_SET_FD " + node, err);
        }
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(dev, LOOP_SET_STATUS64, &info) != 0) {
            const int err = errno;
            ::ioctl(dev, LOOP_CLR_FD, 0);
            ::close(dev);
            Fail("LOOP_SET_STATUS64 " + node, err);
        }
        ::close(img);
        ::close(ctl);
        return dev;
    }
    Fail("no free loop device", EBUSY);
}

inline void Mount(const std::string &source, const std::string &dir, const std::string &type,
                  unsigned long flags = 0, const char *data = nullptr) {
    MakeDirs(dir);
    if (::mount(source.c_str(), dir.c_str(), type.c_str(), flags, data) != 0) {
        Fail("mount " + type + " " + source + " on " + dir, errno);
    }
}

// An image of the type on a loop device at node, mounted on dir.
inline void MountImage(const std::string &type, unsigned mib, const std::string &node,
                       const std::string &dir) {
    const std::string image = "/tmp/img" + node.substr(node.rfind('/') + 1);
    MakeImage(image, type, mib);
    const int dev = AttachLoop(image, node);
    try {
        Mount(node, dir, type);
    } catch (...) {
        ::close(dev);
        throw;
    }
    ::close(dev);
}

// Remounts the filesystem on dir read-only.
inline void RemountReadOnly(const std::string &dir) {
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        Fail("remount read-only " + dir, errno);
    }
}

// In sanitizer builds: true when nothing allocated so far is unreachable. A scenario ends
// with _exit, so the leak checker would not run on its own.
inline bool LeakFree() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

// printf into a std::string.
__attribute__((format(printf, 1, 2))) inline std::string Format(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// The error slot as "0xCODE file" for notes.
inline std::string ErrSlot() {
    const char *file = KOVACErrFileGet();
    return Format("0x%04X %s", static_cast<unsigned>(KOVACErrGet()), file != nullptr ? file : "-");
}

// "result 0xCODE file" of a call made with a cleared error slot.
template <typename Call>
std::string Outcome(Call call) {
    KOVACErrSet(0, nullptr, 0);
    const auto rc = static_cast<long long>(call());
    return Format("%lld ", rc) + ErrSlot();
}

}  // namespace vexo::devtest
