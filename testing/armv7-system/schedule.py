#!/usr/bin/env python3
"""Shares the tier's tests out among the guests that run side by side.
    schedule.py TESTS DURATIONS GUESTS OUT-PREFIX
TESTS has a test a line (its name first); DURATIONS (may be missing) a test's seconds in an
earlier run, "name seconds" a line. Writes OUT-PREFIX.1 ... OUT-PREFIX.GUESTS, each ordered
longest first, so a long test never starts last. The longest go first, each to the guest
with the least work so far; a test without an earlier time counts as the median of the known
ones, and with no times at all the lists take the tests in turn, as listed."""
import statistics
import sys

tests_file, durations_file, guests, prefix = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
lines = [line.rstrip("\n") for line in open(tests_file) if line.strip()]
known = {}
try:
    for line in open(durations_file):
        fields = line.split()
        if len(fields) == 2 and fields[1].isdigit():
            known[fields[0]] = int(fields[1])
except FileNotFoundError:
    pass
default = statistics.median(known.values()) if known else 1
cost = [known.get(line.split()[0], default) for line in lines]
# sorted() keeps the listed order among equal costs: the round of turns without times.
order = sorted(range(len(lines)), key=lambda i: -cost[i])
load = [0] * guests
shares = [[] for _ in range(guests)]
for i in order:
    g = min(range(guests), key=lambda k: (load[k], len(shares[k]), k))
    load[g] += cost[i]
    shares[g].append(lines[i])
for g, share in enumerate(shares, 1):
    with open(f"{prefix}.{g}", "w") as out:
        out.writelines(line + "\n" for line in share)
