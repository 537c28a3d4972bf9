// flashsimd: serves the simulated flash, board controller and install flag as files of a
// FUSE mount, so that every process reaches them through open, read, write and ioctl.
//
//   flashsimd --layout FILE [--ready-fd N] MOUNTDIR
//
// Runs in the foreground, single-threaded; SIGTERM unmounts and ends it. With --ready-fd it
// writes "ok\n" to that descriptor once mounted (or the reason it could not mount).
#define FUSE_USE_VERSION 35

#include <fuse.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control.hpp"
#include "flash_model.hpp"
#include "flashsim_abi.hpp"

namespace {

using vexo::flashsim::FlashModel;

// Every callback reaches the simulator through this pointer; main sets it to its local model
// before fuse_new, so no callback runs while it is still null.
FlashModel *gModel = nullptr;
// Read once in main before mounting; every file's access, modify and change times are this same
// instant.
struct timespec gStarted;  // the time every file shows

enum class Kind { None, Root, Device, Control, Journal, State, Image };

// Devices are tested before the fixed names, so a device called "control" would hide the control
// file. Name is written only for paths that start with '/' and are not "/": "/mtd0" gives "mtd0",
// which is Device if the model lists it. Deeper paths such as "/a/b" become None.
Kind Classify(const char *path, std::string_view *name) {
    std::string_view p(path);
    if (p == "/") {
        return Kind::Root;
    }
    if (p.empty() || p[0] != '/') {
        return Kind::None;
    }
    p.remove_prefix(1);
    *name = p;
    if (gModel->IsDevice(p)) {
        return Kind::Device;
    }
    if (p == "control") {
        return Kind::Control;
    }
    if (p == "journal") {
        return Kind::Journal;
    }
    if (p == "state") {
        return Kind::State;
    }
    if (p == "image") {
        return Kind::Image;
    }
    return Kind::None;
}

// Per open file: the snapshot of a text file, or the control file's last reply.
struct Handle {
    // For journal and state, the text taken at open, so reads through one handle stay consistent
    // while the journal grows. For control, the replies to the last write, replaced by each write.
    std::string text;
};

// Owned here, not by the kernel's release: releases still on their way when the daemon
// stops never arrive.
std::map<uint64_t, std::unique_ptr<Handle>> gHandles;
// Starts at 1 and only increases, so a handle number is never reused while the daemon runs.
uint64_t gNextHandle = 1;

// Null when the number is not in gHandles; Read and Write turn that into EBADF.
Handle *HandleOf(const fuse_file_info *fi) {
    auto it = gHandles.find(fi->fh);
    return it == gHandles.end() ? nullptr : it->second.get();
}

// A "kill" rule fired during the operation: its caller gets the signal before the answer,
// so a SIGKILL leaves the operation where the rule stopped it.
template <typename T>
T Signalled(T result) {
    // TakeSignal clears the signal, so it is delivered at most once. It goes to the pid FUSE gives
    // for the request, the process that made the call.
    if (const int sig = gModel->TakeSignal(); sig != 0) {
        const fuse_context *ctx = fuse_get_context();
        if (ctx != nullptr && ctx->pid > 0) {
            kill(ctx->pid, sig);
        }
    }
    return result;
}

void *Init(fuse_conn_info *, fuse_config *cfg) {
    // Sizes change with the partition-size request and content with every write: nothing
    // may be cached by the kernel.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

// The journal and state sizes come from rendering the whole text on every stat. The control file
// shows size 0; with direct_io, reads do not stop at st_size.
int GetAttr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    std::string_view name;
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atim = st->st_mtim = st->st_ctim = gStarted;
    switch (Classify(path, &name)) {
    case Kind::Root:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    case Kind::Device:
        // The install flag is 0644 and the other devices 0600.
        st->st_mode = S_IFREG | (name == "vexo_install_flag" ? 0644 : 0600);
        st->st_size = static_cast<off_t>(gModel->DeviceSize(name));
        return 0;
    case Kind::Control:
        st->st_mode = S_IFREG | 0600;
        return 0;
    case Kind::Journal:
        st->st_mode = S_IFREG | 0400;
        st->st_size = static_cast<off_t>(gModel->JournalText().size());
        return 0;
    case Kind::State:
        st->st_mode = S_IFREG | 0400;
        st->st_size = static_cast<off_t>(gModel->StateText().size());
        return 0;
    case Kind::Image:
        st->st_mode = S_IFREG | 0400;
        st->st_size = static_cast<off_t>(gModel->Image().size());
        return 0;
    case Kind::None:
        break;
    }
    return -ENOENT;
}

// The offset is ignored and every entry is filled in one call: the model's device names first,
// then the four fixed files.
int ReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
            fuse_readdir_flags) {
    if (std::string_view(path) != "/") {
        return -ENOTDIR;
    }
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    std::vector<std::string> names = gModel->DeviceNames();
    for (const char *n : {"control", "journal", "state", "image"}) {
        names.emplace_back(n);
    }
    for (const auto &n : names) {
        fill(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int Open(const char *path, fuse_file_info *fi) {
    std::string_view name;
    Kind kind = Classify(path, &name);
    // Any open for writing counts, including O_RDWR.
    bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (kind == Kind::None || kind == Kind::Root) {
        return -ENOENT;
    }
    if (writes && (kind == Kind::Journal || kind == Kind::State || kind == Kind::Image)) {
        return -EACCES;
    }
    // Every successful open gets a Handle, even for devices and image where it is unused; control
    // starts with empty text until written.
    fi->direct_io = 1;
    auto h = std::make_unique<Handle>();
    if (kind == Kind::Journal) {
        h->text = gModel->JournalText();
    } else if (kind == Kind::State) {
        h->text = gModel->StateText();
    }
    fi->fh = gNextHandle++;
    gHandles[fi->fh] = std::move(h);
    return 0;
}

int Release(const char *, fuse_file_info *fi) {
    // Erasing a number that is absent does nothing.
    gHandles.erase(fi->fh);
    return 0;
}

// An offset at or past the end returns 0 (end of file). A 10-byte text read at offset 8 with size
// 4096 returns 2 bytes.
int ReadText(const std::string &text, char *buf, size_t size, off_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= text.size()) {
        return 0;
    }
    size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
}

int Read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    std::string_view name;
    switch (Classify(path, &name)) {
    case Kind::Device:
        // A negative result is the model's -errno and reaches the caller unchanged.
        return Signalled(static_cast<int>(gModel->Read(name, static_cast<uint64_t>(offset),
                                                       reinterpret_cast<uint8_t *>(buf), size)));
    case Kind::Control:
    case Kind::Journal:
    case Kind::State:
        if (HandleOf(fi) == nullptr) {
            return -EBADF;
        }
        return ReadText(HandleOf(fi)->text, buf, size, offset);
    case Kind::Image: {
        // The image is read live, with no snapshot, so it shows every write made since open.
        const auto &img = gModel->Image();
        // A negative offset cast to uint64_t becomes huge and reads as end of file.
        if (static_cast<uint64_t>(offset) >= img.size()) {
            return 0;
        }
        size_t n = std::min(size, img.size() - static_cast<size_t>(offset));
        std::memcpy(buf, img.data() + offset, n);
        return static_cast<int>(n);
    }
    default:
        return -EINVAL;
    }
}

int Write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    std::string_view name;
    switch (Classify(path, &name)) {
    case Kind::Device:
        return Signalled(static_cast<int>(gModel->Write(
            name, static_cast<uint64_t>(offset), reinterpret_cast<const uint8_t *>(buf), size)));
    case Kind::Control: {
        // Each line is one command; the first refused one fails the write.
        std::string_view all(buf, size);
        Handle *h = HandleOf(fi);
        if (h == nullptr) {
            return -EBADF;
        }
        // Cleared first, so reading the control file afterwards shows only this write's replies.
        // Commands run in order, and those before a refused one stay applied.
        h->text.clear();
        while (!all.empty()) {
            size_t nl = all.find('\n');
            std::string_view line = all.substr(0, nl);
            // A last line without a newline still runs as a command.
            all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
            std::string reply;
            int rc = vexo::flashsim::RunControl(*gModel, line, &reply);
            h->text += reply;
            if (rc < 0) {
                return rc;
            }
        }
        // The whole buffer counts as written once every line is accepted.
        return static_cast<int>(size);
    }
    default:
        return -EACCES;
    }
}

// O_TRUNC (dd without conv=notrunc) must not change a device's size.
int Truncate(const char *path, off_t, fuse_file_info *) {
    std::string_view name;
    Kind kind = Classify(path, &name);
    // Device and control succeed without changing anything; every other file refuses.
    return kind == Kind::Device || kind == Kind::Control ? 0 : -EACCES;
}

int Ioctl(const char *path, unsigned int cmd, void *arg, fuse_file_info *, unsigned int flags,
          void *data) {
    std::string_view name;
    if (Classify(path, &name) != Kind::Device) {
        return -ENOTTY;
    }
    // Requests from 32-bit callers are refused.
    if ((flags & FUSE_IOCTL_COMPAT) != 0) {
        return -ENOTTY;
    }
    // FUSE carries exactly the encoded size: in for _IOC_WRITE, out for _IOC_READ.
    size_t size = _IOC_SIZE(cmd);
    // Zero-filled, so a request with no _IOC_WRITE direction hands the model zeros.
    std::vector<uint8_t> buf(size);
    if ((_IOC_DIR(cmd) & _IOC_WRITE) != 0 && data != nullptr) {
        std::memcpy(buf.data(), data, size);
    }
    // The raw argument pointer goes in as value for requests that pass an integer. wide is false
    // because buf holds exactly the encoded size.
    int64_t r = gModel->Request(name, cmd, reinterpret_cast<uintptr_t>(arg), buf, false);
    // Copied out only on success and only for _IOC_READ; the min covers a buffer the model shrank.
    if (r >= 0 && (_IOC_DIR(cmd) & _IOC_READ) != 0 && data != nullptr) {
        std::memcpy(data, buf.data(), std::min(size, buf.size()));
    }
    return Signalled(static_cast<int>(r));
}

// Flush and fsync succeed with no work, since all state is held in the model's memory.
int Nothing(const char *, fuse_file_info *) { return 0; }
int NothingSync(const char *, int, fuse_file_info *) { return 0; }

// A failed or partial write is ignored, and fd -1 does nothing.
void Tell(int fd, const std::string &text) {
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string layout, mountdir;
    int ready_fd = -1;
    // An unknown argument or a second mount directory clears mountdir and stops parsing, so the
    // usage check fails: "--layout L /mnt x" exits 2.
    for (int i = 1; i < argc; ++i) {
        std::string_view a(argv[i]);
        if (a == "--layout" && i + 1 < argc) {
            layout = argv[++i];
        } else if (a == "--ready-fd" && i + 1 < argc) {
            ready_fd = std::atoi(argv[++i]);
        } else if (mountdir.empty() && !a.empty() && a[0] != '-') {
            mountdir = argv[i];
        } else {
            mountdir.clear();
            break;
        }
    }
    // Exit codes: 2 for usage, 1 when loading, creating, mounting or signal setup fails.
    if (layout.empty() || mountdir.empty()) {
        std::fprintf(stderr, "usage: flashsimd --layout FILE [--ready-fd N] MOUNTDIR\n");
        return 2;
    }
    FlashModel model;
    std::string error;
    if (!model.Load(layout, &error)) {
        std::fprintf(stderr, "flashsimd: %s\n", error.c_str());
        Tell(ready_fd, error + "\n");
        return 1;
    }
    gModel = &model;
    clock_gettime(CLOCK_REALTIME, &gStarted);

    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.ioctl = Ioctl;
    ops.flush = Nothing;
    ops.fsync = NothingSync;

    std::string opts = "fsname=flashsim,subtype=flashsim";
    if (getuid() == 0) {
        opts += ",allow_other";  // the sandbox's processes reach the files too
    }
    char arg0[] = "flashsimd";
    char arg1[] = "-o";
    std::vector<char *> fargv = {arg0, arg1, opts.data(), nullptr};
    // The count is 3 because the trailing null is not counted.
    fuse_args args = FUSE_ARGS_INIT(3, fargv.data());
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);  // fuse_new may have copied and extended the arguments
    if (f == nullptr) {
        Tell(ready_fd, "fuse_new failed\n");
        return 1;
    }
    if (fuse_mount(f, mountdir.c_str()) != 0) {
        Tell(ready_fd, "cannot mount on " + mountdir + "\n");
        fuse_destroy(f);
        return 1;
    }
    fuse_session *se = fuse_get_session(f);
    int rc = 1;
    // "ok" is sent only once FUSE's signal handlers are in place, so a SIGTERM sent right after
    // the reply ends the loop instead of killing the daemon before it unmounts.
    if (fuse_set_signal_handlers(se) == 0) {
        Tell(ready_fd, "ok\n");
        if (ready_fd >= 0) {
            // Closed so the reader sees end of file after the status line.
            close(ready_fd);
        }
        // fuse_loop is the single-threaded loop, so callbacks never overlap, which the unlocked
        // globals rely on.
        rc = fuse_loop(f) < 0 ? 1 : 0;
        fuse_remove_signal_handlers(se);
        signal(SIGTERM, SIG_IGN);  // a repeated stop request must not cut the unmount short
    } else {
        Tell(ready_fd, "cannot set signal handlers\n");
    }
    // Unmount comes before destroy, after the loop has ended or signal setup has failed.
    fuse_unmount(f);
    fuse_destroy(f);
    return rc;
}
