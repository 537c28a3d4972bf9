// Every updater test program links with --wrap=UPDTSetProgress, so a test that records the
// progress records (flash_machine.hpp) needs nothing of its own in the build. Where a program
// defines no recorder, this weak one passes each record straight to the writer.

extern "C" int __real_UPDTSetProgress(char letter, int value);
extern "C" __attribute__((weak)) int __wrap_UPDTSetProgress(char letter, int value) {
    return __real_UPDTSetProgress(letter, value);
}
