#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Fails when a folder of the add-on includes a project header it must not.

pipeline/ holds the media steps both engines share and depends on no engine;
each engine depends on pipeline/ and on protocol/'s words and limits, never on
the other engine; addon/ reaches the engines only through protocol/.
Usage: check_layers.py SOURCE_ROOT
"""
import pathlib
import re
import sys

# folder -> project folders its files may include from
ALLOWED = {
    "pipeline": {"pipeline"},
    "legacy": {"legacy", "pipeline", "protocol"},
    "session_engine": {"session_engine", "pipeline", "protocol"},
    "protocol": {"protocol", "legacy", "session_engine", "pipeline"},
    "addon": {"addon", "protocol"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    faults = []
    for folder, allowed in ALLOWED.items():
        for path in sorted((root / folder).glob("*.[ch]*")):
            for included in INCLUDE.findall(path.read_text()):
                if included not in allowed:
                    faults.append(f"{path.relative_to(root)} includes from {included}/")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) across a layer the add-on keeps apart")
        return 1
    print("layers: every include stays within its allowed folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
