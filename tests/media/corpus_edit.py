#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Box edits for the corpus (make_corpus.sh) that no Debian tool writes.

stsd-last: in every sample table box (stbl), moves the sample description (stsd)
behind the other tables. stsd-middle: moves it behind the first two tables (stts and
the next one), ahead of the rest. The format recommends stsd first but does not
require it; some writers put it elsewhere. Only the order of the children changes,
so every box keeps its size and every chunk offset stays valid.

Usage: corpus_edit.py stsd-last IN OUT
       corpus_edit.py stsd-middle IN OUT
Only the standard library is used.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp4_edit import Mp4Error, boxes  # noqa: E402

CONTAINERS = {"moov", "trak", "mdia", "minf"}


def stsd_moved(data, keep_before):
    out = bytearray(data)
    moved = 0

    def walk(start, end):
        nonlocal moved
        for pos, kind, size in boxes(data, start, end):
            if kind in CONTAINERS:
                walk(pos + 8, pos + size)
            elif kind == "stbl":
                children = list(boxes(data, pos + 8, pos + size))
                others = [c for c in children if c[1] != "stsd"]
                stsd = [c for c in children if c[1] == "stsd"]
                cut = len(others) if keep_before is None else keep_before
                order = others[:cut] + stsd + others[cut:]
                if order == children:
                    continue
                body = b"".join(data[p:p + s] for p, _, s in order)
                out[pos + 8:pos + size] = body
                moved += 1

    walk(0, len(data))
    if moved == 0:
        raise Mp4Error("no stbl with stsd ahead of other tables")
    return bytes(out)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("stsd-last", "stsd-middle"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[2], "rb") as f:
            data = f.read()
        edited = stsd_moved(data, None if argv[1] == "stsd-last" else 2)
        with open(argv[3], "wb") as f:
            f.write(edited)
    except (Mp4Error, OSError) as error:
        print(f"corpus_edit.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
