/*
 * Turns text into values and values back into text for the flashsim daemon. Words splits a line
 * into views. ParseNumber, ParseErrno and ParseSignal read values from those words, and ErrnoName,
 * SignalName, Hex, HexBytes and Quote render values as single-line text. The errno and signal
 * lookups share the two tables in the anonymous namespace, so adding a pair there makes the name
 * both parseable and printable. The views that Words returns point into the caller's line and are
 * valid only while that text lives.
 */
#include "text.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

namespace vexo::flashsim {

namespace {

// The signals a "kill" rule may send, by the names the control line uses.
constexpr std::pair<const char *, int> kSignals[] = {
    {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}};

struct ErrnoEntry {
    const char *name;
    int err;
};
// Both lookups scan this table in order and take the first match, in either direction.
constexpr ErrnoEntry kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},         {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},   {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL},   {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},   {"ENOTTY", ENOTTY}, {"ENOSYS", ENOSYS},   {"ETIMEDOUT", ETIMEDOUT},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EBADMSG", EBADMSG}, {"EUCLEAN", EUCLEAN},
};

}  // namespace

// Treats any run of spaces and tabs as one separator, and blanks at either end yield no empty
// word: "  a\tb " gives {"a", "b"}. An empty or all-blank line gives an empty vector.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') {
            ++j;
        }
        if (j > i) {
            words.push_back(line.substr(i, j - i));
        }
        i = j;
    }
    return words;
}

// Accepts no sign, no octal and no surrounding blanks. "0x" alone has size 2, so it is not taken
// as a prefix, and it then fails at 'x' as a decimal digit.
bool ParseNumber(std::string_view text, uint64_t *value) {
    if (text.empty()) {
        return false;
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        auto b = static_cast<uint64_t>(base), digit = static_cast<uint64_t>(d);
        // Rejects a digit before multiplying if the result would pass UINT64_MAX, because
        // v*b+digit fits exactly when v <= (UINT64_MAX-digit)/b. For "18446744073709551615" the
        // last step has v=1844674407370955161, digit 5 and a bound of 1844674407370955161, so it
        // is accepted; one more digit fails.
        if (d >= base || v > (UINT64_MAX - digit) / b) {
            return false;
        }
        v = v * b + digit;
    }
    *value = v;
    return true;
}

// Values not in the table, including 0 and negatives, come out as "errno" plus the decimal number,
// e.g. an unlisted 200 gives "errno200".
std::string ErrnoName(int err) {
    for (const auto &e : kErrnos) {
        if (e.err == err) {
            return e.name;
        }
    }
    return "errno" + std::to_string(err);
}

// Matches names exactly and case-sensitively. Otherwise it accepts a decimal or 0x number from 1
// to 4095, so only the bare number form "200" is read back, not "errno200".
bool ParseErrno(std::string_view text, int *err) {
    for (const auto &e : kErrnos) {
        if (text == e.name) {
            *err = e.err;
            return true;
        }
    }
    uint64_t v;
    if (ParseNumber(text, &v) && v > 0 && v < 4096) {
        *err = static_cast<int>(v);
        return true;
    }
    return false;
}

// Names are matched without the "SIG" prefix. Returning 0 can mean "no such name" because no
// signal has number 0.
int ParseSignal(std::string_view text) {
    for (const auto &[name, sig] : kSignals) {
        if (text == name) {
            return sig;
        }
    }
    return 0;
}

// Puts "SIG" before table names; any other value prints as its bare decimal number.
std::string SignalName(int sig) {
    for (const auto &[name, s] : kSignals) {
        if (s == sig) {
            return std::string("SIG") + name;
        }
    }
    return std::to_string(sig);
}

std::string Hex(uint64_t v) {
    // "0x", at most 16 hex digits and the NUL need 19 bytes, so 24 always suffices.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Produces two characters per byte, so the result has length 2n: {0x0a, 0xff} gives "0aff".
std::string HexBytes(const uint8_t *p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char hx[4];
        std::snprintf(hx, sizeof hx, "%02x", static_cast<unsigned>(p[i]));
        out += hx;
    }
    return out;
}

// Reads at most max bytes and stops at the first NUL, so s need not be terminated within max.
// Quote and backslash get a backslash before them; bytes below 0x20 or from 0x7F up become \xNN,
// so a newline becomes \x0a.
std::string Quote(const char *s, size_t max) {
    std::string out = "\"";
    for (size_t i = 0; i < max && s[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace vexo::flashsim
