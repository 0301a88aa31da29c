"""Arm chips through a debug probe: the parts that can be identified, the commands of the
three probe tools, probes that only a tool can list, and the interlocks around a write.

Every tool is asked the same things the same way: the chip's own identification, flash size
and read-out protection registers are read into files, so the chip is named by what it
reports and not by what the tool was told; the read-back is our own, range by range.
"""
from __future__ import annotations

import re
import shutil
import struct
import tempfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, replace
from pathlib import Path

from tuftwillow import contents, devices, engine, formats, tools
from tuftwillow.devices import CMSIS_DAP, J_LINK, ST_LINK, Device
from tuftwillow.errors import DeviceError, NotVerified, PlanError, ToolFailed

CUBE, PYOCD, OPENOCD = "STM32", "pyOCD", "OpenOCD"  # catalog names
AUTO = "auto"  # no tool chosen: the first installed one that serves part and probe
ARM_MACHINE = formats.ARM_MACHINE
FLASH_LIMIT = 16 << 20  # more internal flash than any part here has
READS_PER_COMMAND = 64  # read-back ranges per tool start: keeps command lines short

# Sentences for what the tools report; the tool's own line stays in the job log.
NO_PROBE = "No debug probe is connected. Connect the probe by USB and try again."
PROBE_BUSY = ("The debug probe is connected but could not be opened: another program may "
              "hold it (a debugger, an IDE or another flasher), or its driver is missing. "
              "Close that program and try again.")
NO_TARGET = ("The target does not answer. Check the wiring between probe and board (SWDIO, "
             "SWCLK, GND) and the board's power.")
PROTECTED = ("The chip is read-out protected. Remove the protection with the chip vendor's "
             "tool (this erases the chip), then try again.")
WRONG_CHIP = "This chip is {found}, not {expected}"
NOT_IDENTIFIED = "The chip could not be identified; write blocked"
OUTSIDE = ("The image does not lie inside the chip's flash ({start}\u2013{end}); "
           "nothing was written")

SELECT_PROBE = "Select a debug probe (ST-LINK, CMSIS-DAP or J-Link)"
ENTER_PART = "Enter the chip's part name, for example stm32f411ce"
UNKNOWN_PART = "{part} cannot be identified through a probe here; known are {known}"
IMAGE_KINDS = "A debug probe writes an Arm ELF, an Intel HEX or a raw BIN image"
NOT_ARM = "This ELF image is not for Arm ({detail})"
BIN_ADDRESS = "Enter the flash address of this BIN (for example 0x08000000); it is never guessed"
NO_TOOL = ("No debug-probe tool found: install pyOCD, OpenOCD or STM32CubeProgrammer "
           "(see Toolchains)")
CUBE_STM32_ONLY = "STM32CubeProgrammer programs STM32 chips through an ST-LINK only"
UNKNOWN_TOOL = "Choose {tools} as the probe tool, or auto"

# What the tools write when they cannot open the probe or reach the chip (their own wording;
# STM32CubeProgrammer's is not known here). The lines differ, so all are looked for.
_NO_PROBE_LINES = (
    # OpenOCD: ST-LINK, ST-LINK with another serial number, CMSIS-DAP
    "Error: open failed", "ST-LINK open failed", "unable to find a matching CMSIS-DAP device",
    "No connected debug probes",  # pyOCD
)
_NO_TARGET_LINES = (
    "init mode failed (unable to connect to the target)",  # OpenOCD, ST-LINK
    "Error connecting DP: cannot read IDR",  # OpenOCD, CMSIS-DAP
    "SWD/JTAG communication failure",  # pyOCD
)
_OPENOCD_INTERFACES = {ST_LINK: "interface/stlink.cfg", CMSIS_DAP: "interface/cmsis-dap.cfg",
                       J_LINK: "interface/jlink.cfg"}
_PART = re.compile(r"[a-z][a-z0-9_]*")
_READBACK_FILE = re.compile(r"readback-(\d+)\.bin")
_STAGED = {"ELF": "firmware.elf", "HEX": "firmware.hex", "BIN": "firmware.bin"}


# --- chips -----------------------------------------------------------------------------

@dataclass(frozen=True)
class Register:
    address: int
    length: int


@dataclass(frozen=True)
class Family:
    """How a chip family names itself: registers the debugger reads without running code."""

    prefix: str
    openocd: str  # OpenOCD's target configuration
    flash_base: int
    ident: Register
    id_mask: int
    names: Mapping[int, str]  # identification value -> the chip as its maker names it
    size: Register  # 2 bytes: KiB; 8 bytes: page size and page count
    lock: Register
    lock_shift: int
    lock_mask: int
    open_values: frozenset[int]  # protection field values that leave the flash readable

    @property
    def stm32(self) -> bool:
        return self.prefix.startswith("stm32")


FAMILIES = (
    Family("stm32f4", "target/stm32f4x.cfg", 0x0800_0000, Register(0xE004_2000, 4), 0xFFF,
           {0x413: "STM32F405/407/415/417", 0x419: "STM32F42x/43x", 0x421: "STM32F446",
            0x423: "STM32F401xB/C", 0x431: "STM32F411xC/E", 0x433: "STM32F401xD/E",
            0x441: "STM32F412", 0x458: "STM32F410"},
           Register(0x1FFF_7A22, 2), Register(0x4002_3C14, 4), 8, 0xFF, frozenset({0xAA})),
    Family("stm32f1", "target/stm32f1x.cfg", 0x0800_0000, Register(0xE004_2000, 4), 0xFFF,
           {0x410: "STM32F10x medium-density", 0x412: "STM32F10x low-density",
            0x414: "STM32F10x high-density", 0x430: "STM32F10x XL-density"},
           Register(0x1FFF_F7E0, 2), Register(0x4002_201C, 4), 1, 1, frozenset({0})),
    Family("stm32g0", "target/stm32g0x.cfg", 0x0800_0000, Register(0x4001_5800, 4), 0xFFF,
           {0x460: "STM32G07x/08x", 0x466: "STM32G03x/04x", 0x467: "STM32G0Bx/0Cx"},
           Register(0x1FFF_75E0, 2), Register(0x4002_2020, 4), 0, 0xFF, frozenset({0xAA})),
    Family("nrf52", "target/nrf52.cfg", 0, Register(0x1000_0100, 4), 0xFFFF_FFFF,
           {0x52832: "nRF52832", 0x52833: "nRF52833", 0x52840: "nRF52840"},
           Register(0x1000_0010, 8), Register(0x1000_1208, 4), 0, 0xFF,
           frozenset(range(1, 256))),
)

# Part name prefixes (as the tools name parts) and the identification values they carry.
PART_IDS: Mapping[str, frozenset[int]] = {
    "stm32f401": frozenset({0x423, 0x433}), "stm32f405": frozenset({0x413}),
    "stm32f407": frozenset({0x413}), "stm32f410": frozenset({0x458}),
    "stm32f411": frozenset({0x431}), "stm32f412": frozenset({0x441}),
    "stm32f446": frozenset({0x421}),
    "stm32f103": frozenset({0x410, 0x412, 0x414, 0x430}),
    "stm32g030": frozenset({0x466}), "stm32g031": frozenset({0x466}),
    "stm32g041": frozenset({0x466}), "stm32g070": frozenset({0x460}),
    "stm32g071": frozenset({0x460}), "stm32g081": frozenset({0x460}),
    "stm32g0b1": frozenset({0x467}),
    "nrf52832": frozenset({0x52832}), "nrf52833": frozenset({0x52833}),
    "nrf52840": frozenset({0x52840}),
}
KNOWN_PARTS = tuple(PART_IDS)


@dataclass(frozen=True)
class Part:
    name: str
    family: Family
    ids: frozenset[int]


def part(name: str) -> Part:
    """The part a typed name stands for, or the plan failure that says what is known."""
    name = name.strip().lower()
    if not name:
        raise PlanError(ENTER_PART)
    prefix = next((p for p in PART_IDS if name.startswith(p)), None)
    if prefix is None or not _PART.fullmatch(name):
        raise PlanError(UNKNOWN_PART.format(part=name, known=", ".join(KNOWN_PARTS)))
    family = next(f for f in FAMILIES if prefix.startswith(f.prefix))
    return Part(name, family, PART_IDS[prefix])


@dataclass(frozen=True)
class Chip:
    """What the chip reported through the probe."""

    name: str
    flash_base: int
    flash_size: int


# Files the identify command leaves in the work folder, read in this order: the protection
# register first, as it is readable even when the rest is not.
IDENTIFY_FILES = ("lock.bin", "id.bin", "size.bin")


def identify_reads(family: Family) -> tuple[tuple[str, Register], ...]:
    return tuple(zip(IDENTIFY_FILES, (family.lock, family.ident, family.size)))


def identified(wanted: Part, work: Path) -> Chip:
    """The chip from the registers the identify command read; stops a write on any doubt."""
    values = []
    for name, register in identify_reads(wanted.family):
        try:
            data = (work / name).read_bytes()
        except OSError:
            data = b""
        if len(data) != register.length:
            raise NotVerified(NOT_IDENTIFIED)
        values.append(data)
    lock, ident, size = values
    family = wanted.family
    protection = (int.from_bytes(lock, "little") >> family.lock_shift) & family.lock_mask
    if protection not in family.open_values:
        raise NotVerified(PROTECTED)
    value = int.from_bytes(ident, "little") & family.id_mask
    found = family.names.get(value, f"a chip with id 0x{value:03X}")
    if value not in wanted.ids:
        raise NotVerified(WRONG_CHIP.format(found=found, expected=wanted.name))
    if len(size) == 2:
        capacity = int.from_bytes(size, "little") * 1024
    else:
        page, count = struct.unpack("<II", size)
        capacity = page * count
    # erased or unreadable registers give no size, or one no chip of these families has
    if not capacity or capacity == 0xFFFF * 1024 or capacity > FLASH_LIMIT:
        raise NotVerified(NOT_IDENTIFIED)
    return Chip(found, family.flash_base, capacity)


def inside(chip: Chip, ranges: Sequence[tuple[int, int]]) -> None:
    """Refuse an image with any byte outside the flash the chip reported."""
    end = chip.flash_base + chip.flash_size
    if any(start < chip.flash_base or stop > end for start, stop in ranges):
        raise NotVerified(OUTSIDE.format(start=f"0x{chip.flash_base:08X}", end=f"0x{end:08X}"))


# --- image contents ---------------------------------------------------------------------

def image_runs(kind: str, data: bytes, address: int | None) -> list[contents.Segment]:
    """The image's bytes as contiguous runs by address: a BIN at its typed address."""
    return [(address or 0, data)] if kind == "BIN" else contents.segments(kind, data)


def staged_name(kind: str) -> str:
    """The private copy's file name: the extension tells the tools the format."""
    return _STAGED[kind]


def checked_image(path: Path, address: str) -> tuple[formats.Image, int | None]:
    """The analysed image and, for a BIN, its typed address; other kinds take none."""
    image = formats.inspect_file(path)
    if image.kind not in _STAGED:
        raise PlanError(IMAGE_KINDS)
    if image.kind == "ELF" and image.machine != ARM_MACHINE:
        raise PlanError(NOT_ARM.format(detail=image.detail))
    if image.kind != "BIN":
        return image, None
    if not address.strip():
        raise PlanError(BIN_ADDRESS)
    return image, engine.parse_address(address)


# --- tools -----------------------------------------------------------------------------

def choose_tool(wanted: Part, probe: Device, chosen: str, order: Sequence[str],
                overrides: Mapping[str, str] | None = None) -> tuple[str, str]:
    """(tool name, executable): the user's choice, else the first installed of `order` that
    serves the part and the probe (STM32CubeProgrammer: an STM32 part on an ST-LINK)."""
    if chosen and chosen != AUTO:
        if chosen not in order:
            raise PlanError(UNKNOWN_TOOL.format(tools=", ".join(order)))
        if chosen == CUBE and not (wanted.family.stm32 and probe.probe == ST_LINK):
            raise PlanError(CUBE_STM32_ONLY)
        return chosen, engine.require(chosen, overrides)
    for name in order:
        if name == CUBE and not (wanted.family.stm32 and probe.probe == ST_LINK):
            continue
        path = tools.resolve(name, overrides)
        if path:
            return name, path
    raise PlanError(NO_TOOL)


@dataclass(frozen=True)
class Calls:
    """The argument lists of one tool for one probe and part; files are relative to the
    work folder, where every command runs."""

    tool: str
    exe: str
    probe: Device
    part: Part

    def version(self) -> tuple[str, ...]:
        return (self.exe, "--version")

    def identify(self) -> tuple[str, ...]:
        return self._reads(identify_reads(self.part.family))

    def program(self, staged: str, address: int | None) -> tuple[str, ...]:
        at = () if address is None else (hex(address),)
        if self.tool == PYOCD:
            base = ("--base-address", hex(address), "--format", "bin") if at else ()
            return (self.exe, "load", *self._pyocd_head(), *base, "--no-reset", staged)
        if self.tool == OPENOCD:
            return (*self._openocd_head(), "-c", " ".join(("program", staged, "exit", *at)))
        return (*self._cube_head(), "--download", staged, *at)

    def read_back(self, spans: Sequence[tuple[int, int, int]]) -> tuple[str, ...]:
        """(index, start, length) spans into readback-{index}.bin."""
        return self._reads(tuple((f"readback-{index}.bin", Register(start, length))
                                 for index, start, length in spans))

    def reset(self) -> tuple[str, ...]:
        if self.tool == PYOCD:
            return (self.exe, "reset", *self._pyocd_head())
        if self.tool == OPENOCD:
            return (*self._openocd_head(), "-c", "init", "-c", "reset run", "-c", "shutdown")
        return (*self._cube_head(), "--start", hex(self.part.family.flash_base))

    def _reads(self, reads: Sequence[tuple[str, Register]]) -> tuple[str, ...]:
        if self.tool == PYOCD:
            saves = [arg for name, r in reads
                     for arg in ("-c", f"savemem 0x{r.address:08X} {r.length} {name}")]
            return (self.exe, "cmd", *self._pyocd_head(), "-M", "under-reset", *saves)
        if self.tool == OPENOCD:
            dumps = [arg for name, r in reads
                     for arg in ("-c", f"dump_image {name} 0x{r.address:08X} {r.length}")]
            return (*self._openocd_head(), "-c", "init", "-c", "reset halt", *dumps,
                    "-c", "shutdown")
        uploads = [arg for name, r in reads
                   for arg in ("--upload", f"0x{r.address:08X}", str(r.length), name)]
        return (*self._cube_head(), *uploads)

    def _pyocd_head(self) -> tuple[str, ...]:
        return ("-t", self.part.name, "-u", self.probe.serial, "-W")

    def _openocd_head(self) -> tuple[str, ...]:
        return (self.exe, "-f", _OPENOCD_INTERFACES[self.probe.probe],
                "-c", f"adapter serial {self.probe.serial}", "-f", self.part.family.openocd)

    def _cube_head(self) -> tuple[str, ...]:
        return (self.exe, "--connect", "port=SWD", "mode=UR", f"sn={self.probe.serial}")


def read_spans(segments: Sequence[contents.Segment]) -> list[list[tuple[int, int, int]]]:
    """The image's runs as (index, start, length), grouped per read-back command."""
    spans = [(index, start, len(data)) for index, (start, data) in enumerate(segments)]
    return [spans[i:i + READS_PER_COMMAND] for i in range(0, len(spans), READS_PER_COMMAND)]


def check_reads(work: Path, args: Sequence[str], runs: Sequence[contents.Segment]) -> None:
    """Fail unless every readback file the command named holds exactly its run's bytes."""
    named = [int(match.group(1)) for arg in args for match in _READBACK_FILE.finditer(arg)]
    files = {runs[index][0]: work / f"readback-{index}.bin" for index in named}

    def read(start: int, length: int) -> bytes:
        try:
            return files[start].read_bytes()[:length]
        except OSError:
            return b""  # no file: nothing was read back

    contents.compare([runs[index] for index in named], read)


def recognised(output: str, still_there: Callable[[], bool]) -> str:
    """The sentence for a failure the tool's output shows, or "" when none is known.
    A probe the tool cannot open while it is still connected is held by another program
    (or lacks its driver)."""
    if any(line in output for line in _NO_PROBE_LINES):
        return PROBE_BUSY if still_there() else NO_PROBE
    if any(line in output for line in _NO_TARGET_LINES):
        return NO_TARGET
    return ""


# --- the plan and its execution ----------------------------------------------------------

WORK = engine.WORK  # every command runs in the job's private folder
RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"


def plan(method: str, path: Path, device: Device | None, target: str, address: str,
         overrides: Mapping[str, str] | None, tool: str, order: Sequence[str]) -> engine.Plan:
    """Check the choices in the order the user can act on them and give the plan."""
    if device is None or not device.probe or not device.serial:
        raise PlanError(SELECT_PROBE)
    image, start = checked_image(path, address)
    wanted = part(target)
    name, exe = choose_tool(wanted, device, tool, order, overrides)
    calls = Calls(name, exe, device, wanted)
    segments = image_runs(image.kind, formats.read_regular(path), start)
    commands = [
        engine.Command("Tool version", calls.version(), cwd=WORK, timeout=30,
                       role=engine.Role.VERSION),
        engine.Command("Identify the chip", calls.identify(), cwd=WORK, timeout=60,
                       role=engine.Role.IDENTIFY),
        engine.Command("Program", calls.program(staged_name(image.kind), start), cwd=WORK,
                       writing=True, role=engine.Role.PROGRAM),
    ]
    commands += [engine.Command("Read back", calls.read_back(group), cwd=WORK, writing=True,
                                role=engine.Role.READ_BACK)
                 for group in read_spans(segments)]
    commands.append(engine.Command("Reset and run", calls.reset(), cwd=WORK, timeout=60))
    lowest = start if start is not None else min(run[0] for run in segments)
    region = engine.Region(lowest, path, image.size, image.sha256)
    return engine.Plan(method, path, device, wanted.name, start, tuple(commands), (region,),
                       RESULT, verified=True, executor=execute)


def execute(plan: engine.Plan, runner: engine.Runner) -> str:
    """Carry out the plan in a private work folder that is gone afterwards."""
    devices.ensure_present(plan.device, devices.probe_lister())
    work = Path(tempfile.mkdtemp(prefix=engine.WORK_PREFIX))
    try:
        return carry_out(plan, runner, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def carry_out(plan: engine.Plan, runner: engine.Runner, work: Path) -> str:
    """Run the plan in the work folder: a private copy, the chip named by its registers,
    the image inside its flash, the probe re-checked before each write, every range read
    back and compared."""
    [copy] = engine.stage(plan, work)
    kind = formats.inspect_file(copy).kind
    data = copy.read_bytes()
    copy.replace(work / staged_name(kind))  # the name the commands give the tools
    segments = image_runs(kind, data, plan.address)
    wanted = part(plan.target)
    lister = devices.probe_lister()
    chip: Chip | None = None
    for command in plan.commands:
        if command.writing:
            devices.ensure_present(plan.device, lister)
        if command.role is engine.Role.PROGRAM:
            if chip is None:
                raise NotVerified(NOT_IDENTIFIED)
            inside(chip, [(start, start + len(run)) for start, run in segments])
        _run(runner, replace(command, cwd=str(work)), plan.device, lister)
        if command.role is engine.Role.IDENTIFY:
            chip = identified(wanted, work)
            runner.line(f"Confirmed MCU: {chip.name}, {chip.flash_size // 1024} KiB flash "
                        f"at 0x{chip.flash_base:08X}")
        elif command.role is engine.Role.READ_BACK:
            check_reads(work, command.args, segments)
    return RESULT


def _run(runner: engine.Runner, command: engine.Command, probe: Device,
         lister: str | None) -> str:
    """Run one command; what the tool reports about probe or target becomes a sentence,
    also when it ends with status 0 (pyOCD's commander does after an error)."""
    seen: list[str] = []
    emit = runner.emit

    def tee(kind: str, value) -> None:
        if kind == "log":
            seen.append(value)
        emit(kind, value)

    runner.emit = tee
    try:
        output = runner.run(command)
    except ToolFailed as exc:
        found = _failure(command.phase, "".join(seen), probe, lister)
        if found is not None:
            raise found from exc
        raise
    finally:
        runner.emit = emit
    found = _failure(command.phase, output, probe, lister)
    if found is not None:
        raise found
    return output


def _failure(phase: str, output: str, probe: Device, lister: str | None) -> ToolFailed | None:
    sentence = recognised(output, lambda: _still_there(probe, lister))
    return ToolFailed(sentence, phase=phase) if sentence else None


def _still_there(probe: Device, lister: str | None) -> bool:
    try:
        devices.ensure_present(probe, lister)
    except DeviceError:
        return False
    return True
