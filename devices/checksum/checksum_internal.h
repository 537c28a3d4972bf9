// Helpers shared by the checksum-file sources: token scanning and 32-bit field numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vexo::checksum {

// Codes these functions return directly.
inline constexpr int kErrBadArg = 0x0D00;
inline constexpr int kErrOpen = 0x0900;
inline constexpr int kErrRead = 0x0A00;
inline constexpr int kErrCopy = 0x0B00;
inline constexpr int kErrSeek = 0x2600;
inline constexpr int kErrStat = 0x2700;
inline constexpr int kErrNoDir = 0x3100;
inline constexpr int kErrOffset = 0x3200;
inline constexpr int kErrMismatch = 0x3800;
inline constexpr int kErrCksum = 0x8100;

// Lines are read with at most this many characters.
inline constexpr int kLineBytes = 512;
inline constexpr size_t kNumberMax = 15;
inline constexpr size_t kNameMax = 255;
// Joined paths ("%s/%s") hold at most this many characters.
inline constexpr size_t kPathMax = 255;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsTokenChar(char c) { return c != '\0' && c != ' ' && c != '\t' && c != '\n'; }

// Walks a line field by field. A token longer than its field's limit is cut there and its
// remaining characters start the next field; a token that ended by itself must be followed
// by blanks or tabs before the next one.
class FieldScanner {
public:
    explicit FieldScanner(const char *line) : p_(line) {}

    // The first field: blanks and tabs may come before it. False when there is no token.
    bool First(std::string_view *field, size_t max) {
        while (IsBlank(*p_)) {
            ++p_;
        }
        return Take(field, max);
    }

    // A further field. False when no separator or no token follows the previous field.
    bool Next(std::string_view *field, size_t max) {
        if (!cut_) {
            if (!IsBlank(*p_)) {
                return false;
            }
            while (IsBlank(*p_)) {
                ++p_;
            }
        }
        return Take(field, max);
    }

    // A whole token after blanks and tabs, however long.
    bool Word(std::string_view *field) {
        while (IsBlank(*p_)) {
            ++p_;
        }
        return Take(field, SIZE_MAX);
    }

private:
    bool Take(std::string_view *field, size_t max) {
        const char *start = p_;
        while (static_cast<size_t>(p_ - start) < max && IsTokenChar(*p_)) {
            ++p_;
        }
        cut_ = IsTokenChar(*p_);
        *field = std::string_view(start, static_cast<size_t>(p_ - start));
        return !field->empty();
    }

    const char *p_;
    bool cut_ = false;
};

// A field read as strtol reads it (leading digits; none read as 0), kept as the 32-bit
// value it stands for: sizes and sums wrap at 32 bits. At most 15 characters always fit.
inline uint32_t FieldNumber(std::string_view field) {
    char text[kNumberMax + 1];
    const size_t n = field.copy(text, kNumberMax);
    text[n] = '\0';
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long long>(value));
}

// Compares the first line of the cksum reference text in the file open at fd (read from
// its start) with a line's first two fields: 0, kErrOpen when it cannot be read, or
// kErrMismatch.
int CompareReference(int fd, const char *szChecksum, const char *szSize);

}  // namespace vexo::checksum
