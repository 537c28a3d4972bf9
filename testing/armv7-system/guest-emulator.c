/* The guest's qemu-arm: the cross-built tests start target programs through their
 * emulator ("qemu-arm -L / [-0 argv0] program args..."); inside the armv7 guest the program
 * runs natively, so this drops the emulator's options and executes it. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    int i = 1;
    const char *argv0 = NULL;
    while (i + 1 < argc && argv[i][0] == '-') {
        if (strcmp(argv[i], "-0") == 0) {
            argv0 = argv[i + 1];
        } else if (strcmp(argv[i], "-L") != 0) {
            break;
        }
        i += 2;
    }
    if (i >= argc) {
        fputs("qemu-arm (guest): no program\n", stderr);
        return 127;
    }
    const char *program = argv[i];
    if (argv0 != NULL) {
        argv[i] = (char *)argv0;
    }
    execv(program, argv + i);
    perror(program);
    return 127;
}
