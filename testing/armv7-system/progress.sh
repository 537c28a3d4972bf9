#!/bin/sh
# progress.sh CONSOLE-LOG PID TESTS: follows a guest's console log while process PID (the
# emulator) runs and prints a line for each test as the guest reports its end, so a run of
# many minutes shows that it moves. Ends when PID has ended and the log is read through.
log=$1 pid=$2 total=$3
tail -n +1 -s 1 --pid="$pid" -F "$log" 2>/dev/null |
  awk -v total="$total" '
    { sub(/\r$/, "") }
    /^VEXO-DONE (passed|failed|skipped) / {
      printf "armv7-system: [%d/%d] %-7s %s\n", ++n, total, $2, $3
      fflush()
    }'
