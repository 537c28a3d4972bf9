// Helpers shared by the flash step's sources.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovac.h"
#include "updater_flash.h"
#include "updater_internal.h"

// "%s(%d): " + text with the calling function's own name and the line.
#define UPDT_FN_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "%s:%d(%s) " + text: the source, the line and the calling function, as the MTD write logs.
#define UPDT_IO_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, KOVAC_SRC, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace updt::flash {

// ---- Shared helpers (flash_support.cpp) ----------------------------------------------------

// Room of the command and path texts: a text that does not fit is refused, never cut.
inline constexpr std::size_t kPathBytes = 4096;

// a + "/" + b, or false when the result would not fit the path room (logged).
bool JoinPath(std::string *out, const char *a, const char *b);

// Runs program (a full path) with its arguments, each one word, with the standard streams
// on /dev/null and the working directory kept; the exit status, or -1 when it could not be
// run or was killed.
int Run(const char *szProgram, std::initializer_list<const char *> args);

// The name of a FIS record as a text: the field is not terminated when it is full.
std::string FisName(const FIS_ENTRY &record);

// ---- The MTD plan and write -----------------------------------------------------------------

// The balancing of the plan: a partition short of blocks takes them from the others. True
// when nothing is short afterwards; false when the balance cannot be made (logged).
bool BalancePlan();

// The progress value of the MTD write: 60 + 40 x done / total, reported as 'P' when it
// changed since the last report of this run (flash_copy_file.cpp, the write loop).
void ReportWriteProgress();

// The file name of an MTD partition's copy in a backup directory: "mtd_" and the name the
// FIS record spells (flash_support.cpp). Every maker and reader of a copy builds it here.
std::string MtdCopyName(const FIS_ENTRY &record);
std::string MtdCopyName(const std::string &fisName);

// The one rule by which the flash step matches a FIS name with another: equal without
// regard to case. The plan, the copy check and the restore all match through it
// (flash_lookup.cpp).
bool SameFisName(const char *a, const char *b);

// The index of the only record among nCount named szName under that rule; -1 when none is,
// kFisNameTwice when two or more are: such a name cannot say which partition or copy is meant.
inline constexpr int kFisNameTwice = -2;
int OnlyFisRecord(const char *szName, const FIS_ENTRY *rgRecords, int nCount);

// Whether a FIS name is the directory partition's, spelled in any case.
bool IsFisDirectoryName(const char *szName);

// The order every restore of MTD partitions takes: the directory partition first, so the
// entries of the others are written into a directory that holds the old records; the
// others in the order given (flash_support.cpp).
std::vector<std::string> MtdRestoreOrder(const std::vector<std::string> &names);

// One MTD partition back to its old record from the copy in szBackupDir: window, erase, the
// copy's bytes (PutMtdCopy), then its FIS entry. False at the first step that fails (logged).
bool RestoreMtdPartition(const char *szName, const FIS_ENTRY &record, const char *szBackupDir);
bool PutMtdCopy(const char *szName, const FIS_ENTRY &record, const char *szBackupDir);

// The driver's window of szDevice put where the FIS entry says its partition lies, as the
// next boot cuts it: a run killed after a partition-size request leaves a window that shows
// other bytes than the boot reads. False (logged, with the reboot that alone cuts the windows
// by the directory again) when the driver refuses it.
bool PutWindowInStep(const char *szDevice, const FIS_ENTRY &entry);

// An entry of the FIS directory as the next boot reads it: the name, and where the partition
// lies and how much of it is data; with fWhole also its memory base, its entry point and the
// CRC-32 of the rest of its 256 bytes (FisEntryRestCrc, *pRestCrc for want's), which a
// record of an older version does not hold.
bool SameFisEntry(const FIS_ENTRY &now, const FIS_ENTRY &want, bool fWhole, uint32_t restCrc);
uint32_t FisEntryRestCrc(const FIS_ENTRY &entry);

// The FIS directory a file of nBytes holds as a partition of that size reads it: its records
// up to the first that begins with 0xFF, the bytes past the file's end erased (0xFF).
std::vector<FIS_ENTRY> FisRecordsOf(const std::string &bytes, uint32_t nBytes);

// CRC-32 (the IEEE polynomial, as zlib's crc32) of n bytes at p, continued from crc (0 to
// start): the checksum of the copies, of FIS entries' other bytes and of the flash record.
uint32_t Crc32(uint32_t crc, const unsigned char *p, size_t n);

// The size and CRC-32 of a regular file, read without following a link at its name; false
// when it cannot be read whole (flash_support.cpp).
bool FileDigest(const std::string &path, uint64_t *pSize, uint32_t *pCrc);
// The CRC-32 of the first bytes of a device; false when fewer can be read.
bool DeviceDigest(const char *szDevice, uint64_t bytes, uint32_t *pCrc);


// ---- The backup store (flash_backup_store.cpp) ----------------------------------------------
// The store owns the machine's one record of a flash update; the copies themselves are made
// by each medium's backup (flash_backup_old_partition.cpp, boot_patch.cpp) and stay where
// they are made: b@ckup in the patch directory for the MTD partitions, the boot images'
// backup directory on the run's volume. The record (SZ_FLASH_RECORD_DIR on the system
// partition, reached from either system) lists every copy with its absolute place, size and
// checksum, the FIS records, the partitions to restore and the new images' checksums. Its
// stage says what the copies are worth: complete (taken, nothing written yet), writing (a
// medium is being changed: the copies are the old set), settled (the outcome is decided; a
// settled record is removed). A boot medium's backup ends in RecordBoot, which itself makes
// the record say writing; the MTD medium's in RecordMtd, then SetStage("writing") before the
// first erase. Then the flash step settles it (UPDTFlashSettle), or the next run repairs from
// it (UPDTFlashRepair).

// What this run's boot backup saved or found absent (the restore touches only those).
void ForgetBootBackups();
void NoteBootBackup(const char *szName, Saved saved);
Saved BootBackupOf(const char *szName);

namespace store {

// A partition's image: its FIS geometry and the size and checksum of its bytes (new: the
// patch's image the write puts there; old: the partition's copy).
struct PartitionImage {
    std::string name;
    uint32_t ulFlashBase;
    uint32_t ulSize;
    uint32_t ulDataLen;
    uint64_t size;
    uint32_t crc;
};

// Every name and path of the record (FIS names, boot image names, the copies' places, the
// staging's volume, directory and names) is written as one field that reads back byte for
// byte, whatever bytes it holds: each byte outside printable ASCII, the blank and '%' as
// "%XX" (upper-case hex digits), the empty text as "%-". ParseRecordField takes exactly that
// spelling and nothing else (false). A line that adds a field uses these two.
std::string RecordField(std::string_view text);
bool ParseRecordField(std::string_view field, std::string *pText);

// A record as read: what a medium's repair puts back, and both sets as the next boot reads
// them: the FIS directory's entries, and each written partition's size and checksum.
struct Record {
    // Of the older form, written by an earlier version: no line that names its format and
    // no checksum of its own, its names as plain text (no staging named, or named as that
    // version named it). Such a record is still read, and written back, as it was.
    bool older = false;
    std::string stage;
    std::string bootDir;                  // the boot images' copies
    std::string mtdDir;                   // the MTD partitions' copies
    std::vector<FIS_ENTRY> records;       // the FIS directory read before the write
    // With memory bases, entry points and the CRC-32 of each entry's other bytes (an older
    // record holds none of them, of either directory).
    bool recordsWhole = false;
    std::vector<uint32_t> recordsRest;    // each entry's FisEntryRestCrc
    std::vector<FIS_ENTRY> newDir;        // the FIS directory the write leaves
    std::vector<uint32_t> newDirRest;
    bool newDirKnown = false;             // newDir is known (an older record may not say)
    std::vector<std::string> restore;     // the partitions the write was planned to change
    std::vector<PartitionImage> news;     // what the write puts on each of them
    // What each of them, and the directory partition, held before (the copies' digests).
    std::vector<PartitionImage> olds;
    std::vector<std::pair<std::string, Saved>> boot;  // the boot backup's saved or absent
    std::vector<PartitionImage> bootNews;  // the boot images the install puts there (size, crc)
    std::vector<PartitionImage> bootOlds;  // the boot images' copies (from their digests)
    bool bootSumsRewritten = false;        // the install writes a new checksum file too
    // The staging for the next boot that a run of an earlier version began under this
    // record, at the staged names: the volume, the patch directory it staged from, and the
    // patch's names it moved onto the volume. Read, never written.
    std::string stagingVolume;
    std::string stagingFrom;
    std::vector<std::string> stagingMoves;
    // The staging of this version: prepared before the record says writing, committed after
    // the boot media, with what of a waiting update it keeps and sets aside.
    updt::StagingPlan staging;
    struct timespec writtenAt {};  // when the record was last written (as read)
};

// This run's b@ckup: made fresh (mode 0700) unless this run already began writing with it.
// Refused (false, logged) while the machine's record says writing or cannot be read, and
// when what stands at the name is not a directory of root's own. A record that does not
// say writing is removed first.
bool Create();
// The boot images' backup directory on the run's volume: made (0700) when missing, accepted
// only as root's own directory. False when refused (logged).
bool BootDir(std::string *dir);
// The boot copies made durable and listed with their checksums in the record, with the size
// and checksum of each new image the install puts there (rows: the medium's table), whose
// stage becomes writing: the boot partition may be written from here on. False when it could
// not be made durable.
bool RecordBoot(const IMAGE_TABLE_ROW *rgRows, int nCount);
// The MTD copies made durable, then the record with the FIS records, the copies' checksums,
// the partitions the plan writes and their new images' checksums; its stage is complete, or
// stays writing when this run wrote a boot partition already. False when it could not be
// made durable.
bool RecordMtd(const FIS_ENTRY *rgRecords, int nCount);
// The record's stage becomes szStage ("writing": before the first change of the flash).
bool SetStage(const char *szStage);
enum class Condition { Discardable, Unsettled, Unreadable, Unreachable };
// The machine's state: its record says writing (Unsettled), cannot be read, or the system
// partition that holds it cannot be reached.
Condition State();
// Whether this run's own b@ckup is still needed: the record says writing and names it, or
// cannot be read. A settled record that names it is removed here.
Condition OwnState();
// The machine's record that says writing, read: 0 with *pRecord filled and *pCopiesWhole
// saying whether every copy it would put back is there as recorded (each one that is not is
// logged by name); 1 when there is none (a record that does not say writing is removed);
// -1 when it cannot be read or reached (logged).
int Unsettled(Record *pRecord, bool *pCopiesWhole);
// Whether every copy this run's own record would put back still matches it (true when this
// run began no write). A mismatch is logged by name.
bool OwnCopiesMatch();
// The machine's record no longer says writing: removed, or rewritten as settled where it
// cannot be removed. 0, or -1 when it still says writing.
int SettleUnsettled();
// The run's outcome is decided: the record this run began is settled (SettleUnsettled). 0,
// or -1 when the record still says writing.
int Settle();
// This run's own record, as Unsettled reads it: false (logged) when it cannot be read.
bool OwnRecord(Record *pRecord);
// The record of this run begun before anything is staged: it names the staging the run is
// about to prepare (a record that does not say writing is removed first). False (logged)
// when it cannot be written: nothing may be staged then.
bool BeginStaging(const updt::StagingPlan &plan);
// A run without a flash write that sets a waiting update aside: its record says writing
// first (and the waiting update is set aside). True when the run owns no record.
bool BeginWriting();
// This run's record still stands on disk as it last wrote it, saying writing.
bool OwnSaysWriting();
// This run's record written again as it last wrote it, saying writing: after a settle that
// took it away without making that durable. False when it cannot be.
bool Rewrite();
// The record's lines of a staging plan, and one line read into *pPlan: 1 read, 0 not a line
// of the plan, -1 a line of it that does not parse (flash_staging.cpp).
std::string StagingLines(const updt::StagingPlan &plan);
int ParseStagingLine(const std::string &line, updt::StagingPlan *pPlan);
// Where root finds the record: its path on the system partition and the partition's device
// ("/.vexo/flash/record on the system partition /dev/md0"), whichever system runs and
// wherever the run reached it; and a partition's copy's place as the record names it.
std::string RecordPlace();
std::string CopyPlace(const Record &record, const std::string &name);

}  // namespace store

// ---- The staging a record names (flash_staging.cpp) ----------------------------------------
// What an unsettled record's run staged goes with the old flash: its new staging taken away
// (back into its patch directory); for a record that names none, a staging that verifies and
// was made after the record began. False (logged, the record kept) when anything stays.
bool StagingGoesBack(const store::Record &record);
// The waiting update the record's run set aside comes back with the old flash.
bool StagingComesBack(const store::Record &record);
// The new flash is whole: the staging the record's run prepared is committed beside it.
bool StagingGoesForward(const store::Record &record);

// ---- Held signals (flash_signals.cpp) -------------------------------------------------------
// SIGTERM, SIGINT, SIGHUP and SIGQUIT are held (blocked) while the flash is changed and
// until the run's outcome is settled. HeldSignal: one that arrived meanwhile (0: none).
// ReleaseSignals takes the pending ones (the first is returned) and unblocks them.
void HoldSignals();
int HeldSignal();
int ReleaseSignals();

// ---- The media of the flash step -------------------------------------------------------------
struct Held;
// One medium the flash step writes: each operation returns UPDT_FLASH_DONE to go on, or how
// the step ends with pRun->result set. plan reads and checks what the medium needs before any
// medium is written (NULL: nothing to check). restore is the rollback decision's undo of what
// install left: 0, or -1 when it could not. repair puts back the old set an unsettled record
// vouches for (its copies checked already) and verifies the medium: 0, or -1. held reads
// what the medium holds of the record's images: false when it could not be read (logged).
struct FlashMedium {
    const char *szName;
    int (*plan)(UPDT_RUN *pRun);
    int (*backUp)(UPDT_RUN *pRun);
    int (*install)(UPDT_RUN *pRun, int fSmall);
    int (*verify)(UPDT_RUN *pRun, int fSmall);
    int (*restore)(UPDT_RUN *pRun);
    int (*repair)(const store::Record &record);
    bool (*held)(const store::Record &record, std::vector<Held> *pHeld);
};
extern const FlashMedium kUsbMedium;   // flash_step_usb.cpp
extern const FlashMedium kEmmcMedium;  // flash_step_emmc.cpp
extern const FlashMedium kMtdMedium;   // flash_step_mtd.cpp

// What a medium holds of one image of an unsettled record, read without the copies: whether
// it is the old image, the new one (both when they are alike), and where its copy was.
struct Held {
    const char *szWhat;  // "flash partition", "boot image"
    std::string name;
    std::string copy;
    bool isOld;
    bool isNew;
    bool newKnown = true;  // false: the record holds no checksum of the new image
    bool stray = false;    // an entry of the FIS directory that neither set holds
};
// What the MTD flash holds of a record's two sets, read as the next boot reads it: every
// partition the old or the new FIS directory names, by its entry (the windows of the written
// ones put in step first), and every entry that neither directory holds. False (logged) when
// the flash cannot be read so (flash_step_mtd.cpp).
bool MtdHeld(const store::Record &record, std::vector<Held> *pHeld);
// Whether the MTD flash reads back as the record's whole old set after a restore: every
// partition put back is its copy's size and checksum, every FIS entry the old one. False,
// each one that is not logged.
bool MtdReadsBackOld(const store::Record &record);
// What the mounted boot partition holds of the record's boot images and checksum file
// (boot_patch.cpp). A record without the new images' checksums proves only the old set.
void BootHeld(const store::Record &record, std::vector<Held> *pHeld);

// The media of this machine in the order the step writes them; at most two (flash_step.cpp).
struct Media {
    const FlashMedium *rg[2];
    int n;
};
Media MachineMedia();

// How a medium's operation ends: the result kept in the run, how returned.
int EndStep(UPDT_RUN *pRun, int how, int result);

// A medium whose install or verification failed notes the result of putting its own old
// images back (0 or -1): the flash step settles the record on it (flash_step.cpp).
void NoteOwnRestore(int rc);

// The boot images of a record back on a mounted boot partition (rows: the medium's table),
// then its checksum file verified: 0, or -1 (logged).
int RepairBootImages(IMAGE_TABLE_ROW *rgRows, int nCount, const store::Record &record);

// The old boot images back from szBackupDir on the mounted boot partition, as
// VEXOBootRestorePatch does from the run's own (boot_patch.cpp).
int RestoreBootImages(IMAGE_TABLE_ROW *rgRows, int nCount, const char *szBackupDir);

}  // namespace updt::flash
