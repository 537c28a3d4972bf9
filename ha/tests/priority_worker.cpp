// A stand-in for a storage web-API worker: started under a worker's command line, it waits
// for a byte on its standard input, makes one bracketed call (the host direction), writes
// the result as a line and waits for a last byte before it ends, so that its priorities can
// be read from outside before, during and after the call.
#include <unistd.h>

#include <cstdio>

#include "ha.h"

int main() {
    char c = 0;
    if (::write(1, "r", 1) != 1 || ::read(0, &c, 1) != 1) {
        return 2;
    }
    std::printf("%d\n", HAGetHostDirection());
    std::fflush(stdout);
    return ::read(0, &c, 1) == 1 ? 0 : 3;
}
