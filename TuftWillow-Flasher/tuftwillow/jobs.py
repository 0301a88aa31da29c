"""A programming job as the core runs it: job log, execution, history row, then "done".

The window and the command line only start a job and show its events; the job log and the
history row are complete even when nobody reads the events.
"""
from __future__ import annotations

import collections
import datetime
import hashlib
import os
import threading
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

from tuftwillow.engine import Command, Plan, Role, Runner, execute
from tuftwillow.errors import INTERNAL, StorageError
from tuftwillow.report import FaultLog
from tuftwillow.storage import BoardFacts, Store
from tuftwillow.terminal import Transcript

FAILED = "Failed / unconfirmed: "
RESULT_PREFIX = "Result: "  # the job log's last line
PARTIAL_IMAGE = "The board may hold a partial image: program it again before use."
ERASE_WARNING = ("Programming may erase flash sectors. "
                 "Confirm the target and firmware before continuing.")
# Output that a window has not taken yet is merged up to about this many characters.
MAIL_TEXT = 65536
# A job log keeps its first and its last this many bytes of lines: a tool that loops on a
# warning would otherwise fill the disk within its time limit.
LOG_HEAD = 32 << 20
LOG_TAIL = 32 << 20

Post = Callable[[tuple[str, Any]], None]


class JobLog:
    """The job's log file, opened once for the whole job and written by the job's worker.

    Output goes in as a terminal would have shown it last: a line redrawn with CR is
    written once, in its final state. A write that fails is reported once and the job goes
    on without its log. Past LOG_HEAD bytes only the newest LOG_TAIL bytes of lines are
    kept, and written at the end after a line that says how much was left out.
    """

    def __init__(self, path: Path) -> None:
        self.path = path
        self.transcript = Transcript()
        self._written = 0  # bytes of lines in the file
        self._tail: collections.deque[tuple[str, int]] = collections.deque()  # (lines, bytes)
        self._tail_size = 0
        self._left_out = 0  # bytes of lines dropped between the head and the tail
        try:
            # Text mode: the platform's line ends, as every other text file of the data folder.
            self._file: IO[str] | None = open(path, "x", encoding="utf-8")
        except OSError as exc:
            raise StorageError(f"Job log could not be created: {exc}") from exc

    @classmethod
    def create(cls, folder: Path) -> JobLog:
        return cls(Path(folder) / f"flash-{uuid.uuid4().hex[:12]}.log")

    def write(self, text: str) -> str:
        """Append output as written; gives the failure's message the first time writing
        fails."""
        return self._append(self.transcript.feed(text))

    def line(self, text: str) -> str:
        """Append a whole line of its own, as `write` does."""
        return self._append(self.transcript.line(text))

    def _append(self, lines: str) -> str:
        if self._file is None or not lines:
            return ""
        size = len(lines) if lines.isascii() else len(lines.encode("utf-8", "replace"))
        if self._tail or self._written + size > LOG_HEAD:
            self._tail.append((lines, size))
            self._tail_size += size
            while self._tail_size > LOG_TAIL:
                dropped = self._tail.popleft()[1]
                self._tail_size -= dropped
                self._left_out += dropped
            return ""
        self._written += size
        return self._put(lines)

    def _put(self, lines: str) -> str:
        try:
            self._file.write(lines)  # text mode: the platform's line ends
            self._file.flush()
        except OSError as exc:
            self.close()
            return f"Job log could not be written: {exc}"
        return ""

    def close(self) -> None:
        if self._file is not None:
            self._append(self.transcript.close())
        if self._file is not None and self._tail:
            tail, self._tail = "".join(lines for lines, _ in self._tail), collections.deque()
            if self._left_out:
                tail = f"[{self._left_out:,} bytes of output left out here]\n" + tail
            self._put(tail)
        if self._file is not None:
            try:
                self._file.close()
            except OSError:
                pass  # the lines that made it are all the log can hold
            self._file = None


@dataclass
class Job:
    """A confirmed plan on its way: its runner, its log and its start on a monotonic clock."""

    plan: Plan
    log: JobLog
    runner: Runner
    started: float
    succeeded: bool = False  # set when the plan has been carried out to its end
    # set when the job failed during or after a writing phase: the board holds what was
    # written so far, which nothing has verified
    partial: bool = False
    unrecorded: str = ""  # why the history row could not be written, when it could not

    @property
    def logfile(self) -> Path:
        return self.log.path


def prepare(plan: Plan, folder: Path, post: Post) -> Job:
    """Create the job log and the runner; fails with a StorageError when the log cannot be
    made, before anything has run."""
    log = JobLog.create(folder)

    def emit(kind: str, value: Command | str) -> None:
        if kind == "log":
            failure = log.write(value)
            post((kind, value))
            if failure:
                post(("log", f"\n{failure}\n"))
        else:
            post((kind, value))

    return Job(plan, log, Runner(emit), time.monotonic())


class Mail:
    """Output on its way to a window; more is added while the window has not taken it."""

    def __init__(self, lock: threading.Lock, text: str) -> None:
        self._lock = lock
        self._parts = [text]
        self._size = len(text)
        self._skipped = 0
        self.taken = False

    def add(self, text: str) -> None:
        self._parts.append(text)
        self._size += len(text)
        if self._size > 2 * MAIL_TEXT:
            # Only the newest text stays, from a line start on: the view keeps its lines whole.
            whole = "".join(self._parts)
            cut = whole.find("\n", len(whole) - MAIL_TEXT)
            cut = len(whole) - MAIL_TEXT if cut < 0 else cut + 1
            self._skipped += cut
            self._parts, self._size = [whole[cut:]], len(whole) - cut

    def take(self) -> tuple[int, str]:
        """(characters left out, text) once; the text starts at a line start when some were
        left out."""
        with self._lock:
            self.taken = True
            text, self._parts = "".join(self._parts), []
            return self._skipped, text


class Outbox:
    """Posts a job's events to a window's queue without letting it grow: "log" text that the
    window has not taken yet is merged into the waiting event, and only its newest part is
    kept, so "done" is never far behind the tool and memory stays bounded."""

    def __init__(self, put: Post) -> None:
        self._put = put
        self._lock = threading.Lock()
        self._open: Mail | None = None

    def post(self, event: tuple[str, Any]) -> None:
        kind, value = event
        with self._lock:
            if kind == "log" and self._open is not None and not self._open.taken:
                self._open.add(value)
                return
            # Any other event closes the waiting text: what comes later shows after it.
            self._open = Mail(self._lock, value) if kind == "log" else None
            if self._open is not None:
                event = (kind, self._open)
        self._put(event)


def confirm_text(plan: Plan) -> str:
    """The plan as the user confirms it, in the window's dialog and on the command line."""
    lines = [
        *_board_job(plan),
        f"Source: {plan.source}",
        f"Device: {plan.device.label if plan.device is not None else _unported(plan)}",
        *_aim(plan),
        "",
    ]
    if plan.device is not None or plan.reaches:
        lines += [ERASE_WARNING, ""]
    if plan.image_set:
        lines += [*image_lines(plan), ""]
    lines.append("Phases: " + ", ".join(command.phase for command in plan.commands))
    return "\n".join(lines)


def header(plan: Plan) -> list[str]:
    """What the job log says about the job before its first command."""
    device = plan.device
    lines = [
        f"Job started {datetime.datetime.now().strftime('%Y-%m-%d %H:%M:%S')}",
        f"Method: {plan.method}",
        f"Source: {plan.source}",
    ]
    digest = plan.image_hash or ("" if plan.regions or plan.output else _file_digest(plan.source))
    if digest:
        lines.append(f"Source SHA-256: {digest}")
    if plan.image_set:
        lines += image_lines(plan)
    if device is None:
        lines.append(f"Device: {_unported(plan)}")
    else:
        usb = ("" if device.vid is None or device.pid is None
               else f"{device.vid:04X}:{device.pid:04X}")
        # a probe that has no serial port is named by its kind; its serial number follows
        lines.append(f"Device: {device.port or device.probe} ({device.description}; "
                     f"USB {usb or 'none'}; "
                     f"serial {device.serial or 'unknown'}; location {device.location or 'unknown'})")
    lines += _aim(plan)
    if plan.output is not None:
        lines.append(f"Saved to: {plan.output}")
    return lines


def _board_job(plan: Plan) -> list[str]:
    """The first lines of a confirmation for a job on a board's whole flash."""
    roles = {command.role for command in plan.commands}
    if plan.device is None or not roles & {Role.SAVE, Role.ERASE}:
        return []
    doing = "Save" if Role.SAVE in roles else "Erase"
    into = f" into {plan.output}" if plan.output is not None else ""
    return [f"{doing} the whole flash of the {plan.target} on {plan.device.port}{into}.", ""]


def _unported(plan: Plan) -> str:
    return plan.reaches or "local build only"


def _aim(plan: Plan) -> list[str]:
    """The target and address lines, the same in the confirmation and in the job log."""
    if plan.image_set:
        address = "per image, as listed"
    elif any(command.role in (Role.SAVE, Role.ERASE) for command in plan.commands):
        address = "whole flash"
    else:
        address = "defined by project" if plan.address is None else hex(plan.address)
    return [f"Target: {plan.target or 'project configuration'}", f"Address: {address}"]


def image_lines(plan: Plan) -> list[str]:
    """One line per image of a set: address, file name, size and SHA-256."""
    return [f"Image {hex(region.address)} {region.name}: {region.size} bytes, "
            f"SHA-256 {region.sha256}" for region in plan.regions]


def _file_digest(path: Path) -> str:
    """The SHA-256 of a selected file (a sketch, say); "" for a folder, a device or an
    unreadable file."""
    if not os.path.isfile(path):
        return ""
    try:
        with open(path, "rb") as source:
            return hashlib.file_digest(source, "sha256").hexdigest()
    except OSError:
        return ""


def run(job: Job, store: Store, faults: FaultLog, post: Post) -> str:
    """The job's worker: carry the plan out, keep its record, then post "done"."""
    result = FAILED + INTERNAL  # stays only when something beyond an Exception ends the worker
    seconds: float | None = None
    try:
        result, job.succeeded = _outcome(job, faults)
        current = job.runner.current
        job.partial = not job.succeeded and current is not None and current.writing
        seconds = time.monotonic() - job.started
        _record(job, store, faults, result, seconds)
    finally:
        if seconds is None:
            seconds = time.monotonic() - job.started
        if job.partial:
            job.log.line(PARTIAL_IMAGE)
        # The log's last line, however the job ended: a log read alone tells the outcome.
        job.log.line(result_line(result, seconds))
        job.log.close()
        post(("done", result))
    return result


def result_line(result: str, seconds: float) -> str:
    return f"{RESULT_PREFIX}{result} ({seconds:.1f} s)"


def _outcome(job: Job, faults: FaultLog) -> tuple[str, bool]:
    try:
        for line in header(job.plan):  # the log's own account, not an event to show
            failure = job.log.line(line)
            if failure:  # a full disk shows here first: the job goes on without its log
                job.runner.line(failure)
        return execute(job.plan, job.runner), True
    except Exception as exc:  # noqa: BLE001 - every way out becomes the job's result
        return FAILED + faults.user_text(exc, "in a programming job"), False


def board_facts(job: Job) -> BoardFacts:
    """What the history keeps about the board: its port and identity as the job knew them."""
    device = job.plan.device
    board = job.runner.board
    return BoardFacts(port=device.port if device is not None else "",
                      serial=device.serial if device is not None else "",
                      mac=board.mac if board is not None else "",
                      chip=board.chip if board is not None else "")


def _record(job: Job, store: Store, faults: FaultLog, result: str, seconds: float) -> None:
    plan = job.plan
    try:
        store.add(str(plan.source), plan.target, plan.method, result, seconds,
                  str(job.logfile), board_facts(job))
    except Exception as exc:  # noqa: BLE001 - the job is over either way
        job.unrecorded = ("History record could not be saved: "
                          + faults.user_text(exc, "while adding a history row"))
        job.runner.line(job.unrecorded)
