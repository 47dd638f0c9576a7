#!/usr/bin/env python3
"""Checks the document of `morlend-agent facts --json` (the file given):
one line, every section there, a Debian distribution and a complete
upgrade simulation. Exits non-zero with the first finding otherwise."""
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, f"{len(lines)} lines on standard output"
doc = json.loads(lines[0])
for key in ("hostname", "distribution", "kernel", "architecture", "reboot", "subscription", "packages"):
    assert key in doc, f"no {key!r} section"
assert doc["distribution"]["id"] == "debian", doc["distribution"]
assert doc["packages"].get("incomplete") is not True, "the upgrade simulation failed"
