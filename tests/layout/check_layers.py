#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Fails when a folder of the add-on includes a project header it must not, or
when folders include each other in a cycle.

pipeline/ holds the media steps both engines share (and the reply words a run
ends with, and the grammar of a command's components) and depends on no engine;
each engine (its command handler included) depends on pipeline/ only, never on
the other engine or on protocol/; protocol/ routes commands to the engines;
addon/ reaches the engines only through protocol/. Besides these rules, the
graph of includes between folders (every folder of the tree, tests and tools
included) must have no cycle: a folder that includes from another is below it.
Usage: check_layers.py SOURCE_ROOT
"""
import pathlib
import re
import sys

# folder -> project folders its files may include from
ALLOWED = {
    "pipeline": {"pipeline"},
    "legacy": {"legacy", "pipeline"},
    "session_engine": {"session_engine", "pipeline"},
    "protocol": {"protocol", "legacy", "session_engine", "pipeline"},
    "addon": {"addon", "protocol"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = ("*.c", "*.cc", "*.cpp", "*.h", "*.hpp")
SKIP = {".git", "build", "depends", "out"}


def folder_of(root, path):
    """The folder of a file, as include paths name it (relative to the root)."""
    return path.parent.relative_to(root).as_posix()


def include_graph(root):
    """folder -> {folder it includes from: first file that does}."""
    graph = {}
    for pattern in SOURCES:
        for path in root.rglob(pattern):
            parts = path.relative_to(root).parts
            if parts[0] in SKIP or parts[0].startswith("build"):
                continue
            here = folder_of(root, path)
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                target = (root / included)
                if "/" not in included or not target.is_file():
                    continue
                there = folder_of(root, target)
                if there != here:
                    graph.setdefault(here, {}).setdefault(there, path.relative_to(root).as_posix())
    return graph


def find_cycle(graph):
    """One cycle of folders as a list [a, b, ..., a], or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, {})):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    graph = include_graph(root)
    faults = []
    for folder, allowed in ALLOWED.items():
        for there, path in sorted(graph.get(folder, {}).items()):
            if there.split("/")[0] not in allowed:
                faults.append(f"{path} includes from {there}/")
    cycle = find_cycle(graph)
    if cycle:
        steps = [f"{a}/ -> {b}/ ({graph[a][b]})" for a, b in zip(cycle, cycle[1:])]
        faults.append("folders include each other in a cycle: " + "; ".join(steps))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("layers: every include stays within its allowed folders; no cycle between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
