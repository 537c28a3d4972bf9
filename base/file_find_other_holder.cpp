// Who else can still write a file whatever its owner and mode say now: a file another user
// had open before it became root's keeps every descriptor and mapping made then.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexo_files.hpp"

namespace vexo {

namespace {

constexpr char kProc[] = "/proc";

// A process id from a /proc entry's name; 0 for anything else.
pid_t PidOf(const char *szName) {
    if (szName[0] == '\0') {
        return 0;
    }
    for (const char *p = szName; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) == 0) {
            return 0;
        }
    }
    return static_cast<pid_t>(std::strtol(szName, nullptr, 10));
}

// The whole of a small /proc file ("" when it cannot be read).
std::string ReadSmall(const std::string &path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while (fd && text.size() < 8192 && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The file a descriptor of another process refers to, without asking its filesystem (a
// filesystem another user serves could keep the question unanswered).
bool RefersTo(const std::string &fdPath, const struct stat &file) {
    struct statx stx {};
    if (::statx(AT_FDCWD, fdPath.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0) {
        return false;
    }
    return stx.stx_ino == file.st_ino &&
           ::makedev(stx.stx_dev_major, stx.stx_dev_minor) == file.st_dev;
}

// The access mode of a descriptor, from the "flags:" line (octal) of its fdinfo.
int AccessOf(const std::string &fdinfoPath) {
    const std::string info = ReadSmall(fdinfoPath);
    const std::size_t at = info.find("flags:");
    if (at == std::string::npos) {
        return O_RDONLY;
    }
    return static_cast<int>(std::strtol(info.c_str() + at + 6, nullptr, 8)) & O_ACCMODE;
}

// Whether process pid holds the file open: for writing, or (anyAccess) at all.
bool Holds(pid_t pid, const struct stat &file, bool anyAccess) {
    const std::string base = std::string(kProc) + "/" + std::to_string(pid);
    const UniqueDir dir(::opendir((base + "/fd").c_str()));
    while (dir) {
        const struct dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (RefersTo(base + "/fd/" + entry->d_name, file) &&
            (anyAccess || AccessOf(base + "/fdinfo/" + entry->d_name) != O_RDONLY)) {
            return true;
        }
    }
    return false;
}

// Names process pid: its real user and command.
void Name(pid_t pid, FileHolder *pHolder) {
    const std::string base = std::string(kProc) + "/" + std::to_string(pid);
    pHolder->pid = pid;
    std::string command = ReadSmall(base + "/comm");
    while (!command.empty() && (command.back() == '\n' || command.back() == '\0')) {
        command.pop_back();
    }
    pHolder->command = command;
    const std::string status = ReadSmall(base + "/status");
    const std::size_t at = status.find("\nUid:");
    pHolder->uid = at == std::string::npos
                       ? static_cast<uid_t>(-1)
                       : static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
}

// The first process other than this one that holds the file open (for writing, or at all):
// 1 named in *pHolder, 0 none, -1 without /proc.
int Scan(const struct stat &file, bool anyAccess, FileHolder *pHolder) {
    const UniqueDir proc(::opendir(kProc));
    if (!proc) {
        return -1;
    }
    const pid_t self = ::getpid();
    while (const struct dirent *entry = ::readdir(proc.get())) {
        const pid_t pid = PidOf(entry->d_name);
        if (pid <= 0 || pid == self || !Holds(pid, file, anyAccess)) {
            continue;
        }
        Name(pid, pHolder);
        return 1;
    }
    return 0;
}

}  // namespace

int FindOtherHolder(int fd, FileHolder *pHolder) {
    FileHolder unused;
    FileHolder &holder = pHolder != nullptr ? *pHolder : unused;
    holder = FileHolder();
    struct stat file;
    if (::fstat(fd, &file) != 0) {
        return -1;
    }
    if (!S_ISREG(file.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The kernel's count of writers: a read lease is refused while anyone holds the file
    // open for writing, through a descriptor wherever it is or a shared writable mapping.
    int writers = -1;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        writers = 0;
    } else if (errno == EAGAIN) {
        writers = 1;
    }
    // A lease of another process holds up every open for writing (for the time the kernel
    // gives it to let go); asked without waiting, and the lease is then being broken.
    bool leased = false;
    if (writers != 1) {
        char szSelf[64];
        std::snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd);
        const UniqueFd probe(::open(szSelf, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        leased = !probe && errno == EWOULDBLOCK;
    }
    if (writers == 0 && !leased) {
        return 0;
    }
    // Named where /proc shows them: a writer first, else (a lease) any holder.
    int found = Scan(file, false, &holder);
    if (found == 0 && leased) {
        found = Scan(file, true, &holder);
    }
    if (found == 1) {
        return 1;
    }
    if (writers == 1 || leased) {
        holder = FileHolder();  // held, but by no process /proc shows
        return 1;
    }
    // No lease to ask and no /proc to look in: nothing can be told.
    if (found < 0) {
        errno = ENOSYS;
        return -1;
    }
    return 0;
}

}  // namespace vexo
