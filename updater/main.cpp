// The upgrade tool `updater`: whatever the chosen mode returns is the exit status.
extern "C" int UPDTMain(int argc, char **argv);

int main(int argc, char **argv) { return UPDTMain(argc, argv); }
