"""Writers for firmware test files, built from the public format definitions.

Nothing here uses tuftwillow: Intel HEX records as the Intel format defines
them, UF2 blocks by the UF2 block layout, ELF files by the ELF header and
program header layouts.
"""
from __future__ import annotations

import struct
from typing import Iterable, Sequence

# --- Intel HEX --------------------------------------------------------------------

DATA, EOF, SEGMENT, START_SEGMENT, LINEAR, START_LINEAR = range(6)


def hex_record(kind: int, offset: int = 0, payload: bytes = b"", *, count: int | None = None,
               checksum_delta: int = 0) -> bytes:
    """One record line without a line break; `count`/`checksum_delta` spoil it on purpose."""
    body = bytes([len(payload) if count is None else count, offset >> 8, offset & 0xFF, kind])
    body += payload
    body += bytes([(-sum(body) + checksum_delta) & 0xFF])
    return b":" + body.hex().upper().encode()


def hex_text(*lines: bytes, eol: bytes = b"\n") -> bytes:
    return b"".join(line + eol for line in lines)


def hex_image(chunks: Iterable[tuple[int, bytes]], *, record: int = 16, eol: bytes = b"\n",
              segment_records: bool = False) -> bytes:
    """A HEX file placing each (address, data) chunk; records never cross 64 KiB.

    Extended linear address records set the upper 16 bits, or extended segment
    address records when `segment_records` (only for addresses below 1 MiB).
    """
    lines = []
    upper = None
    for address, data in chunks:
        at = 0
        while at < len(data):
            here = address + at
            if here >> 16 != upper:
                upper = here >> 16
                if segment_records:
                    lines.append(hex_record(SEGMENT, 0, (upper << 12).to_bytes(2, "big")))
                else:
                    lines.append(hex_record(LINEAR, 0, upper.to_bytes(2, "big")))
            take = min(record, len(data) - at, 0x10000 - (here & 0xFFFF))
            lines.append(hex_record(DATA, here & 0xFFFF, data[at:at + take]))
            at += take
    lines.append(hex_record(EOF))
    return hex_text(*lines, eol=eol)


# --- UF2 --------------------------------------------------------------------------

UF2_MAGIC_START = 0x0A324655
UF2_MAGIC_SECOND = 0x9E5D5157
UF2_MAGIC_END = 0x0AB16F30
UF2_FAMILY = 0x00002000


def uf2_block(target: int, size: int, number: int, total: int, *, flags: int = 0,
              family: int = 0, magic: tuple[int, int, int] | None = None,
              fill: int = 0xA5) -> bytes:
    first, second, last = magic or (UF2_MAGIC_START, UF2_MAGIC_SECOND, UF2_MAGIC_END)
    header = struct.pack("<8I", first, second, flags, target, size, number, total, family)
    data = bytes([fill]) * min(size, 476)
    return (header + data).ljust(508, b"\0") + struct.pack("<I", last)


def uf2_image(target: int, blocks: int, *, size: int = 256, flags: int = UF2_FAMILY,
              family: int = 0xE48BFF56) -> bytes:
    """Back-to-back blocks in order, as a typical converter writes them."""
    return b"".join(uf2_block(target + size * n, size, n, blocks, flags=flags, family=family)
                    for n in range(blocks))


def uf2_data(target: int, data: bytes, *, family: int = 0xE48BFF56, size: int = 256) -> bytes:
    """`data` placed at `target` in blocks of `size` payload bytes, family flag set."""
    pieces = [data[at:at + size] for at in range(0, len(data), size)]
    blocks = []
    for number, piece in enumerate(pieces):
        header = struct.pack("<8I", UF2_MAGIC_START, UF2_MAGIC_SECOND, UF2_FAMILY,
                             target + number * size, len(piece), number, len(pieces), family)
        blocks.append((header + piece).ljust(508, b"\0") + struct.pack("<I", UF2_MAGIC_END))
    return b"".join(blocks)


# --- ELF --------------------------------------------------------------------------

PT_LOAD = 1
PT_NOTE = 4


def elf_file(segments: Sequence[tuple[int, int, bytes, int]], *, bits: int = 32,
             big: bool = False, machine: int = 40, entry_size: int | None = None,
             phnum: int | None = None, offsets: Sequence[int] | None = None,
             filesz: Sequence[int] | None = None) -> bytes:
    """An executable ELF with one program header per (p_type, p_paddr, data, p_memsz).

    The data of the segments follows the program header table in order;
    `offsets` and `filesz` replace the true p_offset and p_filesz values.
    """
    order = ">" if big else "<"
    header_size, entry_min = (52, 32) if bits == 32 else (64, 56)
    entry_size = entry_size or entry_min
    table_end = header_size + entry_size * len(segments)
    word = "I" if bits == 32 else "Q"
    header = b"\x7fELF" + bytes([1 if bits == 32 else 2, 2 if big else 1, 1]) + bytes(9)
    header += struct.pack(order + "HHI" + word * 3 + "IHHHHHH", 2, machine, 1, 0,
                          header_size, 0, 0, header_size, entry_size,
                          len(segments) if phnum is None else phnum, 0, 0, 0)
    table = b""
    body = b""
    for index, (p_type, paddr, data, memsz) in enumerate(segments):
        offset = table_end + len(body) if offsets is None else offsets[index]
        size = len(data) if filesz is None else filesz[index]
        if bits == 32:
            entry = struct.pack(order + "8I", p_type, offset, paddr ^ 0x40000000, paddr, size,
                                memsz, 5, 4)
        else:
            entry = struct.pack(order + "II6Q", p_type, 5, offset, paddr ^ 0x40000000, paddr,
                                size, memsz, 8)
        table += entry.ljust(entry_size, b"\0")
        body += data
    return header + table + body


# --- Expected results -------------------------------------------------------------

def joined(pairs: Iterable[tuple[int, int]]) -> tuple[tuple[int, int], ...]:
    """Sorted ranges with touching neighbours joined (inputs must not overlap)."""
    out: list[tuple[int, int]] = []
    for start, end in sorted(pairs):
        if out and out[-1][1] == start:
            out[-1] = (out[-1][0], end)
        else:
            out.append((start, end))
    return tuple(out)
