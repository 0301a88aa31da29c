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
from dataclasses import dataclass, field
from enum import Enum
from pathlib import Path

from tuftwillow import devices, formats, processes, tools
from tuftwillow.errors import Cancelled, NotVerified, PlanError, ToolFailed, ToolTimedOut
from tuftwillow.devices import Device
from tuftwillow.diagnosis import error_line
from tuftwillow.terminal import Terminal

BUILD = "{build}"  # stands for the job's build folder in a command's arguments
READBACK = "{readback}"  # the file a READ_BACK command writes its region into
SAVED = "{saved}"  # the file a SAVE command writes the whole flash into
WORK = "{work}"  # the job's private folder, in arguments and as a working folder
BUILD_MARKER = ".tuftwillow-build"  # in a project's build folder that the product made itself
WORK_PREFIX = "tw-flasher-"
ADDRESS_SPACE = 1 << 32

CHUNK = 65536  # a read on Windows
PIPE_SIZE = 1 << 20  # where the system lets the pipe grow: a read takes up to this much
BATCH = 4  # reads at most before the runner looks at the clock again
READ_AHEAD = 64  # chunks between a Windows reader and the runner; a slower runner holds the tool back
TICK = 0.1
# Once the tool itself has ended, what it left behind may hold its output open for ever: the
# phase ends when the output ends or this much later, whichever comes first.
DRAIN = 2.0
FLUSH = 0.05  # output is gathered for at most this long before it is emitted
EVENT_TEXT = 65536  # characters in one "log" event at most, about
RETAIN_LIMIT = 2_000_000  # characters of a command's output kept for its interlock, the newest

NOT_A_PATH = "The source is not a file or folder name: it holds characters no path can hold"

_ADDRESS = re.compile(r"(?:0[xX][0-9a-fA-F]+|[0-9]+)")

Emit = Callable[[str, "Command | str"], None]


class Role(Enum):
    """What a command does; execution puts the interlocks that every method shares around
    commands by role, and a command's own `check` adds the method's."""

    TOOL = "tool"  # a plain invocation with no interlock of its own
    VERSION = "version"  # the tool's version, which its check gates
    IDENTIFY = "identify"  # the board names itself; its check confirms chip and capacity
    PROGRAM = "program"  # writes the images; needs a confirmed capacity that holds them all
    READ_BACK = "read back"  # reads one written region back for the byte comparison
    SAVE = "save"  # reads the whole flash into the file the user chose
    ERASE = "erase"
    RESET = "reset"
    TOUCH = "touch"  # no tool: the 1200-baud touch, then the wait for the bootloader
    COPY = "copy"  # no tool: the image copied onto the board's drive
    COMPILE = "compile"
    UPLOAD = "upload"
    BUILD_UPLOAD = "build and upload"
    CONFIGURE = "configure"
    BUILD = "build"


@dataclass
class Board:
    """What the commands of a job have confirmed about the board so far."""

    work: Path  # the job's private folder, where the tools' files are
    device: Device | None = None  # the device the board answers on now, when it moved
    chip: str = ""
    mac: str = ""  # the MAC address the tool printed, in lower case
    capacity: int | None = None  # bytes of flash, once the board has told
    # Applied to the arguments of every later command (an "auto" chip becomes the confirmed one).
    rewrite: Callable[[tuple[str, ...]], tuple[str, ...]] | None = None


# A method's own interlock after a command: reads the tool's output, records what it confirms
# on the board, may add a line to the log through the runner; fails with NotVerified.
Check = Callable[[str, "Plan", Board, "Runner"], None]
Action = Callable[["Plan", Board, "Runner"], str]


@dataclass(frozen=True)
class Command:
    phase: str
    args: tuple[str, ...]
    cwd: str | None = None
    timeout: int = 600
    writing: bool = False
    role: Role = Role.TOOL
    region: int | None = None  # READ_BACK: the index of the plan's region it reads
    check: Check | None = field(default=None, compare=False, repr=False)
    # A step done here rather than by a tool (its args describe it in the log); gives the
    # output a check reads.
    action: Action | None = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class Region:
    """One image a plan writes: where, which file, and the digest it was confirmed with."""

    address: int
    path: Path
    size: int
    sha256: str

    @property
    def name(self) -> str:
        return self.path.name


@dataclass(frozen=True)
class Plan:
    method: str  # the method's label, as History keeps it
    source: Path  # the file or folder the user chose; a build's folder for an image set
    device: Device | None
    target: str
    address: int | None
    commands: tuple[Command, ...]
    regions: tuple[Region, ...] = ()  # every image is copied privately before any tool runs
    result: str = ""  # the success text; "{build}", "{output}", "{size}", "{sha256}" filled in
    verified: bool = False  # success is confirmed here (read back byte for byte, or not flashed)
    build: Path | None = None  # a build folder inside the project, which must not exist yet
    output: Path | None = None  # where a SAVE command's file goes once it is complete
    sector: int = 1  # the erase unit: each region's end counts rounded up to it
    # What the job programs when no serial port names it: a board in BOOTSEL mode, a drive.
    reaches: str = ""
    # A method that carries its plans out in its own way; None: `execute` does, by role.
    executor: Callable[[Plan, Runner], str] | None = field(default=None, compare=False,
                                                           repr=False)

    @property
    def image_hash(self) -> str:
        """The SHA-256 of the single image the user chose; "" for anything else."""
        if len(self.regions) == 1 and self.regions[0].path == self.source:
            return self.regions[0].sha256
        return ""

    @property
    def image_set(self) -> bool:
        """Several images (or a build's images) written in one job."""
        return bool(self.regions) and not self.image_hash

    def end(self, region: Region) -> int:
        """Where the region ends with its last erase unit."""
        return region.address + -(-region.size // self.sector) * self.sector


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


# --- running one command ---------------------------------------------------------------

class _Polled:
    """The tool's output pipe, read by the runner itself whenever the pipe has data."""

    def __init__(self, pipe) -> None:
        self.fd = pipe.fileno()
        os.set_blocking(self.fd, False)
        try:  # a larger pipe: a fast tool writes on while the runner handles a chunk
            import fcntl  # POSIX only, as this reader is
            fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        except (AttributeError, OSError):
            pass  # not Linux, or beyond the system's limit: the default size serves too
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    def take(self, wait: float) -> list[bytes | None]:
        """What the pipe holds after waiting at most `wait` seconds; None marks its end."""
        if not self.poller.poll(wait * 1000):
            return []
        chunks: list[bytes | None] = []
        while len(chunks) < BATCH:
            try:
                chunk = os.read(self.fd, PIPE_SIZE)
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
        self.current: Command | None = None  # the command started last
        self.board: Board | None = None  # what the running job has confirmed so far

    def line(self, text: str) -> None:
        """Emit a whole line, after ending the tool's open line if it left one."""
        self._output(self.screen.own_line(text))

    def _output(self, text: str) -> None:
        end = text.rfind("\n")
        if end >= 0:  # only what follows the last line end can leave a line open
            self.screen = Terminal()
        self.screen.feed(text[end + 1:])
        self.emit("log", text)

    def step(self, command: Command, plan: Plan, board: Board) -> str:
        """Do a step that needs no tool, announced as a command is."""
        if self.cancel.is_set():
            raise Cancelled("Operation cancelled before next phase")
        self.emit("phase", command)
        self.line(" ".join(command.args))
        return command.action(plan, board, self)

    def run(self, command: Command) -> str:
        """Run one command to its end; give its retained output or fail with a message."""
        if self.cancel.is_set():
            raise Cancelled("Operation cancelled before next phase")
        self.current = command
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
            raise ToolFailed.exit(command.phase, process.returncode, error_line(retained))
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
                wait = max(0.0, min(TICK, due - now)) if pending else TICK
                for chunk in output.take(wait):  # a negative wait would block for ever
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
                    for start in range(0, len(text), EVENT_TEXT):  # events within their size
                        piece = text[start:start + EVENT_TEXT]
                        if waiting and waiting + len(piece) > EVENT_TEXT:
                            self._output("".join(pending))
                            pending, waiting = [], 0
                        if not pending:
                            due = time.monotonic() + FLUSH
                        pending.append(piece)
                        waiting += len(piece)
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

def execute(plan: Plan, runner: Runner) -> str:
    """Carry out the plan through the runner; give the result text or fail with a message."""
    if plan.executor is not None:
        return plan.executor(plan, runner)
    return in_work_folder(plan, runner, _carry_out)


def in_work_folder(plan: Plan, runner: Runner,
                   carry_out: Callable[[Plan, Runner, Path], str]) -> str:
    """The device confirmed, then `carry_out` in the job's private folder, which goes after."""
    if plan.device is not None:
        devices.ensure_present(plan.device)
    work = Path(tempfile.mkdtemp(prefix=WORK_PREFIX))
    try:
        return carry_out(plan, runner, work)
    finally:
        try:
            shutil.rmtree(work)
        except OSError as exc:
            runner.line(f"Could not remove temporary folder {work}: {exc}")


def _marker_text(method: str) -> str:
    return f"Build folder of TuftWillow Flasher ({method}); reused by its next build.\n"


def _claim_build(build: Path, method: str) -> None:
    """Make the project's build folder with the marker that says it is ours, or reuse one
    that holds the marker of the same method; a folder of that name that we did not make
    may be the maker's own and is never written into."""
    marker = build / BUILD_MARKER
    if os.path.lexists(build):
        try:
            ours = (not build.is_symlink() and build.is_dir()
                    and marker.read_text(encoding="utf-8") == _marker_text(method))
        except (OSError, UnicodeError):
            ours = False
        if not ours:
            raise PlanError(f"Build output exists; rename {build.name} before rebuilding")
        return
    try:
        build.mkdir()
        marker.write_text(_marker_text(method), encoding="utf-8")
    except OSError as exc:
        raise PlanError(f"Build folder could not be made: {exc}") from exc


def stage(plan: Plan, work: Path) -> list[Path]:
    """Private copies of the plan's images, each under its own name, checked against the
    digests the user confirmed."""
    staged = []
    for index, region in enumerate(plan.regions):
        try:
            data = formats.read_regular(region.path)
        except formats.FormatError as exc:  # deleted or replaced: not the image confirmed
            raise NotVerified("Image changed after preflight") from exc
        if hashlib.sha256(data).hexdigest() != region.sha256:
            raise NotVerified("Image changed after preflight")
        folder = work / "images" / str(index)  # two images of a set may share a name
        folder.mkdir(parents=True)
        copy = folder / region.name
        copy.write_bytes(data)
        staged.append(copy)
    return staged


def first_difference(written: bytes, read: bytes) -> int | None:
    """The offset of the first byte that differs (or is missing); None when they are equal."""
    if written == read:
        return None
    return next((i for i, (a, b) in enumerate(zip(written, read)) if a != b),
                min(len(written), len(read)))


def _compare(plan: Plan, index: int, staged: Path, readback: Path) -> None:
    try:
        read = readback.read_bytes()
    except OSError:
        read = None  # no read-back file: nothing was verified
    offset = None if read is None else first_difference(staged.read_bytes(), read)
    if read is not None and offset is None:
        return
    if not plan.image_set:
        raise NotVerified("Read-back differs from original firmware")
    region = plan.regions[index]
    where = "" if offset is None else f" at offset {hex(offset)} ({hex(region.address + offset)})"
    raise NotVerified(f"Read-back differs from original firmware: {region.name}{where}")


def _carry_out(plan: Plan, runner: Runner, work: Path) -> str:
    staged = stage(plan, work)
    # From here on no tool sees a selected file, only its private copy.
    replacements = {str(region.path): str(copy) for region, copy in zip(plan.regions, staged)}
    build = work / "build"
    if plan.build is not None:
        build = plan.build
        _claim_build(build, plan.method)
    replacements[BUILD] = str(build)
    saved = work / "saved.bin"
    replacements[SAVED] = str(saved)
    replacements[WORK] = str(work)
    filled = {"build": build, "output": plan.output, "size": 0, "sha256": ""}

    board = runner.board = Board(work)
    for command in plan.commands:
        if plan.device is not None and command.writing:
            devices.ensure_present(board.device or plan.device)
        if command.role is Role.PROGRAM and plan.regions:
            end = max(plan.end(region) for region in plan.regions)
            if board.capacity is None or end > board.capacity:
                raise NotVerified("Image including erased sectors exceeds confirmed flash capacity")
        readback = work / f"readback-{command.region}.bin"
        args = tuple(str(readback) if arg == READBACK else replacements.get(arg, arg)
                     for arg in command.args)
        if board.rewrite is not None:
            args = board.rewrite(args)
        cwd = replacements.get(command.cwd, command.cwd) if command.cwd else command.cwd
        command = dataclasses.replace(command, args=args, cwd=cwd)
        output = runner.step(command, plan, board) if command.action else runner.run(command)
        if command.check is not None:
            command.check(output, plan, board, runner)
        if command.role is Role.READ_BACK and command.region is not None:
            _compare(plan, command.region, staged[command.region], readback)
        elif command.role is Role.SAVE:
            filled.update(_keep(saved, plan, board))
    return plan.result.format(**filled)


def _keep(saved: Path, plan: Plan, board: Board) -> dict[str, object]:
    """Move a saved flash to the user's file once it holds the whole confirmed flash."""
    try:
        data = saved.read_bytes()
    except OSError as exc:
        raise NotVerified("Saved flash not confirmed: the tool wrote no file") from exc
    if board.capacity is not None and len(data) != board.capacity:
        raise NotVerified("Saved flash not confirmed: its size differs from the flash capacity")
    try:
        shutil.copyfile(saved, plan.output)
    except OSError as exc:
        raise NotVerified(f"Saved flash could not be written: {exc}") from exc
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
