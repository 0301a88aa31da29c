"""Flash plans and their execution.

A plan is the complete, checked list of tool invocations for one job; execution runs it
with the device, image, chip and read-back interlocks around the tools.
"""
from __future__ import annotations

import codecs
import collections
import hashlib
import os
import queue
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
from collections.abc import Callable, Mapping
import dataclasses
from dataclasses import dataclass
from enum import Enum
from pathlib import Path

from tuftwillow import autodetect, devices, formats, processes, tools
from tuftwillow.errors import Cancelled, NotVerified, PlanError, ToolFailed, ToolTimedOut
from tuftwillow.devices import Device
from tuftwillow.terminal import Terminal

BUILD = "{build}"
READBACK = "{readback}"
CMAKE_BUILD_DIR = "tuftwillow-build"
WORK_PREFIX = "tw-flasher-"
SECTOR = 4096
ADDRESS_SPACE = 1 << 32

CHUNK = 65536
BATCH = 16  # reads at most before the runner looks at the clock again
READ_AHEAD = 64  # chunks between a Windows reader and the runner; a slower runner holds the tool back
TICK = 0.1
# Once the tool itself has ended, what it left behind may hold its output open for ever: the
# phase ends when the output ends or this much later, whichever comes first.
DRAIN = 2.0
FLUSH = 0.05  # output is gathered for at most this long before it is emitted
EVENT_TEXT = 65536  # characters in one "log" event at most, about
RETAIN_LIMIT = 2_000_000  # characters of a command's output kept for its interlock, the newest

ESPRESSIF_RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"
UPLOAD_RESULT = "Tool reported upload success; independent verification not confirmed"
BUILD_RESULT = "Build complete (not flashed): {build}"
NOT_A_PATH = "The source is not a file or folder name: it holds characters no path can hold"

_CHIP_NAME = re.compile(r"esp(?:32(?:[a-z][0-9]+)?|8266)")
_FQBN = re.compile(r"[\w.-]+:[\w.-]+:[\w.-]+(?::[\w.,=+/-]+)?")
_ENVIRONMENT = re.compile(r"[\w.-]+")
_ADDRESS = re.compile(r"(?:0[xX][0-9a-fA-F]+|[0-9]+)")
_CAPACITY = re.compile(r"Detected flash size:\s*(\d+)\s*(KB|MB|GB)\b", re.IGNORECASE)
_VERSION5 = re.compile(r"\besptool(?:\.py)?\s+v?5\.\d+", re.IGNORECASE)
_UNITS = {"KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}

Emit = Callable[[str, "Command | str"], None]


class Role(Enum):
    """What a command does; execution puts its interlocks around commands by role."""

    TOOL = "tool"  # a plain invocation with no interlock of its own
    VERSION = "version"  # esptool's version, gated to 5.x
    IDENTIFY = "identify"  # esptool names the chip and the flash capacity
    PROGRAM = "program"  # writes the image; needs a confirmed capacity that holds it
    READ_BACK = "read back"  # reads the written range back for the byte comparison
    COMPILE = "compile"
    UPLOAD = "upload"
    BUILD_UPLOAD = "build and upload"
    CONFIGURE = "configure"
    BUILD = "build"


@dataclass(frozen=True)
class Command:
    phase: str
    args: tuple[str, ...]
    cwd: str | None = None
    timeout: int = 600
    writing: bool = False
    role: Role = Role.TOOL


@dataclass(frozen=True)
class Plan:
    method: str
    source: Path
    device: Device | None
    target: str
    address: int | None
    commands: tuple[Command, ...]
    image_hash: str = ""


# --- plans -----------------------------------------------------------------------------

def parse_address(text: str) -> int:
    """An explicit flash address, decimal or 0x hexadecimal; nothing is guessed."""
    text = text.strip()
    if not _ADDRESS.fullmatch(text):
        raise PlanError("Enter an explicit address (decimal or 0x hexadecimal)")
    value = int(text[2:], 16) if text[:2] in ("0x", "0X") else int(text, 10)
    if value >= ADDRESS_SPACE:
        raise PlanError("Address out of range")
    return value


def require(name: str, overrides: Mapping[str, str] | None = None) -> str:
    """The tool's executable, or a failure telling the user where to set it up."""
    path = tools.resolve(name, overrides)
    if not path:
        raise PlanError(f"{name} tool missing; open Toolchains to locate/install it")
    return path


def make_plan(method: str, source: str | os.PathLike[str], device: Device | None = None,
              target: str = "", address: str = "",
              overrides: Mapping[str, str] | None = None) -> Plan:
    """Check the user's choices and turn them into an immutable plan, or fail with a message."""
    path = formats.source_path(source)
    if not tools.is_path(str(path)):
        raise PlanError(NOT_A_PATH)
    path = path.resolve()
    target = target.strip()
    record = _BY_LABEL.get(method)
    if record is None:
        raise PlanError("Unknown adapter")
    return record.build(method, path, device, target, address, overrides)


def _espressif_plan(method: str, path: Path, device: Device | None, target: str, address: str,
                    overrides: Mapping[str, str] | None) -> Plan:
    if device is None:
        raise PlanError("Select an explicitly identified serial port")
    image = formats.inspect_file(path)
    if image.kind != "BIN":
        raise PlanError("Espressif adapter accepts raw BIN only")
    chip = target or "auto"
    if chip != "auto" and not _CHIP_NAME.fullmatch(chip):
        raise PlanError("Enter the exact esptool chip name, e.g. esp32c5")
    start = parse_address(address)
    if start % SECTOR:
        raise PlanError("For this adapter use a 4 KiB aligned flash address")
    if start + image.size > ADDRESS_SPACE:
        raise PlanError("Image exceeds address space")
    esptool = require("Espressif", overrides)
    head = (esptool, "--chip", chip, "--port", device.port)
    commands = (
        Command("Tool version", (esptool, "version"), timeout=15, role=Role.VERSION),
        Command("Identify and read flash capacity", (*head, "flash-id"), timeout=45,
                role=Role.IDENTIFY),
        Command("Program", (*head, "write-flash", hex(start), str(path)), writing=True,
                role=Role.PROGRAM),
        Command("Read back", (*head, "read-flash", hex(start), str(image.size), READBACK),
                writing=True, role=Role.READ_BACK),
    )
    return Plan(method, path, device, chip, start, commands, image.sha256)


def _project(path: Path, expected: str) -> formats.Project:
    found = formats.project(path)
    if found is None or found.kind != expected:
        raise PlanError(f"No {expected} project detected at selected path")
    return found


def _arduino_plan(method: str, path: Path, device: Device | None, target: str, address: str,
                  overrides: Mapping[str, str] | None) -> Plan:
    root = str(_project(path, "Arduino").root)
    if device is None:
        raise PlanError("Select serial port")
    if not _FQBN.fullmatch(target):
        raise PlanError("Enter a valid Arduino FQBN (vendor:architecture:board)")
    cli = require("Arduino", overrides)
    commands = (
        Command("Compile", (cli, "compile", "--fqbn", target, "--output-dir", BUILD, root),
                cwd=root, timeout=1800, role=Role.COMPILE),
        Command("Upload with requested verification",
                (cli, "upload", "--fqbn", target, "--port", device.port, "--input-dir", BUILD,
                 "--verify", root), cwd=root, writing=True, role=Role.UPLOAD),
    )
    return Plan(method, path, device, target, None, commands)


def _platformio_plan(method: str, path: Path, device: Device | None, target: str, address: str,
                     overrides: Mapping[str, str] | None) -> Plan:
    found = _project(path, "PlatformIO")
    if device is None:
        raise PlanError("Select serial port; debug-probe and OTA upload are not supported here")
    if target not in found.targets or not _ENVIRONMENT.fullmatch(target):
        declared = ", ".join(found.targets)
        raise PlanError("Select a declared PlatformIO environment"
                        + (f": declared are {declared}" if declared else ""))
    pio = require("PlatformIO", overrides)
    root = str(found.root)
    # The build runs inside the upload target, so the whole phase counts as writing.
    command = Command("Build and upload",
                      (pio, "run", "-d", root, "-e", target, "-t", "upload", "--upload-port",
                       device.port), cwd=root, timeout=1800, writing=True,
                      role=Role.BUILD_UPLOAD)
    return Plan(method, path, device, target, None, (command,))


def _cmake_plan(method: str, path: Path, device: Device | None, target: str, address: str,
                overrides: Mapping[str, str] | None) -> Plan:
    root = str(_project(path, "CMake").root)
    cmake = require("CMake", overrides)
    commands = (
        Command("Configure", (cmake, "-S", root, "-B", BUILD), cwd=root, role=Role.CONFIGURE),
        Command("Build", (cmake, "--build", BUILD), cwd=root, timeout=1800, role=Role.BUILD),
    )
    return Plan(method, path, device, target, None, commands)


Builder = Callable[[str, Path, Device | None, str, str, Mapping[str, str] | None], Plan]


@dataclass(frozen=True)
class Method:
    """One programming method: what it serves, what the user fills in, how it is planned."""

    label: str
    serves: str  # the image kind ("BIN") or project kind that analysis derives it from
    caption: str  # the hint under the target and address entries
    build: Builder
    result: str  # the success text; "{build}" stands for the build folder
    from_image: bool = False  # `serves` is an image kind, not a project kind
    takes_target: bool = True
    takes_address: bool = False  # also: a blank address is refused before planning
    needs_device: bool = True
    needs_trust: bool = True  # the project's own scripts run, so the user must trust them
    auto_target: bool = False  # an empty target means "auto": esptool names the chip
    identifies_board: bool = False  # the board on the port is asked for; "auto" means nothing
    build_in_project: bool = False  # the build folder stays in the project, not the work folder
    # A success needs no further confirmation: read back here byte for byte, or not flashed.
    self_confirmed: bool = False


# The one place that names the methods; in the order the Flash page lists them.
METHOD_TABLE = (
    Method("Espressif BIN", "BIN", "Chip / Flash address", _espressif_plan, ESPRESSIF_RESULT,
           from_image=True, takes_address=True, needs_trust=False, auto_target=True,
           self_confirmed=True),
    Method("Arduino project", "Arduino", "Board (FQBN)", _arduino_plan, UPLOAD_RESULT,
           identifies_board=True),
    Method("PlatformIO project", "PlatformIO", "PlatformIO environment", _platformio_plan,
           UPLOAD_RESULT),
    Method("CMake build", "CMake", "Build only", _cmake_plan, BUILD_RESULT,
           takes_target=False, needs_device=False, build_in_project=True, self_confirmed=True),
)
_BY_LABEL = {method.label: method for method in METHOD_TABLE}
METHODS = tuple(_BY_LABEL)


def method_record(label: str) -> Method:
    """The record of a method label; fails with "Unknown adapter" for any other text."""
    found = _BY_LABEL.get(label)
    if found is None:
        raise PlanError("Unknown adapter")
    return found


def method_serving(kind: str, from_image: bool) -> Method | None:
    """The method that an analysed image or project of this kind selects, if any."""
    return next((m for m in METHOD_TABLE if m.serves == kind and m.from_image == from_image),
                None)


# --- running one command ---------------------------------------------------------------

class _Polled:
    """The tool's output pipe, read by the runner itself whenever the pipe has data."""

    def __init__(self, pipe) -> None:
        self.fd = pipe.fileno()
        os.set_blocking(self.fd, False)
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    def take(self, wait: float) -> list[bytes | None]:
        """What the pipe holds after waiting at most `wait` seconds; None marks its end."""
        if not self.poller.poll(wait * 1000):
            return []
        chunks: list[bytes | None] = []
        while len(chunks) < BATCH:
            try:
                chunk = os.read(self.fd, CHUNK)
            except BlockingIOError:
                break
            except OSError:
                chunk = b""  # the pipe broke: the output has ended either way
            if not chunk:
                chunks.append(None)
                break
            chunks.append(chunk)
        return chunks


class _Threaded:
    """Windows pipes cannot be polled: a reader thread moves each chunk onto a queue."""

    def __init__(self, pipe) -> None:
        self.pipe = pipe
        self.chunks: queue.Queue = queue.Queue(READ_AHEAD)
        threading.Thread(target=self._read, daemon=True).start()

    def take(self, wait: float) -> list[bytes | None]:
        try:
            return [self.chunks.get(timeout=wait)]
        except queue.Empty:
            return []

    def _read(self) -> None:
        try:
            while chunk := self.pipe.read(CHUNK):
                if not self._hand_over(chunk):
                    return
        except (OSError, ValueError):
            pass  # the pipe broke or was closed under us: the output has ended either way
        self._hand_over(None)

    def _hand_over(self, chunk: bytes | None) -> bool:
        """Wait while the runner is behind; give up once it has closed the pipe."""
        while True:
            try:
                self.chunks.put(chunk, timeout=TICK)
                return True
            except queue.Full:
                if self.pipe.closed:
                    return False


def _start_failure(command: Command, exc: OSError | ValueError) -> str:
    """Why a tool did not start, as a sentence naming the program."""
    reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else "the system refused it"
    return f"{command.phase}: {command.args[0]} could not be started ({reason})"


class Runner:
    """Runs the commands of one job as child processes and reports through `emit`.

    "phase" events carry the Command that starts, so receivers show its phase text and
    decide by its writing flag and role, never by the text.
    "log" events carry the text as the tool wrote it, decoded across chunk boundaries and
    gathered to at most EVENT_TEXT characters per FLUSH interval; whole lines of the
    runner's own (`line`) always stand on a line of their own."""

    def __init__(self, emit: Emit) -> None:
        self.emit = emit
        self.cancel = threading.Event()
        self.screen = Terminal()  # tells whether the output so far ended its line

    def line(self, text: str) -> None:
        """Emit a whole line, after ending the tool's open line if it left one."""
        self._output(self.screen.own_line(text))

    def _output(self, text: str) -> None:
        end = text.rfind("\n")
        if end >= 0:  # only what follows the last line end can leave a line open
            self.screen = Terminal()
        self.screen.feed(text[end + 1:])
        self.emit("log", text)

    def run(self, command: Command) -> str:
        """Run one command to its end; give its retained output or fail with a message."""
        if self.cancel.is_set():
            raise Cancelled("Operation cancelled before next phase")
        self.emit("phase", command)
        self.line(subprocess.list2cmdline(command.args))
        try:
            tree = processes.Tree(command.args, command.cwd)
        except (OSError, ValueError) as exc:
            raise ToolFailed(_start_failure(command, exc), phase=command.phase) from exc
        process = tree.process
        started = time.monotonic()
        output = (_Threaded if os.name == "nt" else _Polled)(process.stdout)
        try:
            retained = self._supervise(command, process, output, started)
        finally:
            if process.poll() is None:
                tree.stop()
            tree.close()  # also after success: nothing the tool started outlives its run
            process.stdout.close()
        if process.returncode:
            raise ToolFailed.exit(command.phase, process.returncode)
        return retained

    def _supervise(self, command: Command, process: subprocess.Popen, output,
                   started: float) -> str:
        held = b""  # the start of a character that the next read completes
        retained: collections.deque[str] = collections.deque()
        size = 0  # characters in `retained`
        pending: list[str] = []
        waiting = 0  # characters in `pending`
        due = 0.0  # when `pending` goes out at the latest
        ended = False
        exited: float | None = None  # when the tool itself was seen to have ended
        try:
            while True:
                now = time.monotonic()
                if now - started > command.timeout:
                    raise ToolTimedOut("Operation timed out")
                if self.cancel.is_set() and not command.writing:
                    raise Cancelled("Operation cancelled")
                if exited is None and process.poll() is not None:
                    exited = now
                if ended:
                    if exited is not None:
                        break
                    try:
                        process.wait(TICK)
                    except subprocess.TimeoutExpired:
                        pass
                    continue
                if exited is not None and now - exited > DRAIN:
                    break  # held open by what the tool left behind, which goes with its tree
                if pending and now >= due:
                    self._output("".join(pending))
                    pending, waiting = [], 0
                for chunk in output.take(min(TICK, due - now) if pending else TICK):
                    if chunk is None:
                        ended = True
                        text, held = codecs.utf_8_decode(held, "replace", True)[0], b""
                    else:
                        data = held + chunk if held else chunk
                        text, used = codecs.utf_8_decode(data, "replace", False)
                        held = data[used:]
                    retained.append(text)
                    size += len(text)
                    while size - len(retained[0]) > RETAIN_LIMIT:
                        size -= len(retained.popleft())
                    if waiting and waiting + len(text) > EVENT_TEXT:
                        self._output("".join(pending))  # an event stays within its size
                        pending, waiting = [], 0
                    if not pending:
                        due = time.monotonic() + FLUSH
                    pending.append(text)
                    waiting += len(text)
                    if waiting >= EVENT_TEXT:
                        self._output("".join(pending))
                        pending, waiting = [], 0
                if ended and pending:
                    self._output("".join(pending))
                    pending, waiting = [], 0
        finally:
            if waiting:
                self._output("".join(pending))  # what came before a failure is shown too
        return "".join(retained)[-RETAIN_LIMIT:]


# --- carrying out a plan ---------------------------------------------------------------

def esp_capacity(text: str) -> int:
    """The flash capacity that esptool detected, in bytes."""
    match = _CAPACITY.search(text)
    if match is None:
        raise NotVerified("Flash size not confirmed by esptool; write blocked")
    return int(match.group(1)) * _UNITS[match.group(2).upper()]


def esp_version(text: str) -> bool:
    """Whether esptool's version output shows the supported major version 5."""
    return _VERSION5.search(text) is not None


def execute(plan: Plan, runner: Runner) -> str:
    """Carry out the plan through the runner; give the result text or fail with a message."""
    if plan.device is not None:
        devices.ensure_present(plan.device)
    work = Path(tempfile.mkdtemp(prefix=WORK_PREFIX))
    try:
        return _carry_out(plan, runner, work)
    finally:
        try:
            shutil.rmtree(work)
        except OSError as exc:
            runner.line(f"Could not remove temporary folder {work}: {exc}")


def _same_bytes(readback: Path, staged: Path) -> bool:
    try:
        return readback.read_bytes() == staged.read_bytes()
    except OSError:
        return False  # no read-back file: nothing was verified


def _carry_out(plan: Plan, runner: Runner, work: Path) -> str:
    source = str(plan.source)
    staged: Path | None = None
    image = b""
    if plan.image_hash:
        try:
            image = formats.read_regular(plan.source)
        except formats.FormatError as exc:  # deleted or replaced: not the image confirmed
            raise NotVerified("Image changed after preflight") from exc
        if hashlib.sha256(image).hexdigest() != plan.image_hash:
            raise NotVerified("Image changed after preflight")
        staged = work / "firmware.bin"
        staged.write_bytes(image)
    build = work / "build"
    record = method_record(plan.method)
    if record.build_in_project:
        root = plan.source if plan.source.is_dir() else plan.source.parent
        build = root / CMAKE_BUILD_DIR
        if os.path.lexists(build):
            raise PlanError("Build output exists; rename tuftwillow-build before rebuilding")
    readback = work / "readback.bin"
    replacements = {BUILD: str(build), READBACK: str(readback)}
    if staged is not None:
        replacements[source] = str(staged)  # from here on no tool sees the selected file

    capacity: int | None = None
    chip = ""
    for command in plan.commands:
        if plan.device is not None and command.writing:
            devices.ensure_present(plan.device)
        if command.role is Role.PROGRAM:
            end = plan.address + -(-len(image) // SECTOR) * SECTOR
            if capacity is None or end > capacity:
                raise NotVerified("Image including erased sectors exceeds confirmed flash capacity")
        args = [replacements.get(arg, arg) for arg in command.args]
        if chip and plan.target == "auto":
            args = [chip if arg == "auto" and i and args[i - 1] == "--chip" else arg
                    for i, arg in enumerate(args)]
        output = runner.run(dataclasses.replace(command, args=tuple(args)))
        if command.role is Role.VERSION:
            if not esp_version(output):
                raise NotVerified("Only esptool 5.x is supported by this adapter")
        elif command.role is Role.IDENTIFY:
            capacity = esp_capacity(output)
            chip = autodetect.esp_chip(output)
            if plan.target == "auto" and not chip:
                raise NotVerified("Exact chip could not be confirmed; write blocked")
            if chip and plan.target not in ("auto", chip):
                raise NotVerified("Detected chip does not match the selected target")
            if chip:
                runner.line(f"Confirmed MCU: {chip}")
        elif command.role is Role.READ_BACK and not _same_bytes(readback, staged):
            raise NotVerified("Read-back differs from original firmware")

    return record.result.format(build=build)
