#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Small edits of a Matroska file: its Attachments element in place, or its Cues.

Used by make_test_media.sh to build deliberately malformed test files. Every
Attachments edit keeps the length of the file and the offset of every other element, so the
SeekHead, the Cues and all cluster positions stay valid.

Commands:
  info FILE              list the top-level elements of the Segment (offsets in bytes)
  unknown-check FILE     exit 0 when the file holds an Attachments element of unknown size
                         followed by one Void and then a Cluster
  size0 IN OUT           Attachments header gets size 0; its old content becomes an EBML Void
  unknown-size IN OUT    Attachments header gets the reserved 8-byte "unknown size";
                         its old content becomes an EBML Void
  descending-cues IN OUT COUNT
                         the Cues element, which must be the last element of the Segment,
                         is replaced by one of COUNT cue points in descending time order
                         (COUNT-1 down to 0 ticks), each pointing at the first Cluster for
                         track 1; the Segment's size field is rewritten (same width). This
                         edit alone changes the length of the file.
Only the standard library is used.
"""

import sys

ID_EBML = 0x1A45DFA3
ID_SEGMENT = 0x18538067
ID_CLUSTER = 0x1F43B675
ID_ATTACHMENTS = 0x1941A469
ID_VOID = 0xEC

NAMES = {
    0x114D9B74: "SeekHead",
    0x1549A966: "Info",
    0x1654AE6B: "Tracks",
    ID_ATTACHMENTS: "Attachments",
    0x1043A770: "Chapters",
    ID_CLUSTER: "Cluster",
    0x1C53BB6B: "Cues",
    0x1254C367: "Tags",
    ID_VOID: "Void",
}

# The reserved value marking an element of unknown size, written with 8 bytes.
UNKNOWN_SIZE_8 = bytes([0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF])


class EbmlError(Exception):
    pass


def read_id(data, pos):
    """Returns (element id including its marker bits, length of the id)."""
    if pos >= len(data):
        raise EbmlError(f"element id past end of file at {pos}")
    first = data[pos]
    length = 1
    while length <= 4 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 4:
        raise EbmlError(f"invalid element id at {pos}")
    return int.from_bytes(data[pos:pos + length], "big"), length


def read_size(data, pos):
    """Returns (size or None for "unknown size", length of the size field)."""
    if pos >= len(data):
        raise EbmlError(f"element size past end of file at {pos}")
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        raise EbmlError(f"invalid element size at {pos}")
    value = int.from_bytes(data[pos:pos + length], "big")
    value &= (1 << (7 * length)) - 1  # drop the length marker bit
    if value == (1 << (7 * length)) - 1:
        return None, length
    return value, length


def encode_size8(value):
    """An EBML size field of exactly 8 bytes."""
    if value >= (1 << 56) - 1:
        raise EbmlError("size too large for an 8-byte field")
    return bytes([0x01]) + value.to_bytes(7, "big")


def void_element(total_length):
    """An EBML Void element of exactly total_length bytes (at least 9)."""
    if total_length < 9:
        raise EbmlError("no room for a Void element")
    return bytes([ID_VOID]) + encode_size8(total_length - 9) + bytes(total_length - 9)


def top_level_elements(data):
    """Yields (offset, id, header length, payload size) for each child of the Segment."""
    ebml_id, id_len = read_id(data, 0)
    if ebml_id != ID_EBML:
        raise EbmlError("not an EBML file")
    size, size_len = read_size(data, id_len)
    pos = id_len + size_len + size
    seg_id, id_len = read_id(data, pos)
    if seg_id != ID_SEGMENT:
        raise EbmlError(f"no Segment at {pos}")
    seg_size, size_len = read_size(data, pos + id_len)
    pos += id_len + size_len
    end = len(data) if seg_size is None else pos + seg_size
    while pos < end:
        elem_id, id_len = read_id(data, pos)
        size, size_len = read_size(data, pos + id_len)
        if size is None:
            raise EbmlError(f"unknown-size element {elem_id:X} at {pos}")
        yield pos, elem_id, id_len + size_len, size
        pos += id_len + size_len + size
    if pos != end:
        raise EbmlError("top-level elements overrun the Segment")


def find_attachments(data):
    """Offset and total length of the Attachments element that precedes the first Cluster."""
    for offset, elem_id, header_len, size in top_level_elements(data):
        if elem_id == ID_CLUSTER:
            break
        if elem_id == ID_ATTACHMENTS:
            return offset, header_len + size
    raise EbmlError("no Attachments element before the first Cluster")


def rewrite_attachments(data, new_size_field):
    """Replaces the Attachments header's size field; the freed bytes become one Void."""
    offset, total = find_attachments(data)
    header = ID_ATTACHMENTS.to_bytes(4, "big") + new_size_field
    replacement = header + void_element(total - len(header))
    assert len(replacement) == total
    return data[:offset] + replacement + data[offset + total:], offset, total


ID_CUES = 0x1C53BB6B


def element(elem_id, payload):
    """An EBML element with the shortest size field (one byte up to 126 bytes, else eight)."""
    size = bytes([0x80 | len(payload)]) if len(payload) < 127 else encode_size8(len(payload))
    return elem_id.to_bytes((elem_id.bit_length() + 7) // 8, "big") + size + payload


def uint_element(elem_id, value):
    return element(elem_id, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def descending_cues(data, count):
    elements = list(top_level_elements(data))
    last = elements[-1]
    if last[1] != ID_CUES:
        raise EbmlError("the last element of the Segment is not Cues")
    cluster = next((e for e in elements if e[1] == ID_CLUSTER), None)
    if cluster is None:
        raise EbmlError("no Cluster")
    # Segment payload start: the offset the Cues positions are relative to.
    ebml_id, id_len = read_id(data, 0)
    size, size_len = read_size(data, id_len)
    seg_pos = id_len + size_len + size
    _, seg_id_len = read_id(data, seg_pos)
    seg_size, seg_size_len = read_size(data, seg_pos + seg_id_len)
    if seg_size is None:
        raise EbmlError("Segment of unknown size")
    payload_start = seg_pos + seg_id_len + seg_size_len
    track_positions = element(0xB7, uint_element(0xF7, 1) + uint_element(0xF1, cluster[0] - payload_start))
    points = b"".join(element(0xBB, uint_element(0xB3, t) + track_positions)
                      for t in range(count - 1, -1, -1))
    cues = element(ID_CUES, points)
    body = data[payload_start:last[0]] + cues
    size_field = data[seg_pos + seg_id_len:payload_start]
    width = len(size_field)
    if len(body) >= (1 << (7 * width)) - 1:
        raise EbmlError("new Segment size does not fit its size field")
    marker = 1 << (7 * width)  # the length marker bit of a width-byte size
    new_field = (marker | len(body)).to_bytes(width, "big")
    return data[:seg_pos + seg_id_len] + new_field + body


def command_descending_cues(src, dst, count):
    with open(src, "rb") as f:
        data = f.read()
    edited = descending_cues(data, count)
    with open(dst, "wb") as f:
        f.write(edited)


def command_info(path):
    with open(path, "rb") as f:
        data = f.read()
    for offset, elem_id, header_len, size in top_level_elements(data):
        name = NAMES.get(elem_id, f"0x{elem_id:X}")
        print(f"{name} offset={offset} header={header_len} size={size} end={offset + header_len + size}")


def command_unknown_check(path):
    """Confirms the layout written by the unknown-size edit."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        for offset, elem_id, header_len, size in top_level_elements(data):
            if elem_id == ID_CLUSTER:
                break
    except EbmlError:
        # The walk stops at the unknown-size element; find it by its header bytes.
        header = ID_ATTACHMENTS.to_bytes(4, "big") + UNKNOWN_SIZE_8
        offset = data.find(header)
        if offset < 0:
            return 1
        pos = offset + len(header)
        void_id, id_len = read_id(data, pos)
        void_size, size_len = read_size(data, pos + id_len)
        if void_id != ID_VOID or void_size is None:
            return 1
        next_id, _ = read_id(data, pos + id_len + size_len + void_size)
        print(f"Attachments offset={offset} unknown size, Void up to "
              f"{pos + id_len + size_len + void_size}, then 0x{next_id:X}")
        return 0 if next_id == ID_CLUSTER else 1
    return 1


def command_edit(mode, src, dst):
    with open(src, "rb") as f:
        data = f.read()
    if mode == "size0":
        size_field = bytes([0x80])  # one-byte size field holding 0
    else:
        size_field = UNKNOWN_SIZE_8
    edited, offset, total = rewrite_attachments(data, size_field)
    assert len(edited) == len(data)
    with open(dst, "wb") as f:
        f.write(edited)
    print(f"{dst}: Attachments at {offset} ({total} bytes) rewritten as {mode}")


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "info":
            command_info(argv[2])
        elif len(argv) == 3 and argv[1] == "unknown-check":
            return command_unknown_check(argv[2])
        elif len(argv) == 5 and argv[1] == "descending-cues":
            command_descending_cues(argv[2], argv[3], int(argv[4]))
        elif len(argv) == 4 and argv[1] in ("size0", "unknown-size"):
            command_edit(argv[1], argv[2], argv[3])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (EbmlError, OSError, ValueError) as error:
        print(f"mkv_edit.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
