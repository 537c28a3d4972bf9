#!/usr/bin/env python3
"""Lists the armv7 tests that skipped under qemu-user, one a line: name, time limit in
seconds, working directory, program and its arguments, from the cross build's ctest results
(armhf-junit.xml) and its test list."""
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

build = sys.argv[1]
skipped = {c.get("name") for c in ET.parse(f"{build}/armhf-junit.xml").getroot().iter("testcase")
           if c.find("skipped") is not None}
listing = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                                    capture_output=True, text=True).stdout)
for test in listing["tests"]:
    if test["name"] not in skipped:
        continue
    command = test["command"]
    # Drop the emulator prefix (qemu-arm -L /): inside the guest the program runs natively.
    while command and not command[0].startswith(build):
        command = command[1:]
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    workdir = properties.get("WORKING_DIRECTORY", build)
    # Four times ctest's own limit for the test (its default where the test sets none): these
    # tests never ran under that limit, and an emulated machine on a busy host runs a whole
    # update several times slower than the host would.
    limit = 4 * int(float(properties.get("TIMEOUT", 1500)))
    # A parameterised test's name carries its parameter after "  # GetParam() = ".
    name = test["name"].split("  #", 1)[0]
    if any(" " in part for part in [name, workdir, *command]):
        sys.exit(f"select_tests: a blank in {test['name']}'s command line")
    print(name, limit, workdir, *command)
