// Rewriting many keys of a key=value file at once: one pass over the old file into a
// temporary file beside it, then one rename.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

namespace {

// Carries state from one line to the next: whether the last byte written lacks a line feed, and
// how many keys were written or dropped. Each matched key is removed from set_, so after the pass
// set_ holds only the keys the old file never named.
class LineMover {
public:
    LineMover(FILE *out, SZHASH *set, SZHASH *remove, const char *format)
        : out_(out), set_(set), remove_(remove), format_(format) {}

    // Copies, replaces or drops one line of the old file (KOVAILineKeyMoveHash2File).
    int Move(const char *line, std::size_t length) {
        // Key parsing works on a copy, so line stays as read for the unchanged write below.
        char *cursor = copy_.Of(line, length);
        if (cursor == nullptr) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        KOVACStrTrimSpace(cursor, nullptr);
        const char *key = nullptr;
        // Lines starting with '#' or ';' after trimming never match a key; neither does "=v",
        // whose key is empty. Such lines are copied unchanged.
        if (cursor[0] != '#' && cursor[0] != ';') {
            char *field = KOVAIStrTokNext(&cursor, "=");
            if (field != nullptr) {
                KOVACStrTrimSpace(field, nullptr);
                key = field[0] != '\0' ? field : nullptr;
            }
        }
        // Removal is checked before replacement. The key leaves remove_, so only its first line is
        // dropped; a later line with the same key is copied or replaced.
        if (key != nullptr && remove_ != nullptr &&
            KOVACSzHashGetValue(remove_, key) != nullptr) {
            if (KOVACSzHashRemoveKey(remove_, key) == nullptr) {
                KOVAC_LOG(LOG_ERR, "KOVACSzHashRemoveKey() szKey=%s", key);
                return -1;
            }
            ++count_;
            return 0;
        }
        if (key != nullptr) {
            // Likewise only the first line of a key is rewritten; later duplicates no longer find
            // it in set_ and are kept unchanged.
            if (const char *value = KOVACSzHashGetValue(set_, key); value != nullptr) {
                if (kovac::WriteKeyValueLine(out_, format_, key, value) < 0) {
                    KOVAC_ERR_SET(0x0B00);
                    return -1;
                }
                if (KOVACSzHashRemoveKey(set_, key) == nullptr) {
                    KOVAC_LOG(LOG_ERR, "KOVACSzHashRemoveKey() szKey=%s", key);
                    return -1;
                }
                // This assumes the record format ends in a line feed, as the default "%s=%s\n"
                // does.
                lineOpen_ = false;
                ++count_;
                return 0;
            }
        }
        if (std::fwrite(line, 1, length, out_) != length) {
            KOVAC_ERR_SET(0x0B00);
            return -1;
        }
        // length is at least 1 here, because the caller passes only reads above zero. For a last
        // line "a=1" with no line feed, lineOpen_ becomes true.
        lineOpen_ = line[length - 1] != '\n';
        return 0;
    }

    // Appends the keys still in set, in bucket order.
    int AppendRest() {
        // Nothing is left to append, so no key list is allocated.
        if (set_->nKey == 0) {
            return 0;
        }
        vexo::SzListOwner keys(KOVACSzListAlloc(1024));
        if (!keys) {
            return -1;
        }
        if (KOVACSzHashEnumKey(set_, keys.addr()) < 0) {
            KOVAC_LOG(LOG_ERR, "KOVACSzHashEnumKey() failed!");
            return -1;
        }
        for (int i = 0; i < keys.get()->nItem; ++i) {
            const char *key = keys.get()->rgszItem[i];
            if (key[0] == '\0') {
                continue;
            }
            // Removing the key hands back its value, which is written next.
            const char *value = KOVACSzHashRemoveKey(set_, key);
            // The old file's last line may lack its line feed: the new line must not be
            // glued to it, or that value is corrupted and this key lost.
            if ((lineOpen_ && std::fputc('\n', out_) == EOF) ||
                kovac::WriteKeyValueLine(out_, format_, key, value) < 0) {
                KOVAC_ERR_SET(0x0B00);
                return -1;
            }
            lineOpen_ = false;
            ++count_;
        }
        return 0;
    }

    // Counts lines replaced and dropped plus keys appended. A dropped line of a key that is also
    // in set_ leaves that key in set_, so it is appended as well.
    int count() const { return count_; }

private:
    FILE *out_;
    SZHASH *set_;
    SZHASH *remove_;
    const char *format_;
    kovac::LineCopy copy_;
    bool lineOpen_ = false;  // the last byte written is not a line feed
    int count_ = 0;
};

}  // namespace

extern "C" {

// Returns that count, or -1 with an error code set. Matched keys are taken out of set and remove,
// so the caller's hashes change.
int KOVACFileSetKeys(const char *path, SZHASH *set, SZHASH *remove, const char *format) {
    KOVAC_CHECK_ARG(((void *)0) != path && ((void *)0) != set, -1);
    const char *lineFormat = format != nullptr ? format : "%s=%s\n";

    // Every key and value is checked before anything is written.
    for (int i = 0; i < set->nBucket; ++i) {
        const SZHASH_BUCKET &bucket = set->rgBucket[i];
        KOVAC_CHECK_ARG(bucket.szKey == nullptr || (kovac::KeyFitsOneLine(bucket.szKey) &&
                                                    kovac::ValueFitsOneLine(bucket.szValue)),
                        -1);
    }

    // A new file gets the caller's ids and mode 0644; an existing file keeps its owner and mode.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    mode_t mode = 0644;
    std::string target;
    vexo::UniqueFile in;
    struct stat st;
    if (const int rc = kovac::OpenForReplacing(path, target, in, &st); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    // rc 0 without an open stream means there is no old file to read: the new file holds only the
    // appended keys.
    if (in) {
        uid = st.st_uid;
        gid = st.st_gid;
        mode = st.st_mode;
    }

    vexo::FileReplace out;
    if (out.Open(target.c_str()) != 0) {
        const int rc = kovac::FileCode(out.Failed());
        KOVAC_ERR_SET(rc);
        return -1;
    }
    LineMover mover(out.Stream(), set, remove, lineFormat);
    if (in) {
        vexo::LineBuffer line;
        ssize_t length;
        while ((length = line.Read(in.get())) > 0) {
            if (mover.Move(line.data(), static_cast<std::size_t>(length)) != 0) {
                KOVAC_LOG(LOG_ERR, "KOVAILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s",
                          line.data(), format != nullptr ? format : "(null)");
                return -1;
            }
        }
        // A read error ends the loop like end of file, so it is told apart here.
        if (std::ferror(in.get())) {
            KOVAC_ERR_SET(0x0B00);
            return -1;
        }
        // The old file is closed before the new one is renamed over it.
        in.reset();
    }
    if (mover.AppendRest() != 0) {
        return -1;
    }
    if (out.Commit(uid, gid, mode) != 0) {
        const int rc = kovac::FileCode(out.Failed());
        if (rc == 0x2800) {
            KOVAC_LOG(LOG_ERR, "file set keys rename fail %d [%m]", errno);
        }
        KOVAC_ERR_SET(rc);
        return -1;
    }
    return mover.count();
}

}  // extern "C"
