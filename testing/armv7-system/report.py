#!/usr/bin/env python3
"""Reads the guest's console logs and prints each test's outcome, the output of failed tests,
and the closing count line; exits 1 when a test failed or never reported."""
import re
import sys

tests_file, *logs = sys.argv[1:]
expected = [line.split()[0] for line in open(tests_file) if line.strip()]
results, outputs = {}, {}
for log in logs:
    current, lines = None, []
    for raw in open(log, errors="replace"):
        line = raw.rstrip("\r\n")
        begin = re.match(r"^VEXO-BEGIN (\S+)$", line)
        end = re.match(r"^VEXO-RESULT (passed|failed|skipped) (\S+)$", line)
        if line.startswith("VEXO-DONE "):
            continue
        if begin:
            current, lines = begin.group(1), []
        elif end:
            results[end.group(2)] = end.group(1)
            outputs[end.group(2)] = lines
            current = None
        elif current is not None:
            lines.append(line)

for name in expected + [n for n in results if n not in expected]:
    outcome = results.get(name, "failed")
    print(f"armv7-system: {outcome:7} {name}")
    if outcome == "failed":
        print("\n".join(outputs.get(name, ["(no result: the guest never reported this test)"])))
    if outcome == "skipped":
        print("\n".join(l for l in outputs.get(name, []) if "Skipped" in l or "skip" in l.lower())[:2000])
counts = {k: sum(1 for n in set(expected) | set(results) if results.get(n, "failed") == k)
          for k in ("passed", "failed", "skipped")}
print(f"armv7-system: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
sys.exit(1 if counts["failed"] else 0)
