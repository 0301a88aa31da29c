"""Firmware image analysis (ELF, UF2, Intel HEX, raw BIN) and project detection.

Analysis is passive and strict: nothing in a file is run, converted or written,
anything that is not clearly one of the four formats is refused, and
overlapping data is refused rather than resolved.
"""
from __future__ import annotations

import array
import binascii
import configparser
import hashlib
import io
import os
import re
import stat
import struct
import sys
import threading
import urllib.parse
from collections.abc import Callable, Iterable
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
    ranges: tuple[Range, ...] = ()
    detail: str = ""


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


def inspect_file(path: str | os.PathLike[str]) -> Image:
    """Identify and check a firmware file; every failure is a FormatError."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        raise FormatError("Select an existing file") from None
    if not stat.S_ISREG(info.st_mode):
        raise FormatError("Select an existing file")
    # Refuse before reading: the cap bounds both memory and time.
    if info.st_size > MAX_BYTES:
        raise FormatError("Image exceeds 128 MiB analysis limit")
    try:
        with open(path, "rb", buffering=0) as file:
            data = file.read()
    except OSError as exc:
        raise FormatError(f"Cannot read firmware file: {exc.strerror or exc}") from None
    if len(data) > MAX_BYTES:  # grew after the size check
        raise FormatError("Image exceeds 128 MiB analysis limit")
    digest = _sha256_alongside(data)
    extension = _extension(os.path.basename(os.fspath(path)))
    if not data:
        raise FormatError("Empty firmware file")

    if data.startswith(_ELF_MAGIC):
        size, ranges, detail = elf(data)
        return Image("ELF", size, digest(), ranges, detail)
    if data.startswith(_UF2_MAGIC):
        size, ranges, detail = uf2(data)
        return Image("UF2", size, digest(), ranges, detail)
    if _HEX_START.match(data) and (extension in _HEX_EXTENSIONS or data[:1] == b":"):
        size, ranges = intel_hex(data)
        return Image("HEX", size, digest(), ranges)
    if extension == ".bin":
        return Image("BIN", len(data), digest(), (),
                     "Raw binary: address and target cannot be inferred")
    if extension in _FIRMWARE_EXTENSIONS:
        raise FormatError("Content does not match expected firmware format")
    raise FormatError("Unsupported image format; no write allowed")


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

def merge_ranges(pairs: Iterable[Range]) -> tuple[Range, ...]:
    """Sort (start, end) pairs and join touching ones; overlaps are refused."""
    merged: list[Range] = []
    for start, end in sorted(pairs):
        if start < 0 or end <= start or end > ADDRESS_LIMIT:
            raise FormatError("Invalid address range")
        if merged and start < merged[-1][1]:
            raise FormatError("Overlapping firmware segments")
        if merged and start == merged[-1][1]:
            merged[-1] = (merged[-1][0], end)
        else:
            merged.append((start, end))
    return tuple(merged)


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


def elf(buffer: bytes) -> tuple[int, tuple[Range, ...], str]:
    """Loadable ELF segments by physical address: (size, ranges, detail)."""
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
    return size, merge_ranges(ranges), f"ELF machine {machine}"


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


def uf2(buffer: bytes, *, fast: bool = True) -> tuple[int, tuple[Range, ...], str]:
    """UF2 blocks: (size, ranges, detail with the family id).

    `fast` tries the column-wise check for the common uniform image first; any
    image it does not accept goes through the block loop, which alone decides
    failures, so both give the same answer.
    """
    data = bytes(buffer)
    if not data or len(data) % _UF2_BLOCK:
        raise FormatError("UF2 block size invalid")
    result = _uf2_uniform(data) if fast else None
    return result or _uf2_blocks(data)


def _uf2_family(families: set[int]) -> str:
    if len(families) > 1:
        raise FormatError("Mixed UF2 families unsupported")
    return f"0x{min(families):x}" if families else "Unknown family"


def _uf2_blocks(data: bytes) -> tuple[int, tuple[Range, ...], str]:
    count = len(data) // _UF2_BLOCK
    seen = bytearray(count)
    families: set[int] = set()
    mixed: int | None = None  # the first block whose family differs from an earlier one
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
            if mixed is None and families and family not in families:
                mixed = index
            families.add(family)
    if mixed is not None:
        raise FormatError("Mixed UF2 families unsupported", position=mixed, unit="block")
    detail = _uf2_family(families)
    return size, merge_ranges(ranges), detail


def _uf2_uniform(data: bytes) -> tuple[int, tuple[Range, ...], str] | None:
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
    families = {family} if flags & _UF2_FAMILY_PRESENT else set()
    return payload * count, ((target, target + payload * count),), _uf2_family(families)


# --- Intel HEX -------------------------------------------------------------------------

# Line breaks and trimmed white space as the record reader sees them.
_HEX_BLANKS = re.compile(rb"[ \t\n\v\f\r\x1c-\x1f]*")
_HEX_RECORD = re.compile(rb":([0-9A-Fa-f]+)[ \t\x1f]*")
_HEX_LINE_BREAKS = frozenset(b"\n\r\v\f\x1c\x1d\x1e")
_HEX_SEGMENT = 0x10000
# The fast path takes runs of equal data records; runs shorter than this are
# left to the plain path, and a run never spans more records than the maximum,
# which bounds the temporary copies.
_FAST_MIN_RECORDS = 16
_FAST_MAX_RECORDS = 8192
# A line is at most ":" + 2 * (5 + 255) digits + CR LF.
_HEX_LINE_MAX = 1 + 2 * 260 + 2
# Checksums are summed in 16-bit lanes, so a record must not exceed 257 bytes.
_FAST_RECORD_MAX = 0xFFFF // 0xFF


def intel_hex(buffer: bytes, *, fast: bool = True) -> tuple[int, tuple[Range, ...]]:
    """Intel HEX data records: (size, ranges).

    Two readers share one state: the plain path reads a line at a time; the
    fast path (`fast`) takes long runs of equal data records in one go with
    column-wise checks. Whatever the fast path does not accept as a whole is
    left to the plain path, which alone decides failures, so both give the
    same answer with the same message.
    """
    data = bytes(buffer)
    if not data.isascii():
        first = next(index for index, byte in enumerate(data) if byte >= 0x80)
        raise FormatError("Intel HEX file contains non-ASCII data",
                          position=_line_number(data, first), unit="line")
    reader = _HexReader(data)
    position = 0
    while True:
        position = _HEX_BLANKS.match(data, position).end()
        if position == len(data):
            break
        taken = reader.run(position) if fast and not reader.end else 0
        if taken:
            position += taken
            continue
        try:
            position = reader.line(position)
        except FormatError as exc:
            raise FormatError(str(exc), position=_line_number(data, position),
                              unit="line") from None
    if not reader.end or not reader.ranges:
        raise FormatError("HEX missing EOF or data")
    return reader.size, merge_ranges(reader.ranges)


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
        self.ranges: list[Range] = []
        # Records the next fast run may take: twice what the last one took, so
        # a run that stops early never costs much more than it gained.
        self.window = _FAST_MIN_RECORDS
        # Expected big-endian offsets of back-to-back records, per (length, residue).
        self.offset_tables: dict[tuple[int, int], bytes] = {}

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
                start = self.base + offset
                _add_range(self.ranges, start, start + len(payload))
                self.size += len(payload)
        elif kind == 0x01 and not payload and not offset:
            self.end = True
        elif kind in (0x02, 0x04) and len(payload) == 2 and not offset:
            self.base = int.from_bytes(payload, "big") * (16 if kind == 0x02 else _HEX_SEGMENT)
        elif kind not in (0x03, 0x05) or len(payload) != 4 or offset:
            raise FormatError("Unsupported or invalid HEX record")

    # Fast path: a run of data records of one length, back to back in memory.

    def run(self, position: int) -> int:
        """Take a run of data records at `position`; gives the bytes taken.

        Takes nothing unless every record of the run is a valid data record;
        the plain path then reads the line and finds any fault in order.
        """
        data = self.data
        newline = data.find(b"\n", position, position + _HEX_LINE_MAX)
        if newline < 0 or data[position + 7:position + 9] != b"00":
            return 0
        crlf = data[newline - 1] == 0x0D
        width = newline + 1 - position
        digits = width - 2 - crlf
        record = digits // 2
        length = record - 5
        if digits % 2 or not 0 < length or record > _FAST_RECORD_MAX:
            return 0
        try:
            first = int.from_bytes(binascii.unhexlify(data[position + 3:position + 7]), "big")
        except binascii.Error:
            return 0
        # Records that would run past the 64 KiB segment are the plain path's to refuse.
        count = min(self.window, (len(data) - position) // width, (_HEX_SEGMENT - first) // length)
        if count < _FAST_MIN_RECORDS:
            return 0
        taken = self._take(position, width, count, crlf, first)
        self.window = min(max(2 * taken, _FAST_MIN_RECORDS), _FAST_MAX_RECORDS)
        return taken * width

    def _take(self, position: int, width: int, count: int, crlf: bool, first: int) -> int:
        """Records taken from a run of at most `count` lines of `width` bytes."""
        digits = width - 2 - crlf
        record = digits // 2
        length = record - 5
        lines = bytearray(memoryview(self.data)[position:position + count * width])
        count = min(count, _leading(lines[0::width], b":"), _leading(lines[width - 1::width], b"\n"))
        if crlf:
            count = min(count, _leading(lines[width - 2::width], b"\r"))
        if count < _FAST_MIN_RECORDS:
            return 0
        # Cut the colon and line-break columns; what remains must be hex digits.
        del lines[count * width:]
        del lines[width - 1::width]
        if crlf:
            del lines[width - 2::width - 1]
        del lines[0::digits + 1]
        try:
            raw = binascii.unhexlify(lines)
        except binascii.Error:
            return 0
        if raw[0::record] != bytes((length,)) * count or raw[3::record] != bytes(count):
            return 0
        if not _checksums_zero(raw, record, count):
            return 0
        offsets = bytearray(2 * count)
        offsets[0::2] = raw[1::record]
        offsets[1::2] = raw[2::record]
        count = _contiguous(offsets, self._offset_table(length, first), first // length)
        start = self.base + first
        _add_range(self.ranges, start, start + count * length)
        self.size += count * length
        return count

    def _offset_table(self, length: int, first: int) -> bytes:
        key = (length, first % length)
        table = self.offset_tables.get(key)
        if table is None:
            offsets = range(key[1], _HEX_SEGMENT - length + 1, length)
            table = struct.pack(f">{len(offsets)}H", *offsets)
            self.offset_tables[key] = table
        return table


def _leading(column: bytes, value: bytes) -> int:
    """How many entries at the start of a column equal the one-byte value."""
    return len(column) - len(column.lstrip(value))


def _checksums_zero(raw: bytes, record: int, count: int) -> bool:
    """Whether the bytes of every data record sum to 0 modulo 256.

    Each column is spread into 16-bit lanes of one big integer; adding the
    columns sums all records at once without carries between lanes. The byte
    count and type columns are already known (length and 0).
    """
    lanes = bytearray(2 * count)
    total = int.from_bytes(bytes((record - 5, 0)) * count, "little")
    for column in (1, 2, *range(4, record)):
        lanes[0::2] = raw[column::record]
        total += int.from_bytes(lanes, "little")
    return total.to_bytes(2 * count, "little")[0::2] == bytes(count)


def _contiguous(offsets: bytearray, table: bytes, index: int) -> int:
    """How many leading records sit at their expected back-to-back offsets."""
    expected = table[2 * index:2 * index + len(offsets)]
    if offsets == expected:
        return len(offsets) // 2
    differ = int.from_bytes(offsets, "big") ^ int.from_bytes(expected, "big")
    return (8 * len(offsets) - differ.bit_length()) // 16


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
    # PlatformIO files use ${...} references and % freely, and repeat sections.
    reader = configparser.ConfigParser(interpolation=None, strict=False,
                                       delimiters=("=", ":"), comment_prefixes=("#", ";"))
    try:
        # Universal newlines, as for any text file: old editors end lines with CR alone.
        reader.read_file(io.StringIO(text, newline=None), source=str(ini))
    except configparser.Error as exc:
        raise FormatError(str(exc)) from None
    targets = tuple(section[4:] for section in reader.sections() if section.startswith("env:"))
    listed = reader.get("platformio", "default_envs", fallback="")
    # Names are separated by commas or line ends, as PlatformIO reads them.
    defaults = tuple(name.strip() for name in re.split(r"[,\n]", listed) if name.strip())
    return targets, defaults


# --- Sources ---------------------------------------------------------------------------

NO_PROJECT = ("No project found in this folder (looked for platformio.ini, CMakeLists.txt, "
              "a .ino sketch and build/flasher_args.json)")
# Files that name a project rather than being firmware: each stands for its folder.
_MARKER_NAMES = ("platformio.ini", "cmakelists.txt", "flasher_args.json")
_QUOTES = ('"', "'")
if os.name == "nt":
    from nturl2path import url2pathname as _url2pathname  # drive letters and shares
else:
    _url2pathname = urllib.parse.unquote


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
        address = urllib.parse.urlsplit(value)
        host = "" if address.netloc.lower() in ("", "localhost") else "//" + address.netloc
        value = _url2pathname(host + address.path)
    path = Path(value).expanduser() if value.startswith("~") else Path(value)
    name = path.name.casefold()
    if (name in _MARKER_NAMES or _extension(name) in _SKETCH_EXTENSIONS) and path.is_file():
        return path.parent
    return path
