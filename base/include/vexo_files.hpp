// The file rules every library of the appliance follows, in one place: opening only a
// regular file, replacing a file atomically, taking a fixed name in a shared directory
// (/tmp, /run) back from whatever another user planted there, and private scratch files.
// Each function reports failure as -1 with errno (and, where several steps can fail, the
// step in a FileStep), so that every library records its own error code and logs its own
// line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_owners.hpp"

namespace vexo {

// The step of a file operation that failed.
enum class FileStep : int {
    kNone = 0,
    kOpen,    // finding or opening a file, creating the temporary file
    kStat,    // fstat of an opened file
    kWrite,   // flush, owner and mode, fsync, close, fsync of the directory
    kRename,  // the rename that puts the new version in place
};

// ---- The mount table and who owns a file -----------------------------------------------

// One mount as the kernel's table lists it, every field with the kernel's escapes undone.
struct MountEntry {
    std::uint32_t id = 0;      // mountinfo only: the mount's id, and its parent's
    std::uint32_t parent = 0;
    dev_t dev = 0;             // mountinfo only: the filesystem's device number
    std::string root;          // mountinfo only: the directory of the filesystem mounted
    std::string dir;           // the mount point
    std::string options;       // the mount's options (/proc/mounts: with the filesystem's)
    std::string type;          // "ext4", "fuse.sshfs" ...
    std::string source;        // the device or whatever name the mount gives itself
    std::string superOptions;  // mountinfo only: the filesystem's options
};

// The mount table as the kernel writes it: /proc/self/mountinfo (ReadMountInfo), or a table
// in the /proc/mounts form at szPath (ReadMountList). Fields are split at single blanks only
// and the kernel's octal escapes undone (a blank, tab, line feed or backslash in a name); a
// line that does not parse is left out, never read as some other mount. 0, or -1 with errno
// (the open's or the read's).
int ReadMountInfo(std::vector<MountEntry> *pEntries);
int ReadMountList(const char *szPath, std::vector<MountEntry> *pEntries);

// Who made a mount, as far as its files' owners go: on FUSE (fuse, fuse.*, fuseblk,
// fuseblk.*) the user fusermount recorded (user_id), whatever the server says of its files;
// -1 when the entry names no single such user. Any other filesystem: root (0).
uid_t MountOwner(const MountEntry &entry);

// The id of the mount the object open at fd lies on (statx, or /proc/self/fdinfo on kernels
// before 5.8), and its entry in /proc/self/mountinfo. 0, or -1 with errno (ENOENT: the
// table does not list it).
int MountIdOf(int fd, std::uint32_t *pId);
int MountOf(int fd, MountEntry *pEntry);

// The mount on top at szPath (not followed when a link: the one a path through it reaches),
// by its id. 1 with *pTop, 0 when nothing is mounted there, -1 when the table cannot tell.
int TopMountAt(const char *szPath, MountEntry *pTop);

// fstat of fd from what the kernel knows, never asking the filesystem (statx without a
// sync), with the owner as the kernel knows it: on another user's FUSE mount, that user
// (MountOwner), whatever its server answers; -1 where the mount cannot be told. A file root
// may not reach there (no allow_other) has no kind or mode. Every root-only check judges
// by it. 0, or -1 with errno.
int StatKnown(int fd, struct stat *pSt);

// Text another user chose (a mount's source, a process's name) as it goes into a log line:
// control characters and backslashes as octal escapes, so it never ends or forges a line.
std::string Printable(std::string_view text);

// How long another user's mounts that keep coming back at a fixed name are taken off before
// the name is refused.
inline constexpr int kClearSeconds = 60;

// Clears root's fixed name szPath in a directory others may write of every filesystem
// another user mounted there (stacked ones too, topmost first): each is detached lazily
// (MNT_DETACH, through a descriptor of exactly the mount that was judged), never looked
// into, and logged with its source, type and owner, until no mount stands there or
// kClearSeconds have passed. 0 when no filesystem is mounted at the name (or nothing is
// there); -1 with errno EBUSY when one stays: root's own mount (which the run did not make
// and leaves alone), another user's that kept coming back (logged), or one that cannot be
// told; *pStays then names it (one that cannot be told: id 0, source and type "(unknown)").
int ClearFixedName(const char *szPath, MountEntry *pStays = nullptr);

// ---- Opening only a regular file ---------------------------------------------------------

// Rules for OpenRegular (or-ed together).
inline constexpr unsigned kFollowLink = 0x1;  // a link at the path is followed (a path root
                                              // owns the way to, never a name in /tmp)
inline constexpr unsigned kRootOwn = 0x2;     // only root's own file with one name
inline constexpr unsigned kRootOnly = 0x6;    // kRootOwn, and writable by neither group nor
                                              // others (a file root executes or flashes)

// Root's own file: a regular file owned by the effective user (root on the appliance) that
// has no second name (a hard link would make writes reach some other file).
bool IsRootOwnFile(const struct stat &st);

// Root's own file that only root may change: IsRootOwnFile, and no write bit for group or
// others (another user could otherwise rewrite it between a check and its use).
bool IsRootOnlyFile(const struct stat &st);

// lstat of szPath from what the kernel already holds, never asking the filesystem behind it
// (statx with AT_STATX_DONT_SYNC): another user's FUSE server mounted at a fixed name could
// keep a question waiting for ever. Where that filesystem lets root see only the device
// number it lives on (FUSE without allow_other), *pSt holds st_dev alone, with no kind and
// an owner of -1, which no check takes for root's. 0, or -1 with errno.
int LstatCached(const char *szPath, struct stat *pSt);
// The same of szName in the directory open at dirFd.
int LstatCachedAt(int dirFd, const char *szName, struct stat *pSt);

// Whether szPath (not followed when a link) is the root of a mount, told the same way; the
// same of the object open at fd (found at szPath).
bool IsMountRoot(const char *szPath);
bool IsOpenMountRoot(int fd, const char *szPath);

// Opens szPath with flags (O_RDONLY, O_WRONLY or O_RDWR, plus O_APPEND; never O_CREAT or
// O_TRUNC: see TakeBackFixedName) only when it is a regular file: a link at the path is
// refused without kFollowLink, a FIFO is refused without waiting for a writer, a device or
// directory is refused, with kRootOwn so is anything but root's own file, and with
// kRootOnly also a file group or others may write. The open is non-blocking until fstat has
// shown a regular file. Returns the descriptor (close-on-exec), with its fstat in *pst when
// given; -1 with errno: ELOOP for a link, EPERM for an object the rules refuse (its fstat
// still in *pst, for the caller's log line), the open's own errno otherwise (ENOENT when
// nothing is there).
int OpenRegular(const char *szPath, int flags, unsigned rules, struct stat *pst = nullptr);

// OpenRegular of szName in the directory open at dirFd (AT_FDCWD: the working directory), so
// that a walk through descriptors opens exactly the files of the directory it checked.
int OpenRegularAt(int dirFd, const char *szName, int flags, unsigned rules,
                  struct stat *pst = nullptr);

// The same as a stream opened for reading; empty, with errno, when refused.
UniqueFile OpenRegularForReading(const char *szPath, unsigned rules);

// KOVACFileGetKeys and KOVACFileGetKeyValue on a stream the caller opened itself, so that
// what it checked (OpenRegularForReading with kRootOwn, say) is what is read: the same
// reading, results and recorded codes.
int FileGetKeys(FILE *file, const SZLIST *wanted, SZHASH **hash, const char *separators);
int FileGetKeyValue(FILE *file, const char *szKey, char *szBuffer, int cbSize, int nFlags);

// ---- A directory only root can change -------------------------------------------------

// Rules for OpenRootOnlyDir.
inline constexpr unsigned kStickyAbove = 0x1;  // above the last part, a sticky directory
                                               // (/tmp) may be writable by all: no one else
                                               // can rename or remove root's names in it
inline constexpr unsigned kStickyLast = 0x2;   // the last part too (the shared directory
                                               // itself, in which root takes a fixed name)

// Why OpenRootOnlyDir refused a path: the part of it (walked down from "/") at fault.
struct DirCheck {
    enum Fault { kNone, kOpen, kOwner, kOthersWrite } fault = kNone;
    std::string dir;  // the part refused, e.g. "/volume1" of "/volume1/upd@te"
    int err = 0;      // kOpen: the open's errno (ENOENT missing, ENOTDIR or ELOOP: no
                      // directory, a link; EINVAL: not an absolute path)
    uid_t uid = 0;    // kOwner, kOthersWrite: its owner and mode (the low 12 bits)
    mode_t mode = 0;
};

// A directory only root can change: root's own (uid 0), and writable by neither group nor
// others.
bool IsRootOnlyDir(const struct stat &st);

// The one check of a directory in which root uses names: szPath (absolute) is walked down
// from "/", each part opened without following a link and checked through its own
// descriptor, so a part swapped on the way is never the one used. Every part, the last
// included, must satisfy IsRootOnlyDir (kStickyAbove: a sticky part above the last may be
// writable by all; kStickyLast: so may the last). Returns an O_PATH descriptor of the last part (close-on-exec; fchdir,
// openat and fstat work on it), -1 with errno (EPERM for a part refused for its owner or
// mode, the open's errno otherwise) and the fault in *pCheck when given. A missing part
// (ENOENT) means every part above it passed: only root could make that name.
int OpenRootOnlyDir(const char *szPath, unsigned rules, DirCheck *pCheck = nullptr);

// OpenRootOnlyDir as a yes or no.
bool DirIsRootOnly(const char *szPath, unsigned rules);

// ---- Directories ------------------------------------------------------------------------

// The directory part of a path ("." for a bare name, "/" for a name in the root).
std::string ParentDir(const char *szPath);

// fsync of the directory that holds szPath, so a rename or a new name in it survives a
// power cut. 0, or -1 with errno (a filesystem that cannot sync directories counts as 0).
int SyncParentDir(const char *szPath);

// A directory in which someone other than us may create or remove names (sticky /tmp and
// the like): it is not ours, or group or others may write it, or it cannot be examined.
bool OthersMayWrite(const char *szDir);

// ---- Replacing a file atomically ----------------------------------------------------------

// Finds the file that replacing szPath rewrites and opens its current version. target is
// szPath, or the file a link at szPath names, resolved once, so that the link stays a link
// and its target is what changes; a link in a directory others may write (OthersMayWrite)
// is refused, and so is a link to anything but an existing regular file. Only a regular file
// is opened (OpenRegular: a FIFO, device or directory is refused, never waited on).
// Returns 0 with current open for reading and its owner and mode in *pst, or 0 with current
// empty when nothing is at the path (a new file is to be made); else -1 with errno and
// *pStep (kOpen). A file that is there but cannot be read is an error, never
// "nothing": replacing it would lose what it holds.
int OpenForReplacing(const char *szPath, std::string &target, UniqueFile &current,
                     struct stat *pst, FileStep *pStep);

// Writes a new version of a file beside it and puts it in place with one rename, so a
// reader sees the old or the new file whole. Until Commit succeeds the target is untouched;
// the temporary file is removed on every path that does not end in the rename, and the
// target itself is never removed. The owner and mode of the result are an explicit choice of
// the caller: Commit(uid, gid, mode) sets them (pass the current file's to keep them), the
// plain Commit keeps those the temporary file was created with.
class FileReplace {
public:
    FileReplace() = default;
    FileReplace(const FileReplace &) = delete;
    FileReplace &operator=(const FileReplace &) = delete;

    // Creates "<target>.XXXXXX" beside szTarget (random, O_EXCL, never through a link) with
    // createMode under the umask and opens a stream on it. 0, or -1 with errno (kOpen).
    int Open(const char *szTarget, mode_t createMode = 0600);
    FILE *Stream() const { return file_.get(); }
    const std::string &Target() const { return target_; }
    // The temporary file's name, for a program that writes the new version itself.
    const char *TempName() const { return temp_.c_str(); }
    // Flush, owner and mode (the low 12 bits; owner first, since a change of owner clears
    // the set-id bits), fsync, close, rename onto the target, fsync of the directory.
    // 0, or -1 with errno and Failed() telling the step (kWrite or kRename).
    int Commit(uid_t uid, gid_t gid, mode_t mode);
    int Commit();
    // Commit for a fixed name in a directory others may write: whatever stands at the name
    // (a planted file, link or FIFO) is replaced by the rename itself, never followed or
    // written through; a directory planted there is removed first (bounded retries).
    int CommitOver(uid_t uid, gid_t gid, mode_t mode);
    FileStep Failed() const { return failed_; }

private:
    int Prepare(bool setOwner, uid_t uid, gid_t gid, mode_t mode);
    int Publish(bool over);

    std::string target_;
    TempPath temp_;
    UniqueFile file_;
    FileStep failed_ = FileStep::kNone;
};

// ---- Fixed names in shared directories ---------------------------------------------------

// An exclusive new file "<path>.XXXXXX" (random, O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec)
// opened with flags (O_WRONLY or O_RDWR) and mode under the umask; its name in name. The
// descriptor, -1 with errno.
int CreateTemporary(const char *szPath, int flags, mode_t mode, std::string &name);

// Removes whatever stands at szPath: a file, link, FIFO, device node, or a directory with
// all it holds (never following a link inside it, nor going into a filesystem mounted on it
// or in it: that stays whole, and a mount point fails with EBUSY). Root may remove another
// user's names in sticky /tmp. A directory tree that cannot be removed (too deep, or holding what will not
// go) is moved aside within its directory, to a name no one can guess (never replacing
// anything there). 0 when nothing stands there afterwards (also when nothing stood there),
// -1 with errno otherwise.
int RemoveName(const char *szPath);

// A process that holds a file open in a way that lets it write the file, or hold up root's
// writes to it.
struct FileHolder {
    pid_t pid = 0;        // 0: none could be named (a descriptor passed between processes and
                          // not yet received, a shared mapping, a process /proc does not show)
    uid_t uid = 0;        // its real user
    std::string command;  // its name (/proc/<pid>/comm)
};

// Whether a process other than this one holds the regular file open at fd so that it can
// still write it whatever its owner and mode now say, or hold up root's writes: a descriptor
// open for writing (held, or in flight between processes), a shared writable mapping, or a
// lease (which holds up every open for writing). A descriptor open only for reading is none
// of these. fd must be open read-only, and this process must hold the file open for writing
// nowhere else: the kernel answers for every writer (a read lease is refused while anyone
// has the file open for writing) and /proc names them. 1 with the first such process found
// in *pHolder when given, 0 when there is none, -1 with errno when it cannot be told.
int FindOtherHolder(int fd, FileHolder *pHolder = nullptr);

// Takes root's fixed name szPath in a directory others may write back and opens it with
// flags (O_WRONLY or O_RDWR; O_APPEND kept; O_TRUNC empties it once it is known to be
// root's own): root's own file with one name (IsRootOwnFile) is opened as it is, never
// through a link; a missing name is created with O_CREAT|O_EXCL|O_NOFOLLOW; anything else
// standing there is replaced in one rename by a fresh file made beside it (a directory is
// removed first, RemoveName), so another user recreating the name cannot slip in between.
// The new file has mode (group and others never get write) and is root's. A name raced
// back by another user is taken again, a bounded number of times. A root file that others
// could write loses that write permission.
// Where no new file can be made beside the name (a full /tmp, its inodes or its bytes used
// up by another user), root keeps the name all the same, without a new inode and without
// freeing one for the next plant: another user's regular file with one name is taken over
// in place, first made root's with mode (so that no one else can open it for writing or
// rename it away), then the other processes that could still write it are looked up
// (FindOtherHolder); its content never speaks for root: it is emptied (O_TRUNC) or turned
// into line feeds that keep the room it held. Anything else there (a link, FIFO, socket, a
// file with a second name) is moved aside, made root's first where that changes no other
// name, so that it cannot come back; the name then holds nothing.
// Returns the descriptor (close-on-exec, blocking), -1 with errno when the name could not
// be had: ENOSPC, it holds nothing now; ETXTBSY, another user's file taken over is held by
// another process (the first found in *pHolder when given): it is root's and emptied, or
// moved aside where it cannot be emptied, and a later take-back finds root's own file,
// which that process may still write; EBUSY, the name kept changing, or a filesystem is
// mounted on it (never written through, whatever owner it reports). The caller then says so
// in its own log line; a record is never dropped silently.
int TakeBackFixedName(const char *szPath, int flags, mode_t mode, FileHolder *pHolder = nullptr);

// What a take-back moved away from a fixed name: its lstat and the name it now has.
struct MovedName {
    bool moved = false;
    struct stat st {};
    std::string aside;
};

// Takes root's fixed directory szPath (absolute) in a sticky directory others may write
// (/tmp) back, for a mount point, in one step: root's own new directory, made under a
// private name beside it ("<path>.aside.<random>"), is exchanged onto the name in one rename
// (RENAME_EXCHANGE), so no name another user keeps remaking can slip in between, and nothing
// at the name is ever looked into first (a filesystem mounted there is never asked anything).
// What stood there (another user's directory, file, link, FIFO or device, a root directory
// others may write), whole and unfollowed, is then left under the private name and reported
// in *pMoved; root's own directory that only root can change is exchanged back and kept. The
// directory that holds the name must be root's own down from "/" (a sticky one may be
// writable by all). Returns the O_PATH descriptor of root's directory at the name
// (close-on-exec; /proc/self/fd/N names it to mount(2)); -1 with errno: EPERM or the open's
// errno for the directory that holds the name, EBUSY when a filesystem is mounted at the
// name (a mount point cannot be renamed: the caller decides what to do about the mount),
// EAGAIN when the name kept changing under the bounded retries.
int TakeBackFixedDir(const char *szPath, mode_t mode, MovedName *pMoved = nullptr);
// Sets one key of root's own key=value file, open for reading and writing at fd, in place,
// where the new file KOVACFileSetKeyValue writes cannot be made (a full /tmp): the content
// it would write goes over the old from the start, and what is left of the old content
// becomes empty lines, which every key=value reader skips, so the file keeps its size and
// needs no room it does not hold unless the new content is longer; then the room is had
// first, and where it cannot be (or a write still stops short) the old content is put back
// whole, so the file never holds a line cut short, nor a value never set. A reader may meet
// the file half written: only for a file that cannot be replaced. 1, or -1 with the code in
// the error slot (0x0D00, 0x0900, 0x0200, 0x0B00, 0x2700 as KOVACFileSetKeyValue records
// them).
int SetKeyValueInPlace(int fd, const char *szKey, const char *szValue, const char *szFormat);

// The cb bytes at pData written over the start of the file open at fd, retried until all are
// written: 0, or -1 with errno (ENOSPC where the filesystem took none of the rest).
int WriteAtStart(int fd, const void *pData, std::size_t cb);

// An exclusive or shared flock (operation: LOCK_EX or LOCK_SH, LOCK_NB allowed) on root's
// lock file at the fixed name szPath, taken back as TakeBackFixedName does with flags and
// mode. The lock is held only when, after the flock, the name still refers to the locked
// file: two processes that each replaced a plant at the name would otherwise each lock a
// file of their own. A lock on a file the name has left is dropped and taken again (bounded
// times), and a plant is replaced by one locker at a time (each holding a flock on the
// directory meanwhile, asked for without waiting) so that no locker renames its file over
// another's lock. Returns the descriptor (closing it drops the lock), -1 with errno: EWOULDBLOCK
// when LOCK_NB found the lock held, EBUSY when the name kept moving, or TakeBackFixedName's
// (ETXTBSY with the holder in *pHolder).
int LockFixedName(const char *szPath, int flags, mode_t mode, int operation,
                  FileHolder *pHolder = nullptr);

// ---- Scratch files ------------------------------------------------------------------------

// A private scratch file for data that needs no name: an unnamed O_TMPFILE file in szDir
// (mode 0600), or where the filesystem lacks it an mkstemp file there, unlinked at once.
// Nothing ever stands at a fixed name, so nothing planted can be met. Returns the descriptor
// (O_RDWR, close-on-exec), -1 with errno.
int OpenScratch(const char *szDir = "/tmp");

}  // namespace vexo
