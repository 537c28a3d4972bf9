// Quoting a text as one word for the shell.
#include "updater_internal.h"

namespace updt {

std::string ShellQuote(const char *szText) {
    std::string word = "'";
    for (const char *p = szText; *p != '\0'; ++p) {
        if (*p == '\'') {
            word += "'\\''";
        } else {
            word += *p;
        }
    }
    word += '\'';
    return word;
}

}  // namespace updt
