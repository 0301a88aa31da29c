"""An image's bytes by address, and the byte-for-byte comparison with what a board holds.

Analysis (formats) checks a file and gives its ranges; this module gives the data in those
ranges, for the images whose read-back is compared range by range (Intel HEX, UF2, ELF), and
reads the Intel HEX files that a programming tool writes when it reads a board back.
"""
from __future__ import annotations

import struct
from collections.abc import Callable, Iterable

from tuftwillow import formats
from tuftwillow.errors import FormatError, NotVerified

Segment = tuple[int, bytes]  # start address, data
Reader = Callable[[int, int], bytes]  # start, length: what the board holds there

READ_BACK_DIFFERS = "Read-back differs from original firmware at 0x{address:x}"
NOT_READ = "Read-back incomplete at 0x{address:x}; write not confirmed"


def segments(kind: str, data: bytes) -> list[Segment]:
    """The image's data as (start, bytes), merged where pieces follow each other."""
    if kind == "HEX":
        pieces = intel_hex(data)
    elif kind == "UF2":
        pieces = _uf2(data)
    elif kind == "ELF":
        pieces = _elf(data)
    else:
        raise FormatError("Unsupported image format; no write allowed")
    return _merged(pieces)


def intel_hex(data: bytes) -> list[Segment]:
    """Data records of an Intel HEX file at their full addresses (types 02 and 04 apply)."""
    base = 0
    found: list[Segment] = []
    for number, line in enumerate(data.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        try:
            record = bytes.fromhex(line[1:].decode("ascii"))
        except (UnicodeDecodeError, ValueError):
            record = b""
        if line[:1] != b":" or len(record) < 5 or len(record) != record[0] + 5 \
                or sum(record) & 0xFF:
            raise FormatError("Invalid Intel HEX record", position=number, unit="line")
        kind, payload = record[3], record[4:-1]
        if kind == 0:
            found.append((base + ((record[1] << 8) | record[2]), payload))
        elif kind == 1:
            break
        elif kind == 2:
            base = int.from_bytes(payload, "big") << 4
        elif kind == 4:
            base = int.from_bytes(payload, "big") << 16
    return found


def _uf2(data: bytes) -> list[Segment]:
    found = []
    for at in range(0, len(data) - 511, 512):
        target, size = struct.unpack_from("<II", data, at + 12)
        found.append((target, data[at + 32:at + 32 + size]))
    return found


def _elf(data: bytes) -> list[Segment]:
    # The header was checked by analysis; only the load segments' file data is taken.
    _, phoff_at, word, counts_at, _, entry = formats._ELF_LAYOUTS[data[4]]
    order = "<" if data[5] == 1 else ">"
    (phoff,) = struct.unpack_from(order + word, data, phoff_at)
    size, count = struct.unpack_from(order + "HH", data, counts_at)
    layout = struct.Struct(order + entry)
    found = []
    for index in range(count):
        fields = layout.unpack_from(data, phoff + index * size)
        if data[4] == 1:
            kind, offset, _, address, length = fields[:5]
        else:
            kind, _, offset, _, address, length = fields[:6]
        if kind == 1 and length:
            found.append((address, data[offset:offset + length]))
    return found


def _merged(pieces: Iterable[Segment]) -> list[Segment]:
    merged: list[tuple[int, bytearray]] = []
    for start, data in sorted(pieces, key=lambda piece: piece[0]):
        if merged and merged[-1][0] + len(merged[-1][1]) == start:
            merged[-1][1].extend(data)
        else:
            merged.append((start, bytearray(data)))
    return [(start, bytes(data)) for start, data in merged]


def within(found: list[Segment], start: int, end: int) -> list[Segment]:
    """The parts of the segments that lie in [start, end)."""
    kept = []
    for at, data in found:
        low, high = max(at, start), min(at + len(data), end)
        if low < high:
            kept.append((low, data[low - at:high - at]))
    return kept


def compare(expected: list[Segment], read: Reader) -> None:
    """Fail unless the board holds every byte of every segment."""
    for start, data in expected:
        held = read(start, len(data))
        if len(held) < len(data):
            raise NotVerified(NOT_READ.format(address=start + len(held)))
        if held[:len(data)] != data:
            offset = next(i for i, (a, b) in enumerate(zip(held, data)) if a != b)
            raise NotVerified(READ_BACK_DIFFERS.format(address=start + offset))


def sparse_reader(found: list[Segment], blank: int = 0xFF) -> Reader:
    """Reads from segments; bytes outside them read as `blank`, as a tool leaves them out."""

    def read(start: int, length: int) -> bytes:
        out = bytearray([blank]) * length
        for at, data in within(found, start, start + length):
            out[at - start:at - start + len(data)] = data
        return bytes(out)

    return read
