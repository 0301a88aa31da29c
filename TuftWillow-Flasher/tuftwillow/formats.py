"""Firmware image analysis (ELF, UF2, Intel HEX, raw BIN) and project detection.

Analysis is passive and strict: nothing in a file is run, converted or written,
anything that is not clearly one of the four formats is refused, and
overlapping data is refused rather than resolved.
"""
from __future__ import annotations

import array
import binascii
import bisect
import hashlib
import io
import itertools
import operator
import os
import re
import stat
import struct
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

from tuftwillow.errors import FormatError

__all__ = ["FormatError", "Image", "Project", "inspect_file", "project", "elf", "uf2",
           "intel_hex", "merge_ranges"]

MAX_BYTES = 128 * 1024 * 1024
ADDRESS_LIMIT = 1 << 64

Range = tuple[int, int]


@dataclass(frozen=True)
class Image:
    kind: str
    size: int
    sha256: str
    ranges: Sequence[Range] = ()
    detail: str = ""
    # The numbers `detail` writes out, for whoever names them: an ELF's e_machine, a UF2's
    # family id (None when no block carries one). A HEX that starts with an Arm vector table
    # has machine ARM_MACHINE, since its addresses alone may suit an AVR as well.
    machine: int | None = None
    family: int | None = None


@dataclass(frozen=True)
class Project:
    kind: str
    root: Path
    targets: tuple[str, ...] = ()
    defaults: tuple[str, ...] = ()  # PlatformIO's default_envs, as the file lists them


# --- Files -----------------------------------------------------------------------------

_HEX_EXTENSIONS = (".hex", ".eep")
_FIRMWARE_EXTENSIONS = (".elf", ".axf", ".uf2", ".hex", ".eep")
_ELF_MAGIC = b"\x7fELF"
_UF2_MAGIC = b"UF2\n"
# A HEX file may start with blank lines; its first other byte is the colon.
_HEX_START = re.compile(rb"[ \t\n\v\f\r]*:")


def _extension(name: str) -> str:
    """The last dot-separated suffix with its dot, in lower case ("" without a dot)."""
    head, dot, tail = name.rpartition(".")
    return (dot + tail).lower() if dot else ""


def read_regular(path: str | os.PathLike[str]) -> bytes:
    """The bytes of a regular file of at most MAX_BYTES; every failure is a FormatError.

    The name is checked before it is opened (opening a serial device resets some boards), and
    what was opened is checked again: a FIFO or a device put in the file's place meanwhile is
    refused without blocking on it or reading it."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):  # ValueError: a NUL in the name
        raise FormatError("Select an existing file") from None
    _regular(info)
    try:
        # Without O_NONBLOCK, opening a FIFO waits for a writer; a regular file reads the same.
        with open(path, "rb", buffering=0, opener=_without_waiting) as file:
            _regular(os.fstat(file.fileno()))
            parts, size = [], 0
            while size <= MAX_BYTES and (part := file.read(MAX_BYTES + 1 - size)):
                parts.append(part)
                size += len(part)
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        raise FormatError("Select an existing file") from None
    except OSError as exc:
        raise FormatError(f"Cannot read firmware file: {exc.strerror or exc}") from None
    if size > MAX_BYTES:  # grew after the size check
        raise FormatError("Image exceeds 128 MiB analysis limit")
    return parts[0] if len(parts) == 1 else b"".join(parts)


def _regular(info: os.stat_result) -> None:
    if not stat.S_ISREG(info.st_mode):
        raise FormatError("Select an existing file")
    # Refuse before reading: the cap bounds both memory and time.
    if info.st_size > MAX_BYTES:
        raise FormatError("Image exceeds 128 MiB analysis limit")


def _without_waiting(path: str, flags: int) -> int:
    return os.open(path, flags | getattr(os, "O_NONBLOCK", 0))


def inspect_file(path: str | os.PathLike[str]) -> Image:
    """Identify and check a firmware file; every failure is a FormatError."""
    data = read_regular(path)
    digest = _sha256_alongside(data)
    extension = _extension(os.path.basename(os.fspath(path)))
    if not data:
        raise FormatError("Empty firmware file")

    if data.startswith(_ELF_MAGIC):
        size, ranges, machine = _elf(data)
        return Image("ELF", size, digest(), ranges, _elf_detail(machine), machine=machine)
    if data.startswith(_UF2_MAGIC):
        size, ranges, family = _uf2(data)
        return Image("UF2", size, digest(), ranges, _uf2_detail(family), family=family)
    if _HEX_START.match(data) and (extension in _HEX_EXTENSIONS or data[:1] == b":"):
        size, ranges = intel_hex(data)
        return Image("HEX", size, digest(), ranges, machine=_hex_machine(data, ranges))
    if extension == ".bin":
        return Image("BIN", len(data), digest(), (),
                     "Raw binary: address and target cannot be inferred")
    if extension in _FIRMWARE_EXTENSIONS:
        raise FormatError("Content does not match expected firmware format")
    raise FormatError("Unsupported image format; no write allowed")


# Enough of a file to tell how long its lines are.
_SAMPLE = 1 << 16


def estimated_records(path: str | os.PathLike[str]) -> int:
    """About how many records or blocks analysing the file takes one by one (Intel HEX
    lines, UF2 blocks), from its size and its first 64 KiB; 0 for a file of another kind,
    whose cost follows its size, or one that cannot be read."""
    try:
        _regular(os.stat(path))  # nothing else is opened: opening a serial device resets boards
        with open(path, "rb", opener=_without_waiting) as file:
            _regular(os.fstat(file.fileno()))  # and a FIFO put in its place would block
            sample = file.read(_SAMPLE)
            size = os.fstat(file.fileno()).st_size
    except (OSError, ValueError):  # a FormatError is a ValueError too
        return 0
    if sample.startswith(_UF2_MAGIC):
        return size // _UF2_BLOCK
    if _HEX_START.match(sample):
        lines = max(sample.count(b"\n"), sample.count(b"\r"), 1)
        return size * lines // len(sample)
    return 0


def _sha256_alongside(data: bytes) -> Callable[[], str]:
    """Hash on a second thread while the format is checked; the result waits for both.

    hashlib releases the interpreter lock on large inputs, so the digest costs
    next to nothing on top of the checks.
    """
    found: list[str] = []
    worker = threading.Thread(target=lambda: found.append(hashlib.sha256(data).hexdigest()),
                              name="sha256", daemon=True)
    worker.start()

    def digest() -> str:
        worker.join()
        return found[0]

    return digest


# --- Ranges ----------------------------------------------------------------------------

class Ranges(Sequence[Range]):
    """Sorted, disjoint (start, end) pairs, held as runs of equal ranges at equal steps.

    A run is `count` ranges of one length whose starts lie `step` apart, kept as four
    unsigned 64-bit words: start, length - 1, step, count. A file of millions of
    scattered records in a regular pattern costs a few words instead of a pair per
    record. Ranges of one 64 KiB segment in no pattern are a table instead: the run's
    step is 0 with a count above 1 (which no run has), its second word the index of a
    (starts, lengths - 1) pair of arrays of 16-bit or 8-bit numbers, the starts as
    offsets in the segment, the first of them at the run's start. The pairs are made
    when they are read.
    """

    __slots__ = ("_runs", "_tables", "_totals")

    def __init__(self, runs: array.array | None = None,
                 tables: Sequence[tuple[array.array, array.array]] = ()) -> None:
        self._runs = runs if runs is not None else array.array("Q")
        self._tables = tuple(tables)
        self._totals = array.array("Q", itertools.accumulate(self._runs[3::4]))

    def __len__(self) -> int:
        return self._totals[-1] if self._totals else 0

    def __getitem__(self, index):  # type: ignore[override]
        if isinstance(index, slice):
            return tuple(self[at] for at in range(*index.indices(len(self))))
        size = len(self)
        at = index + size if index < 0 else index
        if not 0 <= at < size:
            raise IndexError("range index out of range")
        run = bisect.bisect_right(self._totals, at)
        before = self._totals[run - 1] if run else 0
        start, less, step, count = self._runs[4 * run:4 * run + 4]
        if not step and count > 1:
            starts, lesses = self._tables[less]
            start += starts[at - before] - starts[0]
            return start, start + lesses[at - before] + 1
        start += (at - before) * step
        return start, start + less + 1

    def __iter__(self) -> Iterator[Range]:
        runs = self._runs
        for at in range(0, len(runs), 4):
            start, less, step, count = runs[at:at + 4]
            if not step and count > 1:
                starts, lesses = self._tables[less]
                base = start - starts[0]
                for first, less in zip(starts, lesses):
                    yield base + first, base + first + less + 1
                continue
            for first in range(start, start + step * count, step) if count > 1 else (start,):
                yield first, first + less + 1

    def runs(self) -> Iterator[tuple[int, int, int, int]]:
        """(start, end, count, data bytes) of each run or table, in address order."""
        return self.groups(0)

    def groups(self, size: int) -> Iterator[tuple[int, int, int, int]]:
        """(first start, last end, count, data bytes) of each `size` ranges in turn, the last
        group perhaps fewer; of each run or table for a size of 0. Made from the runs as
        they are held, without a pair for every range."""
        runs = self._runs
        group: list[int] = []  # first start, last end, count, data of the group being filled
        for at in range(0, len(runs), 4):
            start, less, step, count = runs[at:at + 4]
            table = self._tables[less] if not step and count > 1 else None
            taken = 0
            while taken < count:
                room = (size - group[2] if group else size) if size else count
                take = min(count - taken, room)
                last = taken + take - 1
                if table is None:
                    first, end = start + taken * step, start + last * step + less + 1
                    data = take * (less + 1)
                else:
                    starts, lesses = table
                    first = start - starts[0] + starts[taken]
                    end = start - starts[0] + starts[last] + lesses[last] + 1
                    data = sum(lesses[taken:last + 1]) + take
                if group:
                    group[1:] = [end, group[2] + take, group[3] + data]
                else:
                    group = [first, end, take, data]
                if not size or group[2] == size:
                    yield tuple(group)  # type: ignore[misc]
                    group = []
                taken += take
        if group:
            yield tuple(group)  # type: ignore[misc]

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Ranges) and self._runs == other._runs \
                and self._tables == other._tables:
            return True
        if not isinstance(other, Sequence) or isinstance(other, (str, bytes)):
            return NotImplemented
        return len(self) == len(other) and all(map(operator.eq, self, other))

    def __hash__(self) -> int:
        return hash((len(self), self[0], self[-1]) if self else ())

    def __repr__(self) -> str:
        shown = ", ".join(map(repr, itertools.islice(self, 4)))
        return f"Ranges({shown}{', ...' if len(self) > 4 else ''}; {len(self)} ranges)"


# A segment's ranges in no pattern are kept as a table when there are at least this many.
_TABLE_MIN = 16


class _RunBuilder:
    """Ranges in the order they are found, joined into runs as they come."""

    def __init__(self) -> None:
        self.runs = array.array("Q")
        self.tables: list[tuple[array.array, array.array]] = []
        # Start and end of the last range added; the last entry is never a table.
        self.final_start = self.final_end = 0

    def add(self, start: int, length: int, step: int = 0, count: int = 1) -> None:
        """`count` ranges of `length` bytes, `step` apart (step > length when count > 1)."""
        if count > 1 and step == length:
            length, step, count = length * count, 0, 1
        runs = self.runs
        if runs and start == self.final_end:  # touches the last range: they become one
            if runs[-1] == 1:
                runs[-3] += length
            else:
                runs[-1] -= 1
                runs.extend((self.final_start, self.final_end - self.final_start + length - 1, 0, 1))
            self.final_end += length
            if count == 1:
                return
            start, count = start + step, count - 1
        elif runs and runs[-3] == length - 1:  # same length: the next of a pattern?
            gap = start - self.final_start
            if gap > length and (runs[-1] == 1 or runs[-2] == gap) and (count == 1 or step == gap):
                runs[-2] = gap
                runs[-1] += count
                self.final_start = start + step * (count - 1)
                self.final_end = self.final_start + length
                return
        runs.extend((start, length - 1, step, count))
        self.final_start = start + step * (count - 1)
        self.final_end = self.final_start + length

    def add_table(self, base: int, starts: Sequence[int], lesses: Sequence[int]) -> None:
        """Sorted ranges of one segment that neither touch nor overlap: their starts as
        offsets from `base` and their lengths - 1."""
        if len(starts) < _TABLE_MIN:
            for start, less in zip(starts, lesses):
                self.add(base + start, less + 1)
            return
        # The first and the last range go as runs, so that they join their neighbours.
        self.add(base + starts[0], lesses[0] + 1)
        inner = array.array("H", starts[1:-1])
        kept = lesses[1:-1]
        kept = array.array("B" if max(kept) < 0x100 else "H", kept)
        self.runs.extend((base + inner[0], len(self.tables), 0, len(inner)))
        self.tables.append((inner, kept))
        self.runs.extend((base + starts[-1], lesses[-1], 0, 1))
        self.final_start, self.final_end = base + starts[-1], base + starts[-1] + lesses[-1] + 1

    def finish(self) -> Ranges:
        """The sorted, merged ranges; overlaps are refused.

        Runs found in ascending order, as nearly every file has them, are the
        answer already (touching ones were joined on the way); runs that only
        lie out of order are put in order and joined; any others are sorted
        pair by pair.
        """
        found = Ranges(self.runs, self.tables)
        spans = list(found.runs())
        if all(before[1] <= after[0] for before, after in zip(spans, spans[1:])):
            return found
        order = sorted(range(len(spans)), key=lambda index: spans[index][0])
        if any(spans[before][1] > spans[after][0] for before, after in zip(order, order[1:])):
            return merge_ranges(found)
        again = _RunBuilder()
        runs = self.runs
        for index in order:
            start, less, step, count = runs[4 * index:4 * index + 4]
            if not step and count > 1:
                starts, lesses = self.tables[less]
                again.add_table(start - starts[0], starts, lesses)
            else:
                again.add(start, less + 1, step, count)
        return Ranges(again.runs, again.tables)


def merge_ranges(pairs: Iterable[Range]) -> Ranges:
    """Sort (start, end) pairs and join touching ones; overlaps are refused."""
    merged = _RunBuilder()
    reached = None
    for start, end in sorted(pairs):
        if start < 0 or end <= start or end > ADDRESS_LIMIT:
            raise FormatError("Invalid address range")
        if reached is not None and start < reached:
            raise FormatError("Overlapping firmware segments")
        merged.add(start, end - start)
        reached = end
    return Ranges(merged.runs)


def _add_range(ranges: list[Range], start: int, end: int) -> None:
    """Collect a range, joining it to the previous one when they touch.

    Joining early keeps contiguous images at a handful of ranges; overlaps are
    still found by merge_ranges because joined pieces never overlap each other.
    A range past the address limit stays apart, so that merge_ranges meets it
    at its own start and reports an earlier overlap first.
    """
    if ranges and ranges[-1][1] == start and end <= ADDRESS_LIMIT:
        ranges[-1] = (ranges[-1][0], end)
    else:
        ranges.append((start, end))


# --- ELF -------------------------------------------------------------------------------

_ELF_LAYOUTS = {
    # class: (header size, e_phoff offset, e_phoff format, e_phentsize offset
    #         (e_phnum follows), minimum entry size, entry format)
    1: (52, 28, "I", 42, 32, "8I"),
    2: (64, 32, "Q", 54, 56, "II6Q"),
}


def elf(buffer: bytes) -> tuple[int, Ranges, str]:
    """Loadable ELF segments by physical address: (size, ranges, detail)."""
    size, ranges, machine = _elf(buffer)
    return size, ranges, _elf_detail(machine)


ARM_MACHINE = 40  # ELF e_machine of 32-bit Arm
_HEX_FIELDS = re.compile(rb":([0-9A-Fa-f]{2})([0-9A-Fa-f]{4})([0-9A-Fa-f]{2})")
_RAM = range(0x20000000, 0x40000000)  # where a Cortex-M part's stack lies


def _hex_machine(data: bytes, ranges: Ranges) -> int | None:
    """ARM_MACHINE when the image's lowest address holds a Cortex-M vector table: a stack
    pointer in RAM, then a Thumb reset handler inside the image. Only the first records are
    read; the file is already checked."""
    if not ranges:
        return None
    base, first, expected = 0, b"", ranges[0][0]
    for match in itertools.islice(_HEX_FIELDS.finditer(data), 8):
        count, offset, kind = (int(group, 16) for group in match.groups())
        if kind in (2, 4):
            base = int(data[match.end():match.end() + 4], 16) << (4 if kind == 2 else 16)
        elif kind == 0:
            if base + offset != expected:
                break
            first += binascii.unhexlify(data[match.end():match.end() + 2 * count])
            expected += count
            if len(first) >= 8:
                stack, reset = struct.unpack_from("<2I", first)
                inside = ranges[0][0] <= reset - 1 < ranges[-1][1]
                return ARM_MACHINE if stack in _RAM and reset & 1 and inside else None
    return None


def _elf_detail(machine: int) -> str:
    return f"ELF machine {machine}"


def _elf(buffer: bytes) -> tuple[int, Ranges, int]:
    """(size, ranges, e_machine)."""
    data = bytes(buffer)
    if len(data) < 52 or data[4] not in _ELF_LAYOUTS or data[5] not in (1, 2) or data[6] != 1:
        raise FormatError("Invalid ELF header")
    header, phoff_at, word, counts_at, entry_min, entry = _ELF_LAYOUTS[data[4]]
    if len(data) < header:
        raise FormatError("Invalid ELF header")
    order = "<" if data[5] == 1 else ">"
    (machine,) = struct.unpack_from(order + "H", data, 18)
    (phoff,) = struct.unpack_from(order + word, data, phoff_at)
    phentsize, phnum = struct.unpack_from(order + "HH", data, counts_at)
    if phnum == 0 or phentsize < entry_min or phoff + phentsize * phnum > len(data):
        raise FormatError("ELF program header invalid")

    layout = struct.Struct(order + entry)
    ranges: list[Range] = []
    size = 0
    for index in range(phnum):
        fields = layout.unpack_from(data, phoff + index * phentsize)
        if data[4] == 1:
            p_type, p_offset, _vaddr, p_paddr, p_filesz, p_memsz, _flags, _align = fields
        else:
            p_type, _flags, p_offset, _vaddr, p_paddr, p_filesz, p_memsz, _align = fields
        if p_type != 1:
            continue
        if p_offset + p_filesz > len(data) or p_filesz > p_memsz:
            raise FormatError("Invalid ELF load segment")
        if p_filesz:
            _add_range(ranges, p_paddr, p_paddr + p_filesz)
            size += p_filesz
    if not ranges:
        raise FormatError("No loadable ELF segments")
    return size, merge_ranges(ranges), machine


# --- UF2 -------------------------------------------------------------------------------

_UF2_BLOCK = 512
_UF2_PAYLOAD_MAX = 476
_UF2_MAGIC_START = 0x0A324655
_UF2_MAGIC_SECOND = 0x9E5D5157
_UF2_MAGIC_END = 0x0AB16F30
_UF2_NOT_MAIN_FLASH = 0x00000001
_UF2_FILE_CONTAINER = 0x00001000
_UF2_FAMILY_PRESENT = 0x00002000
_UF2_HEADER = struct.Struct("<8I")
_UF2_END = struct.Struct("<I")


def uf2(buffer: bytes, *, fast: bool = True) -> tuple[int, Ranges, str]:
    """UF2 blocks: (size, ranges, detail with the family id).

    `fast` tries the column-wise check for the common uniform image first; any
    image it does not accept goes through the block loop, which alone decides
    failures, so both give the same answer.
    """
    size, ranges, family = _uf2(buffer, fast=fast)
    return size, ranges, _uf2_detail(family)


def _uf2_detail(family: int | None) -> str:
    return "Unknown family" if family is None else f"0x{family:x}"


def _uf2(buffer: bytes, *, fast: bool = True) -> tuple[int, Ranges, int | None]:
    """(size, ranges, the family id or None)."""
    data = bytes(buffer)
    if not data or len(data) % _UF2_BLOCK:
        raise FormatError("UF2 block size invalid")
    result = _uf2_uniform(data) if fast else None
    return result or _uf2_blocks(data)


def _uf2_blocks(data: bytes) -> tuple[int, Ranges, int | None]:
    count = len(data) // _UF2_BLOCK
    seen = bytearray(count)
    found: int | None = None  # the family of the first block that carries one
    mixed: int | None = None  # the first block whose family differs from it
    ranges: list[Range] = []
    size = 0
    for index, at in enumerate(range(0, len(data), _UF2_BLOCK)):
        first, second, flags, target, payload, number, total, family = \
            _UF2_HEADER.unpack_from(data, at)
        (last,) = _UF2_END.unpack_from(data, at + 508)
        # Blocks are counted from 0 in file order, as UF2 numbers them: block n starts at
        # byte n * 512.
        if (first, second, last) != (_UF2_MAGIC_START, _UF2_MAGIC_SECOND, _UF2_MAGIC_END):
            raise FormatError("Invalid UF2 magic", position=index, unit="block")
        if not 0 < payload <= _UF2_PAYLOAD_MAX or total != count or number >= count \
                or seen[number]:
            raise FormatError("Invalid UF2 block numbering or payload", position=index,
                              unit="block")
        if flags & (_UF2_FILE_CONTAINER | _UF2_NOT_MAIN_FLASH):
            raise FormatError("UF2 file-container/non-main-flash block unsupported",
                              position=index, unit="block")
        seen[number] = 1
        _add_range(ranges, target, target + payload)
        size += payload
        if flags & _UF2_FAMILY_PRESENT:
            if found is None:
                found = family
            elif mixed is None and family != found:
                mixed = index
    if mixed is not None:
        raise FormatError("Mixed UF2 families unsupported", position=mixed, unit="block")
    return size, merge_ranges(ranges), found


def _uf2_uniform(data: bytes) -> tuple[int, Ranges, int | None] | None:
    """The whole image checked column by column, or None when it is not uniform.

    Uniform means: blocks in order, one flags value, one payload size, target
    addresses that follow each other without gaps and one value in the family
    word. A strided pass over the blocks costs about as much for two header
    words as for one, so the eight words are read as four pairs. Words are
    compared as little-endian bytes, so the host byte order plays no part.
    """
    count = len(data) // _UF2_BLOCK
    flags, target, payload, _number, _total, family = struct.unpack_from("<6I", data, 8)
    if flags & (_UF2_FILE_CONTAINER | _UF2_NOT_MAIN_FLASH) \
            or not 0 < payload <= _UF2_PAYLOAD_MAX or target + payload * count > 1 << 32:
        return None
    pairs = memoryview(data).cast("Q")
    words = memoryview(data).cast("I")

    def pair(index: int) -> bytes:
        """Header words 2 * index and 2 * index + 1 of every block."""
        return pairs[index::_UF2_BLOCK // 8].tobytes()

    def repeated(*values: int) -> bytes:
        return struct.pack(f"<{len(values)}I", *values) * count

    def counting(word: int, start: int, step: int) -> bytes:
        """A constant word followed by a rising one, in every block."""
        rising = array.array("I", range(start, start + step * count, step))
        if sys.byteorder == "big":
            rising.byteswap()
        both = array.array("I", repeated(word, 0))
        both[1::2] = rising
        return both.tobytes()

    checks = (
        (lambda: words[_UF2_BLOCK // 4 - 1::_UF2_BLOCK // 4].tobytes(),
         lambda: repeated(_UF2_MAGIC_END)),
        (lambda: pair(0), lambda: repeated(_UF2_MAGIC_START, _UF2_MAGIC_SECOND)),
        (lambda: pair(1), lambda: counting(flags, target, payload)),  # flags, target
        (lambda: pair(2), lambda: counting(payload, 0, 1)),  # payload size, block number
        (lambda: pair(3), lambda: repeated(count, family)),  # block count, family
    )
    if any(found() != expected() for found, expected in checks):
        return None
    return (payload * count, merge_ranges([(target, target + payload * count)]),
            family if flags & _UF2_FAMILY_PRESENT else None)


# --- Intel HEX -------------------------------------------------------------------------

# Line breaks and trimmed white space as the record reader sees them.
_HEX_BLANKS = re.compile(rb"[ \t\n\v\f\r\x1c-\x1f]*")
_HEX_RECORD = re.compile(rb":([0-9A-Fa-f]+)[ \t\x1f]*")
_HEX_LINE_BREAKS = frozenset(b"\n\r\v\f\x1c\x1d\x1e")
_NON_ASCII = re.compile(rb"[\x80-\xff]")  # found at C speed in a file of any size
_HEX_SEGMENT = 0x10000
# The fast path takes blocks of data records of at most this many bytes, which bounds
# its temporary copies; a block of mixed widths spans at least the minimum.
_FAST_MAX_BYTES = 1 << 18
_FAST_MIN_BYTES = 1 << 9
# After a block that could not be taken, this many lines at most go to the plain path
# before the fast path tries again; it doubles while tries keep failing.
_FAST_PAUSE_MAX = 4096
# Fewer records in a pattern of widths are left to the plain path or to a block of
# mixed widths; a pattern is at most this many lines.
_FAST_MIN_RECORDS = 16
_FAST_PERIOD_MAX = 4
# A line is at most ":" + 2 * (5 + 255) digits + CR LF.
_HEX_LINE_MAX = 1 + 2 * 260 + 2
# A block of data records ends before the next base address record. (A block that
# holds the end of file or a start address fails its checks, and the next try is smaller.)
_HEX_BASE = b"\n:020000"
# Keys of records at equal steps kept per (length, first offset, step, count); a hostile
# file must not grow them.
_EXPECTED_MAX = 64
# Per line width (a colon and the digits): 1 where it holds whole bytes and a data byte, the
# byte count of its data record; per byte value one less and one more.
_ODD_WIDTH = bytes(width % 2 and width >= 13 for width in range(256))
_BYTE_COUNT = bytes(max(0, width - 11) // 2 for width in range(256))
_LESS = bytes([255, *range(255)])
_MORE = bytes([*range(1, 256), 0])


def intel_hex(buffer: bytes, *, fast: bool = True) -> tuple[int, Ranges]:
    """Intel HEX data records: (size, ranges).

    Two readers share one state: the plain path reads a line at a time; the
    fast path (`fast`) takes blocks of data records in one go with column-wise
    checks. Whatever the fast path does not accept as a whole is left to the
    plain path, which alone decides failures, so both give the same answer
    with the same message.
    """
    data = bytes(buffer)
    reader = _HexReader(data)
    position = 0
    pause = 0  # lines left to the plain path before the fast path tries again
    while True:
        position = _HEX_BLANKS.match(data, position).end()
        if position == len(data):
            break
        if pause:
            pause -= 1
        elif fast and not reader.end:
            taken, pause = reader.run(position)
            if taken:
                position += taken
                continue
        try:
            position = reader.line(position)
        except FormatError as exc:
            _refuse_non_ascii(data)  # reported first, wherever it is
            raise FormatError(str(exc), position=_line_number(data, position),
                              unit="line") from None
    # Only ASCII gets this far: a byte past it fails the record or blank it is in.
    if not reader.end or not reader.size:  # no data byte means no data range
        raise FormatError("HEX missing EOF or data")
    try:
        return reader.size, reader.ranges.finish()
    except FormatError as exc:  # records that overlap: the user needs to know where
        line = _line_number(data, _second_writer(data, _twice_written(reader.ranges)))
        raise FormatError(str(exc), position=line, unit="line") from None


def _twice_written(found: _RunBuilder) -> int:
    """The lowest address that two of the ranges hold, where they overlap."""
    ordered = sorted(Ranges(found.runs, found.tables))
    return next(start for (_, reached), (start, _) in zip(ordered, ordered[1:])
                if start < reached)


class _Writers:
    """Counts the data records that write one address, in the place of a reader's ranges."""

    def __init__(self, address: int) -> None:
        self.address = address
        self.count = 0

    def add(self, start: int, length: int) -> None:
        self.count += start <= self.address < start + length


def _second_writer(data: bytes, address: int) -> int:
    """Where the record starts that writes `address` a second time (the file has one)."""
    reader = _HexReader(data)
    reader.ranges = writers = _Writers(address)
    position = 0
    while writers.count < 2:
        record = _HEX_BLANKS.match(data, position).end()
        position = reader.line(record)  # every line was read once already without a fault
    return record


def _refuse_non_ascii(data: bytes) -> None:
    if not data.isascii():
        first = _NON_ASCII.search(data).start()
        raise FormatError("Intel HEX file contains non-ASCII data",
                          position=_line_number(data, first), unit="line")


def _line_number(data: bytes, position: int) -> int:
    """The line, counted from 1, that holds `position`; CR LF is one line end."""
    head = data[:position]
    ends = sum(head.count(bytes((byte,))) for byte in _HEX_LINE_BREAKS)
    return ends - head.count(b"\r\n") + 1


class _HexReader:
    """Record state shared by the plain and the fast path of one HEX file."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.base = 0
        self.size = 0
        self.end = False
        self.ranges = _RunBuilder()
        # Lines left to the plain path after a block that could not be taken: it doubles
        # while tries keep failing, so the fast path never costs more than a small share
        # on a file it cannot take.
        self.pause = 1
        # Bytes the next block of mixed widths may span: twice what the last one took, half
        # what the last one could not take, so that a file of blocks it cannot take costs
        # little more than the plain path alone.
        self.window = _FAST_MAX_BYTES
        self.expected: dict[tuple[int, int, int, int], bytes] = {}

    # Plain path: one line, every rule in order.

    def line(self, position: int) -> int:
        match = _HEX_RECORD.match(self.data, position)
        if match is None or self.end:
            raise FormatError("Invalid Intel HEX record")
        after = match.end()
        if after < len(self.data) and self.data[after] not in _HEX_LINE_BREAKS:
            raise FormatError("Invalid Intel HEX record")
        digits = match.group(1)
        if len(digits) % 2:
            raise FormatError("Intel HEX record has an odd number of digits")
        self.record(binascii.unhexlify(digits))
        return after

    def record(self, record: bytes) -> None:
        if len(record) < 5 or record[0] != len(record) - 5 or sum(record) & 0xFF:
            raise FormatError("Intel HEX checksum or length invalid")
        offset = record[1] << 8 | record[2]
        kind = record[3]
        payload = record[4:-1]
        if kind == 0x00:
            if offset + len(payload) > _HEX_SEGMENT:
                raise FormatError("HEX record crosses address boundary")
            if payload:
                self.ranges.add(self.base + offset, len(payload))
                self.size += len(payload)
        elif kind == 0x01 and not payload and not offset:
            self.end = True
        elif kind in (0x02, 0x04) and len(payload) == 2 and not offset:
            self.base = int.from_bytes(payload, "big") * (16 if kind == 0x02 else _HEX_SEGMENT)
        elif kind not in (0x03, 0x05) or len(payload) != 4 or offset:
            raise FormatError("Unsupported or invalid HEX record")

    # Fast path: the data records up to the next base record, checked column by column.

    def run(self, position: int) -> tuple[int, int]:
        """Take a block of data records at `position`: the bytes taken, and how many
        lines the plain path reads before the next try.

        Takes nothing unless every record of the block is a valid data record
        that overlaps none of the others; the plain path then reads the line
        and finds any fault in order.
        """
        if self.data[position + 7:position + 9] != b"00":
            return 0, 0  # not a data record: the plain path reads it, as it should
        taken = self._uniform(position) or self._mixed(position)
        if taken:
            self.pause = 1
            return taken, 0
        pause, self.pause = self.pause, min(2 * self.pause, _FAST_PAUSE_MAX)
        return 0, pause

    def _uniform(self, position: int) -> int:
        """Bytes taken of the lines at `position` whose widths repeat those of the first
        few lines (one width, as most files have, or a pattern such as 16, 8, 16, 8)."""
        data = self.data
        stop = min(len(data), position + _FAST_MAX_BYTES)
        crlf = False
        widths: list[int] = []
        start = position
        for _ in range(_FAST_PERIOD_MAX):
            newline = data.find(b"\n", start, start + _HEX_LINE_MAX)
            if newline < 0 or data[start:start + 1] != b":":
                return 0
            crlf = data[newline - 1] == 0x0D
            widths.append(newline + 1 - start)
            start = newline + 1
            row = start - position
            # Every line of the pattern must start and end in its place, row after row.
            count = (stop - position) // row
            for at in itertools.accumulate(widths[:-1], initial=0):
                count = min(count, _leading(data[position + at:stop:row], b":"))
            for at in itertools.accumulate(widths):
                count = min(count, _leading(data[position + at - 1:stop:row], b"\n"))
                if crlf:
                    count = min(count, _leading(data[position + at - 2:stop:row], b"\r"))
            if count * len(widths) < _FAST_MIN_RECORDS:
                continue
            while count * len(widths) >= _FAST_MIN_RECORDS:
                matrix = memoryview(data)[position:position + count * row]
                keys = _records(matrix, widths, 1 + crlf, count)
                if keys is not None and (len(widths) == 1 and self._regular(keys)
                                         or self._ranges(keys)):
                    return count * row
                count //= 2
            return 0
        return 0

    def _mixed(self, position: int) -> int:
        """Bytes taken of the data records at `position`, lines of any widths."""
        data = self.data
        stop = min(len(data), position + _FAST_MAX_BYTES)
        found = position
        while 0 <= (found := data.find(_HEX_BASE, found + 1, stop)):
            if data[found + 8:found + 10] in (b"04", b"02"):  # not data at 0x0000-0x00FF
                stop = found + 1
                break
        end = data.rfind(b"\n", position, min(stop, position + self.window)) + 1
        taken = end - position
        if taken >= _FAST_MIN_BYTES and self._block(data[position:end]):
            self.window = min(2 * taken, _FAST_MAX_BYTES)
            return taken
        self.window = max(taken // 2, _FAST_MIN_BYTES)
        return 0

    def _block(self, text: bytes) -> bool:
        """Take whole lines of data records of any widths, every one valid, or none of them.

        The lines are padded with zero digits to the longest one, so that they make one
        matrix: a zero byte after the checksum changes no sum, and each record's byte count
        is checked against its own line's width."""
        crlf = text.endswith(b"\r\n")
        lines = text.split(b"\r\n" if crlf else b"\n")
        lines.pop()  # after the final line end
        count = len(lines)
        try:
            widths = bytes(map(len, lines))
        except ValueError:  # records over 122 bytes: the plain path reads them
            return False
        if widths.translate(_ODD_WIDTH) != b"\1" * count:
            return False  # odd digits, or no data byte: the plain path says which
        width = max(widths)
        matrix = b"".join(map(bytes.ljust, lines, itertools.repeat(width, count),
                              itertools.repeat(b"0", count)))
        keys = _records(matrix, (width,), 0, count, widths.translate(_BYTE_COUNT))
        return keys is not None and self._ranges(keys)

    def _regular(self, keys: bytearray) -> bool:
        """Take records of one length at equal steps from the first one's offset, as nearly
        every file has them (one after the other, mostly); False for any others."""
        count = len(keys) // 4
        length = keys[3] + 1
        first = keys[1] << 8 | keys[2]
        step = (keys[5] << 8 | keys[6]) - first
        if step < length or first + step * (count - 1) + length > _HEX_SEGMENT:
            return False
        key = (length, first, step, count)
        expected = self.expected.get(key)
        if expected is None:
            if len(self.expected) >= _EXPECTED_MAX:
                self.expected.clear()
            expected = struct.pack(f">{count}I", *range(first << 8 | (length - 1),
                                                       (first + step * count) << 8,
                                                       step << 8))
            self.expected[key] = expected
        if keys != expected:
            return False
        self.ranges.add(self.base + first, length, step, count)
        self.size += length * count
        return True

    def _ranges(self, keys: bytes) -> bool:
        """Add the records of big-endian keys; False when one overlaps another or crosses
        the segment end (the plain path refuses either in its turn)."""
        found = _order(keys)
        if found is None:  # out of order, or overlapping
            keys = _sorted(keys)
            found = _order(keys)
            if found is None:
                return False
        gaps, end = found
        if end > _HEX_SEGMENT:
            return False
        count = len(keys) // 4
        lesses = keys[3::4]
        size = sum(lesses) + count
        first = keys[1] << 8 | keys[2]
        base = self.base
        if gaps == _TOUCHING * (count - 1):  # one after the other
            self.ranges.add(base + first, end - first)
        elif gaps.find(_TOUCHING) < 0:  # none touches the next (a gap can only match in place)
            if gaps == gaps[:4] * (count - 1) and lesses == lesses[:1] * count:
                # Equal records at equal steps.
                step = int.from_bytes(gaps[:4], "little") - _GAP_BIAS + lesses[0] + 1
                self.ranges.add(base + first, lesses[0] + 1, step, count)
            else:
                self.ranges.add_table(base, _starts(keys), lesses)
        else:  # some records touch: join them first
            starts = _starts(keys)
            ends = list(map(operator.add, starts, lesses.translate(_MORE)))
            cuts = [index for index in range(1, count)
                    if gaps[4 * index - 4:4 * index] != _TOUCHING]
            firsts = [starts[0], *map(starts.__getitem__, cuts)]
            lasts = [*map(ends.__getitem__, [cut - 1 for cut in cuts]), ends[-1]]
            self.ranges.add_table(base, firsts, [last - first - 1
                                                 for first, last in zip(firsts, lasts)])
        self.size += size
        return True


# Gaps between records are held in 32-bit lanes raised by this much, so that the
# lanes of a big integer never borrow from each other; a gap of 0 reads as _TOUCHING.
_GAP_BIAS = 1 << 24
_TOUCHING = _GAP_BIAS.to_bytes(4, "little")


def _order(keys: bytes) -> tuple[bytes, int] | None:
    """The gaps between keyed records and the end of the last one; None unless each
    record starts at or after the end of the one before."""
    count = len(keys) // 4
    lanes = bytearray(4 * count)
    lanes[0::4] = keys[2::4]
    lanes[1::4] = keys[1::4]
    starts = int.from_bytes(lanes, "little")
    lanes[1::4] = bytes(count)
    lanes[0::4] = keys[3::4].translate(_MORE)
    ends = starts + int.from_bytes(lanes, "little")
    gaps = (starts >> 32) + int.from_bytes(_TOUCHING * count, "little") - ends
    gaps = gaps.to_bytes(4 * count, "little")[:4 * count - 4]
    if gaps[3::4] != b"\1" * (count - 1):
        return None
    return gaps, ends >> 32 * (count - 1)


def _sorted(keys: bytes) -> bytes:
    found = array.array("I", keys)
    if sys.byteorder == "little":
        found.byteswap()
    found = array.array("I", sorted(found))
    if sys.byteorder == "little":
        found.byteswap()
    return found.tobytes()


def _starts(keys: bytes) -> array.array:
    """The offsets of keyed records."""
    offsets = bytearray(2 * (len(keys) // 4))
    offsets[0::2] = keys[1::4]
    offsets[1::2] = keys[2::4]
    starts = array.array("H", offsets)
    if sys.byteorder == "little":
        starts.byteswap()
    return starts


def _records(matrix: bytes | memoryview, widths: Sequence[int], breaks: int, count: int,
             lengths: bytes | None = None) -> bytearray | None:
    """Checked records of rows of lines: big-endian 32-bit keys offset << 8 | length - 1
    in file order; None unless every line is a valid data record.

    `matrix` holds `count` rows, each of lines `widths` wide: a colon, the digits and
    `breaks` line-end bytes (already checked, as are the colons but the first). Rows of
    lines padded with zero digits give the byte count each line's width calls for in
    `lengths`."""
    row = sum(widths)
    digits = [width - 1 - breaks for width in widths]
    if any(digit % 2 or digit < 12 for digit in digits):
        return None  # odd digits, or no data byte
    lines = bytearray(matrix)
    if lines[0::row] != b":" * count:
        return None
    # Cut the colon and line-end columns, the last first so that the others stay in place.
    cut = []
    for at, width in zip(itertools.accumulate(widths, initial=0), widths):
        cut += [at, *range(at + width - breaks, at + width)]
    for done, column in enumerate(sorted(cut, reverse=True)):
        del lines[column::row - done]
    try:
        raw = binascii.unhexlify(lines)
    except binascii.Error:  # a colon or line end anywhere else is no digit
        return None
    size = len(raw) // count
    keys = bytearray(4 * count * len(widths))
    at = 0
    for index, digit in enumerate(digits):
        record = digit // 2
        counts = bytes((record - 5,)) * count if lengths is None else lengths
        if raw[at::size] != counts or raw[at + 3::size] != bytes(count) \
                or not _checksums_zero(raw, at, record, size, counts):
            return None
        place = 4 * index
        keys[place + 1::4 * len(widths)] = raw[at + 1::size]
        keys[place + 2::4 * len(widths)] = raw[at + 2::size]
        keys[place + 3::4 * len(widths)] = counts.translate(_LESS)
        at += record
    return keys


def _leading(column: bytes, value: bytes) -> int:
    """How many entries at the start of a column equal the one-byte value."""
    return len(column) - len(column.lstrip(value))


def _checksums_zero(raw: bytes, at: int, record: int, size: int, counts: bytes) -> bool:
    """Whether the bytes of every data record sum to 0 modulo 256: records of at most
    `record` bytes, `size` bytes apart from `at` on, whose byte counts are `counts`.

    Each column is one big integer of 8-bit lanes, one lane a record; the columns are
    added lane by lane modulo 256 (the low seven bits added, the top bit set apart), so
    that no carry crosses into the next record. The byte count and type columns are
    already known (length and 0).
    """
    top = int.from_bytes(b"\x80" * len(counts), "little")
    low = int.from_bytes(b"\x7f" * len(counts), "little")
    total = int.from_bytes(counts, "little")
    for column in (1, 2, *range(4, record)):
        lane = int.from_bytes(raw[at + column::size], "little")
        total = ((total & low) + (lane & low)) ^ ((total ^ lane) & top)
    return not total


# --- Projects --------------------------------------------------------------------------

_SKETCH_EXTENSIONS = (".ino", ".pde")
INI_LIMIT = 1 << 20
_OTHER_MARKERS = (
    ("Cargo.toml", "Cargo"),
    ("Makefile", "Make"),
    ("west.yml", "Zephyr"),
    ("meson.build", "Meson"),
    ("build.ninja", "Ninja"),
)


def project(path: str | os.PathLike[str]) -> Project | None:
    """The project at a folder or sketch file, or None when it is not one.

    Only marker names are looked at, plus platformio.ini for its environments;
    nothing in the project is run.
    """
    given = Path(path)
    if os.path.isfile(given):
        if _extension(given.name) not in _SKETCH_EXTENSIONS:
            return None
        root = given.parent
    else:
        root = given
    if not os.path.isdir(root):
        return None

    def file(name: str) -> bool:
        return os.path.isfile(root / name)

    if file("platformio.ini"):
        return Project("PlatformIO", root, *_environments(root / "platformio.ini"))
    name = os.path.basename(os.path.abspath(root))  # "." still has a name
    if any(file(name + extension) for extension in _SKETCH_EXTENSIONS):
        return Project("Arduino", root)
    if file("CMakeLists.txt"):
        if os.path.lexists(root / "sdkconfig"):
            return Project("ESP-IDF", root)
        if os.path.lexists(root / "prj.conf"):
            return Project("Zephyr", root)
        return Project("CMake", root)
    for marker, kind in _OTHER_MARKERS:
        if os.path.lexists(root / marker):
            return Project(kind, root)
    return None


def preselected(found: Project) -> str:
    """The PlatformIO environment to offer first, by the Flash page and the command line
    alike: the first of default_envs that is declared, else the only one, else none."""
    for name in found.defaults:
        if name in found.targets:
            return name
    return found.targets[0] if len(found.targets) == 1 else ""


def _environments(ini: Path) -> tuple[tuple[str, ...], tuple[str, ...]]:
    """The [env:NAME] sections of platformio.ini, in order of first appearance, and the
    names that default_envs of [platformio] lists."""
    try:
        with ini.open("rb") as file:
            # Parsing takes time and memory many times the file's size: read no further
            # than the limit, and refuse what reaches past it.
            raw = file.read(INI_LIMIT + 1)
            if len(raw) > INI_LIMIT:
                raise FormatError(
                    f"platformio.ini is too large ({os.fstat(file.fileno()).st_size} bytes)")
    except OSError:
        return (), ()  # unreadable counts as empty
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise FormatError(
            f"platformio.ini is not valid UTF-8 text (byte {exc.start + 1})") from None
    import configparser  # only for projects: analysing a file must start quickly

    # PlatformIO files use ${...} references and % freely, and repeat sections.
    reader = configparser.ConfigParser(interpolation=None, strict=False,
                                       delimiters=("=", ":"), comment_prefixes=("#", ";"))
    try:
        # Universal newlines, as for any text file: old editors end lines with CR alone.
        reader.read_file(io.StringIO(text, newline=None), source=str(ini))
    except configparser.Error as exc:
        raise _ini_error(ini, exc) from None
    targets = tuple(section[4:] for section in reader.sections() if section.startswith("env:"))
    listed = reader.get("platformio", "default_envs", fallback="")
    # Names are separated by commas or line ends, as PlatformIO reads them.
    defaults = tuple(name.strip() for name in re.split(r"[,\n]", listed) if name.strip())
    return targets, defaults


def _ini_error(ini: Path, exc: Exception) -> FormatError:
    """The parser's complaint (a configparser.Error) as a sentence naming the file and its
    first bad line."""
    import configparser  # already loaded by the parser that raised

    if isinstance(exc, configparser.MissingSectionHeaderError):
        line, reason = exc.lineno, "a setting stands before the first [section] header"
    elif isinstance(exc, configparser.ParsingError) and exc.errors:
        line = exc.errors[0][0]
        reason = "a line is neither a [section] header, a setting nor a comment"
    else:
        line, reason = None, "it is not in the INI format"
    return FormatError(f"{ini} cannot be read: {reason}", position=line, unit="line")


# --- Sources ---------------------------------------------------------------------------

NO_PROJECT = ("No project found in this folder (looked for platformio.ini, CMakeLists.txt, "
              "a .ino sketch and build/flasher_args.json)")
# Files that name a project rather than being firmware: each stands for its folder.
_MARKER_NAMES = ("platformio.ini", "cmakelists.txt", "flasher_args.json")
_QUOTES = ('"', "'")


def source_path(text: str | os.PathLike[str]) -> Path:
    """The file or folder that a source text names, as a user writes or pastes it.

    Surrounding white space and one pair of quotes go (a copied path often has them), a
    file:// address becomes its path, a leading ~ the home folder; a project marker file
    (platformio.ini, CMakeLists.txt, a sketch, flasher_args.json) stands for its folder.
    """
    value = os.fspath(text).strip()
    if len(value) >= 2 and value[0] == value[-1] and value[0] in _QUOTES:
        value = value[1:-1].strip()
    if value[:7].lower() == "file://":
        import urllib.parse  # only for addresses: analysing a file must start quickly

        address = urllib.parse.urlsplit(value)
        host = "" if address.netloc.lower() in ("", "localhost") else "//" + address.netloc
        if os.name == "nt":
            from nturl2path import url2pathname  # drive letters and shares
            value = url2pathname(host + address.path)
        else:
            value = urllib.parse.unquote(host + address.path)
    # os.path leaves a ~ it cannot resolve (an unknown user, no home) as written, where
    # Path.expanduser raises.
    path = Path(os.path.expanduser(value))
    name = path.name.casefold()
    # os.path.isfile answers False where the system refuses the name (too long, say).
    if (name in _MARKER_NAMES or _extension(name) in _SKETCH_EXTENSIONS) and os.path.isfile(path):
        return path.parent
    return path
