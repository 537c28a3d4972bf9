// The kernel's mount table, read as the kernel writes it: fields apart at single blanks, and
// only the four characters it escapes (blank, tab, line feed, backslash) turned back. Any
// other byte a user put in a directory's or a source's name (a vertical tab, a form feed, a
// carriage return) is part of that name, never a field's end. Also who a mount belongs to,
// and the one way another user's words reach the log.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kovac_internal.h"
#include "vexo_files.hpp"

namespace vexo {

namespace {

constexpr char kMountInfo[] = "/proc/self/mountinfo";

// A field with the kernel's octal escapes undone (it writes a blank, a tab, a line feed and
// a backslash as \040, \011, \012 and \134, and a filesystem's own options may escape more
// the same way); false for a backslash it never writes, so that such a line is no mount.
bool Unescape(std::string_view field, std::string *pOut) {
    pOut->clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            pOut->push_back(field[i]);
            continue;
        }
        const std::string_view code = field.substr(i + 1, 3);
        if (code.size() != 3 || code[0] < '0' || code[0] > '3' || code[1] < '0' || code[1] > '7' ||
            code[2] < '0' || code[2] > '7') {
            return false;
        }
        pOut->push_back(static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0')));
        i += 3;
    }
    return true;
}

// The fields of one line, split at each single blank (two blanks in a row hold an empty
// field, as an empty source is written), each unescaped. False when one cannot be.
bool SplitLine(std::string_view line, std::vector<std::string> *pFields) {
    pFields->clear();
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(' ', start);
        std::string field;
        if (!Unescape(line.substr(start, end == std::string_view::npos ? end : end - start),
                      &field)) {
            return false;
        }
        pFields->push_back(std::move(field));
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// A decimal number that is the whole text.
bool Number(const std::string &text, unsigned long *pValue) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    *pValue = std::strtoul(text.c_str(), nullptr, 10);
    return errno == 0;
}

// One line of /proc/self/mountinfo: "id parent major:minor root dir options [optional
// fields...] - type source super-options".
bool ParseMountInfo(std::string_view line, MountEntry *pEntry) {
    std::vector<std::string> f;
    if (!SplitLine(line, &f) || f.size() < 10) {
        return false;
    }
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") {
        ++dash;
    }
    if (dash + 4 != f.size()) {
        return false;
    }
    unsigned long id = 0, parent = 0, major = 0, minor = 0;
    const std::size_t colon = f[2].find(':');
    if (!Number(f[0], &id) || !Number(f[1], &parent) || colon == std::string::npos ||
        !Number(f[2].substr(0, colon), &major) || !Number(f[2].substr(colon + 1), &minor) ||
        f[3].empty() || f[3][0] != '/' || f[4].empty() || f[4][0] != '/' || f[dash + 1].empty()) {
        return false;
    }
    *pEntry = MountEntry();
    pEntry->id = static_cast<std::uint32_t>(id);
    pEntry->parent = static_cast<std::uint32_t>(parent);
    pEntry->dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    pEntry->root = f[3];
    pEntry->dir = f[4];
    pEntry->options = f[5];
    pEntry->type = f[dash + 1];
    pEntry->source = f[dash + 2];
    pEntry->superOptions = f[dash + 3];
    return true;
}

// One line of /proc/mounts: "source dir type options dump pass".
bool ParseMountList(std::string_view line, MountEntry *pEntry) {
    std::vector<std::string> f;
    unsigned long n = 0;
    if (!SplitLine(line, &f) || f.size() != 6 || f[1].empty() || f[1][0] != '/' ||
        f[2].empty() || !Number(f[4], &n) || !Number(f[5], &n)) {
        return false;
    }
    *pEntry = MountEntry();
    pEntry->source = f[0];
    pEntry->dir = f[1];
    pEntry->type = f[2];
    pEntry->options = f[3];
    return true;
}

// The table open at fd, read from where it stands.
int ReadFd(int fd, bool (*parse)(std::string_view, MountEntry *),
           std::vector<MountEntry> *pEntries) {
    pEntries->clear();
    // The kernel gives the table in pieces; a line is only parsed once it is whole.
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        MountEntry entry;
        // A line that does not parse is no mount at all, root's least of all.
        if (parse(std::string_view(text).substr(start, end - start), &entry)) {
            pEntries->push_back(std::move(entry));
        }
        start = end + 1;
    }
    return 0;
}

int ReadTable(const char *szPath, bool (*parse)(std::string_view, MountEntry *),
              std::vector<MountEntry> *pEntries) {
    pEntries->clear();
    const UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    return ReadFd(fd.get(), parse, pEntries);
}

bool IsFuse(const std::string &type) {
    return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0 ||
           type.rfind("fuseblk.", 0) == 0;
}

}  // namespace

int ReadMountInfo(std::vector<MountEntry> *pEntries) {
    return ReadTable(kMountInfo, ParseMountInfo, pEntries);
}

int ReadMountList(const char *szPath, std::vector<MountEntry> *pEntries) {
    return ReadTable(szPath, ParseMountList, pEntries);
}

uid_t MountOwner(const MountEntry &entry) {
    if (!IsFuse(entry.type)) {
        return 0;
    }
    // fusermount records the user who mounted it, and lets no user choose that option; a
    // FUSE mount that names no user is no one's that root could trust.
    uid_t owner = static_cast<uid_t>(-1);
    int named = 0;
    std::string_view options = entry.superOptions;
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        if (option.rfind("user_id=", 0) != 0) {
            continue;
        }
        unsigned long uid = 0;
        if (!Number(std::string(option.substr(8)), &uid)) {
            return static_cast<uid_t>(-1);
        }
        owner = static_cast<uid_t>(uid);
        ++named;
    }
    return named == 1 ? owner : static_cast<uid_t>(-1);
}

int MountIdOf(int fd, std::uint32_t *pId) {
    struct statx stx {};
    // Nothing asked for, so that a FUSE filesystem root may not enter still answers, and
    // none asks its server.
    // (An emulator may say the id is there and pass none: 0 is looked up the other way.)
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0 && stx.stx_mnt_id != 0) {
        *pId = static_cast<std::uint32_t>(stx.stx_mnt_id);
        return 0;
    }
    // A kernel before 5.8: the descriptor's own record says it.
    char szInfo[64];
    std::snprintf(szInfo, sizeof szInfo, "/proc/self/fdinfo/%d", fd);
    const UniqueFd info(::open(szInfo, O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t n = info ? ::read(info.get(), text, sizeof text - 1) : -1;
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    const char *line = std::strstr(text, "mnt_id:");
    unsigned long id = 0;
    if (line == nullptr || std::sscanf(line, "mnt_id: %lu", &id) != 1) {
        errno = ENOENT;
        return -1;
    }
    *pId = static_cast<std::uint32_t>(id);
    return 0;
}

namespace {

// The table as this thread last read it, read again only when the kernel says it changed
// (a poll on the open table reports every mount and unmount in the namespace since the
// last read), so that an owner check per file costs no reading of the whole table. Kept
// per thread and per process (a forked child shares the open table with its parent, and
// the one that polls it takes the change from both).
struct CachedTable {
    UniqueFd fd;
    pid_t pid = 0;
    std::vector<MountEntry> entries;

    // Up to date with the kernel's table: 0, or -1 with errno.
    int Refresh() {
        if (!fd || pid != ::getpid()) {
            fd.reset(::open(kMountInfo, O_RDONLY | O_CLOEXEC));
            if (!fd) {
                return -1;
            }
            pid = ::getpid();
            return Read();
        }
        pollfd changed{fd.get(), POLLPRI, 0};
        if (::poll(&changed, 1, 0) == 1 && (changed.revents & (POLLERR | POLLPRI)) != 0) {
            return Read();
        }
        return 0;
    }

    int Read() {
        if (::lseek(fd.get(), 0, SEEK_SET) != 0 || ReadFd(fd.get(), ParseMountInfo, &entries) != 0) {
            fd.reset();
            return -1;
        }
        return 0;
    }
};

thread_local CachedTable gTable;

}  // namespace

int MountOf(int fd, MountEntry *pEntry) {
    std::uint32_t id = 0;
    if (MountIdOf(fd, &id) != 0) {
        return -1;
    }
    return MountById(id, pEntry);
}

int MountById(std::uint32_t id, MountEntry *pEntry) {
    // Asked after the id: a mount gone and its id given to another since then is a change
    // the table reports.
    for (int read = 0; read < 2; ++read) {
        if ((read == 0 ? gTable.Refresh() : gTable.Read()) != 0) {
            return -1;
        }
        for (const MountEntry &entry : gTable.entries) {
            if (entry.id == id) {
                *pEntry = entry;
                return 0;
            }
        }
    }
    // Unmounted meanwhile, or detached: no mount this process can name.
    errno = ENOENT;
    return -1;
}

std::string Printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned>(byte));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace vexo
