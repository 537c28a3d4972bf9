// Pieces of child start-up shared by the process functions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "kovac_internal.h"

namespace kovac {

// Builds a calloc'd vector of the path followed by each argument up to the terminating null; the
// strings are not copied. Example: two arguments give n=2, four slots, the last left null by
// calloc.
char **ArgvFromList(const char *szPath, const char *szArg, va_list ap) {
    va_list count;
    // The counting pass walks a copy, so ap is still unread for the filling pass.
    va_copy(count, ap);
    size_t n = 0;
    for (const char *arg = szArg; arg != nullptr; arg = va_arg(count, const char *)) {
        ++n;
    }
    va_end(count);
    auto **argv = static_cast<char **>(std::calloc(n + 2, sizeof(char *)));
    if (argv == nullptr) {
        return nullptr;
    }
    argv[0] = const_cast<char *>(szPath);
    size_t i = 1;
    for (const char *arg = szArg; arg != nullptr; arg = va_arg(ap, const char *)) {
        argv[i++] = const_cast<char *>(arg);
    }
    return argv;
}

void StdioToDevNull() {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // A descriptor that landed on 0..2 is one of the streams and stays open.
        if (null > 2) {
            ::close(null);
        }
    }
}

}  // namespace kovac
