#!/bin/sh
# progress.sh PID TOTAL CONSOLE-LOG...: follows the guests' console logs while process PID
# (the one that waits for the emulators) runs and prints a line for each test as a guest
# reports its end, so a run of many minutes shows that it moves. Ends when PID has ended
# and the logs are read through. A follower per log: the emulators write their consoles a
# byte at a time, and one follower of several logs would splice their lines.
pid=$1 total=$2
shift 2
for log in "$@"; do
  tail -n +1 -s 1 --pid="$pid" -F "$log" 2>/dev/null |
    awk '{ sub(/\r$/, "") } /^VEXO-DONE (passed|failed|skipped) / { print; fflush() }' &
done |
  awk -v total="$total" '{
      printf "armv7-system: [%d/%d] %-7s %s%s\n", ++n, total, $2, $3, ($4 == "" ? "" : " (" $4 " s)")
      fflush()
    }'
