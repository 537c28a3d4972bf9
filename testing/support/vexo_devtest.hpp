// Helpers of the device tests that run in the appliance sandbox (the device library's and the
// engine's).
// Real filesystems are built inside the sandbox's private mount namespace (in a fixture's
// prepare step or in a scenario): images made by the real mkfs tools and attached to loop
// devices through sandbox_devices' MakeFilesystem and AttachLoop, devices that detach
// themselves when their last user goes, mounted where the appliance mounts its volumes.
#pragma once

#include <cstdarg>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kovac.h"
#include "vexo_sandbox_devices.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vexo::devtest {

[[noreturn]] inline void Fail(const std::string &what, int err) {
    throw std::runtime_error(what + ": " + std::strerror(err));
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
    std::string error;
    if (!vexo::test::MakeFilesystem(image, type, &error)) {
        throw std::runtime_error(error);
    }
}

// Attaches image to a free loop device whose node is made at node (/dev/md2 ...) and
// returns a descriptor of it. The device clears itself when its last user goes: keep the
// descriptor open until a mount holds the device, then close it; the mount then ends with
// the sandbox and the device with it.
inline int AttachLoop(const std::string &image, const std::string &node) {
    const int img = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (img < 0) {
        Fail("open " + image, errno);
    }
    std::string device;
    std::string error;
    const int dev = vexo::test::AttachLoop(img, node, &device, &error, node);
    ::close(img);
    if (dev < 0) {
        throw std::runtime_error(error);
    }
    return dev;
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
