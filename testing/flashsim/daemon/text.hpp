// The words of the layout file, the control language and the journal: numbers, errno and
// signal names, hexadecimal and quoted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::flashsim {

// A line split at blanks and tabs.
std::vector<std::string_view> Words(std::string_view line);

// Decimal, or hexadecimal after "0x"; false on anything else or an overflow.
bool ParseNumber(std::string_view text, uint64_t *value);

// "EIO" ... or "errnoN" for one without a name; ParseErrno also takes the number.
std::string ErrnoName(int err);
bool ParseErrno(std::string_view text, int *err);

// The signals a "kill" rule may send, by the names the control line uses ("KILL" ...); 0 for
// any other. SignalName gives the journal's "SIGKILL".
int ParseSignal(std::string_view text);
std::string SignalName(int sig);

std::string Hex(uint64_t v);
// Bytes as lower-case hexadecimal pairs.
std::string HexBytes(const uint8_t *p, size_t n);
// Text as a quoted, escaped string: the journal stays one line per entry.
std::string Quote(const char *s, size_t max);

}  // namespace vexo::flashsim
