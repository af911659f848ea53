#!/usr/bin/env python3
"""Fails when a lower layer of the program includes a higher one.

The layers, lowest first: platform; smtp and data (each on platform only); dispatch (on
smtp, data, platform); app and the tools on top. The build's per-library include roots
already make such an include fail to compile; this check names the offending line at once,
also for headers that no translation unit happens to include yet.
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "smtp": {"platform", "smtp"},
    "data": {"platform", "data"},
    "dispatch": {"platform", "smtp", "data", "dispatch"},
    "app": {"platform", "smtp", "data", "dispatch", "app"},
    "tools": {"platform", "smtp", "data", "dispatch", "tools"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main(root: pathlib.Path) -> int:
    faults = []
    for layer, allowed in ALLOWED.items():
        for source in sorted((root / layer).rglob("*")):
            if source.suffix not in {".h", ".cpp", ".inc"}:
                continue
            for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or "/" not in match.group(1):
                    continue
                target = match.group(1).split("/", 1)[0]
                if target not in allowed:
                    faults.append(f"{source.relative_to(root)}:{number}: {layer} must not include {match.group(1)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
