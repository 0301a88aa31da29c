"""Function, file and line of a code address, read from the ELF itself.

The symbols and the DWARF line table come through pyelftools, so decoding a crash needs no
toolchain program. Reading a large ELF takes seconds: callers read each file once, on a
worker, and keep the table by the file's SHA-256 (`LineTables`).
"""

from __future__ import annotations

import bisect
import hashlib
import os
import threading
from dataclasses import dataclass
from pathlib import Path

from .errors import FormatError

MACHINES = {"EM_XTENSA": "xtensa", "EM_RISCV": "riscv"}
MISSING_LIBRARY = "Crash decoding needs pyelftools; install requirements.txt"
SHF_EXECINSTR = 0x4
_FUNCTION_TAGS = ("DW_TAG_subprogram", "DW_TAG_inlined_subroutine")


@dataclass(frozen=True)
class Location:
    """Where an address lies: function "??" and line 0 when the ELF does not say."""

    function: str
    file: str
    line: int


def available() -> bool:
    """Whether the ELF reader can be loaded here."""
    try:
        import elftools.elf.elffile  # noqa: F401
    except ImportError:
        return False
    return True


def file_sha256(path: str | os.PathLike[str]) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class LineTable:
    """The code ranges, functions and line rows of one ELF, sorted for lookups."""

    def __init__(self, path: str | os.PathLike[str], sha256: str = "") -> None:
        from elftools.common.exceptions import DWARFError, ELFError
        from elftools.elf.elffile import ELFFile

        self.path = Path(path)
        self.sha256 = sha256 or file_sha256(path)
        try:
            with open(path, "rb") as stream:
                elf = ELFFile(stream)
                self.machine = MACHINES.get(elf["e_machine"], str(elf["e_machine"]))
                self._code = sorted((s["sh_addr"], s["sh_addr"] + s["sh_size"])
                                    for s in elf.iter_sections()
                                    if s["sh_flags"] & SHF_EXECINSTR and s["sh_size"])
                self._rows = _line_rows(elf) if elf.has_dwarf_info() else []
                self._functions = _functions(elf)
                self._symbols = _symbols(elf)
        # What the library raises for a file damaged after its header, besides its own
        # errors: a size or reference that leads nowhere fails wherever it is used.
        except (ELFError, DWARFError, ValueError, KeyError, IndexError, AttributeError,
                TypeError, AssertionError, NotImplementedError, OverflowError) as err:
            raise FormatError(f"{self.path.name} cannot be read as an ELF file") from err
        self._row_starts = [row[0] for row in self._rows]
        self._function_starts = [function[0] for function in self._functions]
        self._symbol_starts = [symbol[0] for symbol in self._symbols]

    def in_code(self, address: int) -> bool:
        """Whether the address falls inside an executable section of the ELF."""
        index = bisect.bisect_right(self._code, (address, 1 << 64)) - 1
        return index >= 0 and self._code[index][0] <= address < self._code[index][1]

    def locate(self, address: int) -> Location | None:
        """The function and line of the address, or None when the ELF knows neither."""
        function = self._function(address)
        file, line = self._line(address)
        if function is None and not line:
            return None
        return Location(function or "??", file, line)

    def _line(self, address: int) -> tuple[str, int]:
        index = bisect.bisect_right(self._row_starts, address) - 1
        # Sequences may overlap (discarded sections left at address 0): look back a little.
        for start, end, file, line in reversed(self._rows[max(0, index - 8):index + 1]):
            if start <= address < end:
                return file, line
        return "", 0

    def _function(self, address: int) -> str | None:
        # The innermost range wins, as an inlined call names the function it came from.
        index = bisect.bisect_right(self._function_starts, address)
        best: tuple[int, str] | None = None
        for start, end, name in self._functions[max(0, index - 64):index]:
            if start <= address < end and (best is None or end - start < best[0]):
                best = (end - start, name)
        if best:
            return best[1]
        # Padding after a function and code without debug information take the nearest
        # function symbol below them within the same section, as addr2line does.
        index = bisect.bisect_right(self._symbol_starts, address) - 1
        section = bisect.bisect_right(self._code, (address, 1 << 64)) - 1
        if index < 0 or not self.in_code(address) or self._symbols[index][0] < self._code[section][0]:
            return None
        return self._symbols[index][1]


def _line_rows(elf) -> list[tuple[int, int, str, int]]:
    dwarf = elf.get_dwarf_info()
    rows: list[tuple[int, int, str, int]] = []
    for unit in dwarf.iter_CUs():
        program = dwarf.line_program_for_CU(unit)
        if program is None:
            continue
        names = _file_names(program, unit)
        previous = None
        for entry in program.get_entries():
            state = entry.state
            if state is None:
                continue
            if previous is not None and state.address > previous.address:
                rows.append((previous.address, state.address,
                             names.get(previous.file, "??"), previous.line))
            previous = None if state.end_sequence else state
    rows.sort()
    return rows


def _file_names(program, unit) -> dict[int, str]:
    version = program["version"]
    directories = [_text(d) for d in program["include_directory"]]
    top = unit.get_top_DIE()
    comp_dir = _text(top.attributes["DW_AT_comp_dir"].value) \
        if "DW_AT_comp_dir" in top.attributes else ""
    names = {}
    # DWARF 5 numbers files and directories from 0, with directory 0 the build folder;
    # earlier versions number files from 1 and put the build folder at directory 0 implicitly.
    first = 0 if version >= 5 else 1
    for index, entry in enumerate(program["file_entry"], start=first):
        name = _text(entry.name)
        if version >= 5:
            folder = directories[entry.dir_index] if entry.dir_index < len(directories) else ""
        else:
            folder = comp_dir if entry.dir_index == 0 else directories[entry.dir_index - 1]
        if folder and not name.startswith("/") and not name[1:3] == ":\\":
            name = f"{folder}/{name}"
        names[index] = name
    return names


def _functions(elf) -> list[tuple[int, int, str]]:
    found: list[tuple[int, int, str]] = []
    if elf.has_dwarf_info():
        dwarf = elf.get_dwarf_info()
        for unit in dwarf.iter_CUs():
            for die in unit.iter_DIEs():
                if die.tag in _FUNCTION_TAGS:
                    name = _die_name(die)
                    for start, end in _die_ranges(die, dwarf, unit):
                        if name and end > start:
                            found.append((start, end, name))
    found.sort()
    return found


def _symbols(elf) -> list[tuple[int, str]]:
    table = elf.get_section_by_name(".symtab")
    return sorted((symbol["st_value"], symbol.name)
                  for symbol in (table.iter_symbols() if table is not None else ())
                  if symbol["st_info"]["type"] == "STT_FUNC" and symbol.name)


def _die_name(die) -> str:
    for _hop in range(4):
        attributes = die.attributes
        if "DW_AT_name" in attributes:
            return _text(attributes["DW_AT_name"].value)
        for link in ("DW_AT_abstract_origin", "DW_AT_specification"):
            if link in attributes:
                die = die.get_DIE_from_attribute(link)
                break
        else:
            return ""
    return ""


def _die_ranges(die, dwarf, unit) -> list[tuple[int, int]]:
    attributes = die.attributes
    if "DW_AT_low_pc" in attributes and "DW_AT_high_pc" in attributes:
        low = attributes["DW_AT_low_pc"].value
        high = attributes["DW_AT_high_pc"]
        # high_pc is an address in its address form, else a length from low_pc.
        return [(low, high.value if high.form == "DW_FORM_addr" else low + high.value)]
    if "DW_AT_ranges" in attributes:
        lists = dwarf.range_lists()
        if lists is None:
            return []
        top = unit.get_top_DIE().attributes
        base = top["DW_AT_low_pc"].value if "DW_AT_low_pc" in top else 0
        spans = []
        for entry in lists.get_range_list_at_offset(attributes["DW_AT_ranges"].value, cu=unit):
            if hasattr(entry, "begin_offset"):
                offset = 0 if getattr(entry, "is_absolute", False) else base
                spans.append((offset + entry.begin_offset, offset + entry.end_offset))
            elif hasattr(entry, "base_address"):
                base = entry.base_address
        return spans
    return []


def _text(value) -> str:
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


class LineTables:
    """Line tables read once per ELF, keyed by its SHA-256; shared by a page's decodes."""

    def __init__(self, keep: int = 4) -> None:
        self._keep = keep
        self._tables: dict[str, LineTable] = {}
        self._lock = threading.Lock()

    def get(self, path: str | os.PathLike[str]) -> LineTable:
        sha256 = file_sha256(path)
        with self._lock:
            table = self._tables.get(sha256)
        if table is None:
            table = LineTable(path, sha256)
            with self._lock:
                self._tables[sha256] = table
                while len(self._tables) > self._keep:
                    self._tables.pop(next(iter(self._tables)))
        return table
