"""A programming job as the core runs it: job log, execution, history row, then "done".

The window and the command line only start a job and show its events; the job log and the
history row are complete even when nobody reads the events.
"""
from __future__ import annotations

import datetime
import hashlib
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

from tuftwillow.engine import Plan, Runner, execute
from tuftwillow.errors import INTERNAL, StorageError
from tuftwillow.report import FaultLog
from tuftwillow.storage import Store

FAILED = "Failed / unconfirmed: "
ERASE_WARNING = ("Programming may erase flash sectors. "
                 "Confirm the target and firmware before continuing.")

Post = Callable[[tuple[str, Any]], None]


class JobLog:
    """The job's log file, opened once for the whole job and written by the job's worker.

    Every "log" event goes in as one line; a write that fails is reported once and the job
    goes on without its log.
    """

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            # Text mode: the platform's line ends, as every other text file of the data folder.
            self._file: IO[str] | None = open(path, "x", encoding="utf-8")
        except OSError as exc:
            raise StorageError(f"Job log could not be created: {exc}") from exc

    @classmethod
    def create(cls, folder: Path) -> JobLog:
        return cls(Path(folder) / f"flash-{uuid.uuid4().hex[:12]}.log")

    def write(self, text: str) -> str:
        """Append one line; gives the failure's message the first time writing fails."""
        if self._file is None:
            return ""
        try:
            # Tool output may carry CRLF; text mode writes the platform's line ends.
            self._file.write(text.replace("\r\n", "\n") + "\n")
            self._file.flush()
        except OSError as exc:
            self.close()
            return f"Job log could not be written: {exc}"
        return ""

    def close(self) -> None:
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

    @property
    def logfile(self) -> Path:
        return self.log.path


def prepare(plan: Plan, folder: Path, post: Post) -> Job:
    """Create the job log and the runner; fails with a StorageError when the log cannot be
    made, before anything has run."""
    log = JobLog.create(folder)

    def emit(kind: str, value: str) -> None:
        if kind == "log":
            failure = log.write(value)
            post((kind, value))
            if failure:
                post(("log", failure))
        else:
            post((kind, value))

    return Job(plan, log, Runner(emit), time.monotonic())




def confirm_text(plan: Plan) -> str:
    """The plan as the user confirms it, in the window's dialog and on the command line."""
    lines = [
        f"Source: {plan.source}",
        f"Device: {plan.device.label if plan.device is not None else 'local build only'}",
        f"Target: {plan.target or 'project configuration'}",
        f"Address: {'defined by project' if plan.address is None else hex(plan.address)}",
        "",
    ]
    if plan.device is not None:
        lines += [ERASE_WARNING, ""]
    lines.append("Phases: " + ", ".join(command.phase for command in plan.commands))
    return "\n".join(lines)


def writing_phase(plan: Plan, phase: str) -> bool:
    """Whether the phase that just started works on the device, so a cancel request waits.

    The first command of that name decides, as phase events carry only the name."""
    command = next((c for c in plan.commands if c.phase == phase), None)
    return command is not None and command.writing


def header(plan: Plan) -> list[str]:
    """What the job log says about the job before its first command."""
    device = plan.device
    lines = [
        f"Job started {datetime.datetime.now().strftime('%Y-%m-%d %H:%M:%S')}",
        f"Method: {plan.method}",
        f"Source: {plan.source}",
    ]
    digest = plan.image_hash or _file_digest(plan.source)
    if digest:
        lines.append(f"Source SHA-256: {digest}")
    if device is None:
        lines.append("Device: local build only")
    else:
        usb = ("" if device.vid is None or device.pid is None
               else f"{device.vid:04X}:{device.pid:04X}")
        lines.append(f"Device: {device.port} ({device.description}; USB {usb or 'none'}; "
                     f"serial {device.serial or 'unknown'}; location {device.location or 'unknown'})")
    lines.append(f"Target: {plan.target or 'project configuration'}")
    lines.append(f"Address: {'defined by project' if plan.address is None else hex(plan.address)}")
    return lines


def _file_digest(path: Path) -> str:
    """The SHA-256 of a selected file (a sketch, say); "" for a folder or an unreadable file."""
    try:
        with open(path, "rb") as source:
            return hashlib.file_digest(source, "sha256").hexdigest()
    except OSError:
        return ""


def run(job: Job, store: Store, faults: FaultLog, post: Post) -> str:
    """The job's worker: carry the plan out, keep its record, then post "done"."""
    result = FAILED + INTERNAL  # stays only when something beyond an Exception ends the worker
    try:
        result, job.succeeded = _outcome(job, faults)
        _record(job, store, faults, result)
    finally:
        job.log.close()
        post(("done", result))
    return result


def _outcome(job: Job, faults: FaultLog) -> tuple[str, bool]:
    try:
        for line in header(job.plan):  # the log's own account, not an event to show
            job.log.write(line)
        return execute(job.plan, job.runner), True
    except Exception as exc:  # noqa: BLE001 - every way out becomes the job's result
        return FAILED + faults.user_text(exc, "in a programming job"), False


def _record(job: Job, store: Store, faults: FaultLog, result: str) -> None:
    plan = job.plan
    try:
        store.add(str(plan.source), plan.target, plan.method, result,
                  time.monotonic() - job.started, str(job.logfile))
    except Exception as exc:  # noqa: BLE001 - the job is over either way
        job.runner.emit("log", "History record could not be saved: "
                        + faults.user_text(exc, "while adding a history row"))
