"""ESP panics found in a serial stream, their frames, and the ELF that can decode them.

`PanicReader` takes the monitor's text as it arrives, in pieces of any size, and gives a
`Panic` once a report is complete. `decoded_lines` turns one into the lines the monitor shows
after it; `elf_for` finds the build's ELF for a flashed source.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass
from pathlib import Path

from .elflines import LineTable

ELF_MAGIC = b"\x7fELF"
MISMATCH = "This board runs a different build than {elf}"
POSSIBLE = "Possible frames from the stack memory:"
FRAME = "#{n} 0x{address:08x} in {function}"
MAX_PENDING = 4096  # characters of an unfinished line kept; a longer one is no report line
MAX_REPORT_LINES = 400  # a report that never ends is given up

_START = re.compile(r"Guru Meditation Error|register dump:|abort\(\) was called|"
                    r"Backtrace:|Stack memory:")
_REGISTER = re.compile(r"\b(PC|MEPC|RA)\s*:\s*(0x[0-9a-fA-F]{8})")
_BACKTRACE = re.compile(r"Backtrace:\s*((?:0x[0-9a-fA-F]{8}:0x[0-9a-fA-F]{8}\s*)+)")
_PAIR = re.compile(r"(0x[0-9a-fA-F]{8}):0x[0-9a-fA-F]{8}")
_MEMORY = re.compile(r"^\s*([0-9a-fA-F]{8}):((?:\s+0x[0-9a-fA-F]{8})+)\s*$")
_WORD = re.compile(r"0x([0-9a-fA-F]{8})")
_BUILD = re.compile(r"ELF file SHA256:\s*([0-9a-fA-F]+)")
_END = re.compile(r"Rebooting\.\.\.|CPU halted\.|ELF file SHA256:")


@dataclass(frozen=True)
class Frame:
    address: int
    possible: bool = False  # a stack word that may be a return address, not a traced frame


@dataclass(frozen=True)
class Panic:
    arch: str  # "xtensa" or "riscv"
    frames: tuple[Frame, ...]
    build: str  # the "ELF file SHA256" digits the board printed last, "" when none


class PanicReader:
    """Collects the lines of a panic report and gives it whole when it ends."""

    def __init__(self) -> None:
        self._pending = ""
        self._report: list[str] | None = None
        self.build = ""

    def feed(self, text: str) -> list[Panic]:
        found: list[Panic] = []
        text = self._pending + text
        lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        self._pending = lines.pop()[-MAX_PENDING:]
        for line in lines:
            found.extend(self._line(line))
        return found

    def flush(self) -> list[Panic]:
        """Ends an open report, as when the port goes quiet or closes."""
        found = self._line(self._pending) if self._pending else []
        self._pending = ""
        return found + self._finish()

    def _line(self, line: str) -> list[Panic]:
        build = _BUILD.search(line)
        if build:
            self.build = build.group(1).lower()
        if self._report is None:
            if not _START.search(line):
                return []
            self._report = []
        elif line.startswith("Guru Meditation Error"):
            done = self._finish()
            self._report = [line]
            return done
        self._report.append(line)
        if _END.search(line) or len(self._report) > MAX_REPORT_LINES:
            return self._finish()
        return []

    def _finish(self) -> list[Panic]:
        report, self._report = self._report, None
        if not report:
            return []
        panic = _parse(report, self.build)
        return [panic] if panic.frames else []


def _parse(report: list[str], build: str) -> Panic:
    registers: dict[str, int] = {}
    traced: list[int] = []
    stack: list[int] = []
    for line in report:
        for name, value in _REGISTER.findall(line):
            registers.setdefault(name, int(value, 16))
        trace = _BACKTRACE.search(line)
        if trace:
            traced.extend(int(pc, 16) for pc in _PAIR.findall(trace.group(1)))
        memory = _MEMORY.match(line)
        if memory:
            stack.extend(int(word, 16) for word in _WORD.findall(memory.group(2)))
    if "MEPC" in registers:
        frames = [Frame(registers["MEPC"])]
        if "RA" in registers:
            frames.append(Frame(registers["RA"]))
        frames += [Frame(word, possible=True) for word in stack]
        return Panic("riscv", tuple(frames), build)
    head = [registers["PC"]] if "PC" in registers else []
    # The backtrace starts at the faulting PC again; show it once.
    if head and traced and traced[0] == head[0]:
        head = []
    return Panic("xtensa", tuple(Frame(pc) for pc in head + traced), build)


def decoded_lines(panic: Panic, table: LineTable, elf: Path | None = None) -> list[str]:
    """The lines shown after a panic: a build warning when needed, then one per frame.
    The warning names `elf`, the file decoded with (a table read once per content may have
    been read from a copy of it), else the file the table was read from."""
    lines = []
    if panic.build and not table.sha256.startswith(panic.build):
        lines.append(MISMATCH.format(elf=(elf or table.path).name))
    traced = [frame for frame in panic.frames if not frame.possible]
    possible = [frame for frame in panic.frames
                if frame.possible and table.in_code(frame.address)]
    for n, frame in enumerate(traced):
        lines.append(frame_line(n, frame.address, table))
    if possible:
        lines.append(POSSIBLE)
        for n, frame in enumerate(possible, start=len(traced)):
            lines.append(frame_line(n, frame.address, table))
    return lines


def frame_line(n: int, address: int, table: LineTable) -> str:
    where = table.locate(address)
    if where is None:
        return FRAME.format(n=n, address=address, function="?? ")
    text = FRAME.format(n=n, address=address, function=where.function)
    return f"{text} at {where.file}:{where.line}" if where.line else text


def elf_for(source: str | os.PathLike[str], environment: str = "") -> Path | None:
    """The ELF of the build a job flashed: the source itself, or its build output."""
    path = Path(source)
    try:
        if path.is_file():
            if _is_elf(path):
                return path
            return _esp_idf_elf(path.parent) or _esp_idf_elf(path.parent.parent) \
                or _esp_idf_elf(path.parent.parent.parent)
        if not path.is_dir():
            return None
        return (_esp_idf_elf(path) or _esp_idf_elf(path / "build")
                or _platformio_elf(path, environment) or _arduino_elf(path))
    except OSError:
        return None


def _is_elf(path: Path) -> bool:
    with open(path, "rb") as stream:
        return stream.read(4) == ELF_MAGIC


def _esp_idf_elf(folder: Path) -> Path | None:
    manifest = folder / "flasher_args.json"
    if not manifest.is_file():
        return None
    try:
        app = json.loads(manifest.read_text("utf-8")).get("app", {}).get("file", "")
    except (ValueError, AttributeError, RecursionError):
        app = ""
    if isinstance(app, str) and app:
        named = folder / (Path(app).stem + ".elf")
        if named.is_file():
            return named
    return _newest(folder.glob("*.elf"))


def _platformio_elf(folder: Path, environment: str) -> Path | None:
    builds = folder / ".pio" / "build"
    if environment:
        named = builds / environment / "firmware.elf"
        return named if named.is_file() else None
    return _newest(builds.glob("*/firmware.elf"))


def _arduino_elf(folder: Path) -> Path | None:
    return _newest([*folder.glob("build/*/*.ino.elf"), *folder.glob("build/*.ino.elf")])


def _newest(paths) -> Path | None:
    files = [path for path in paths if path.is_file()]
    return max(files, key=lambda path: path.stat().st_mtime) if files else None
