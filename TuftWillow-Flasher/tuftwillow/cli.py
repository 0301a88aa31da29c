"""The command line: the window's checked plans and jobs from a terminal, for scripts and CI.

`python -m tuftwillow inspect|ports|plan|flash|read|erase|history`. The plan is made through the same
preflight and `make_plan` as the Flash page, the job runs through the same core job function
(job log, history row) in the same data folder, and Ctrl+C is a cancel request that is honoured
as the window's Cancel button is: not during a phase that writes to the device.
"""
from __future__ import annotations

import argparse
import io
import itertools
import os
import re
import sys
from collections.abc import Iterable
from pathlib import Path

from tuftwillow.errors import FlasherError, PlanError
from tuftwillow.controls import shown

# Each command imports what it needs when it runs: `inspect` must start about as quickly as
# the interpreter, without the job machinery, the history database or the method table.
# (Even typing is for the type checker only, which reads TYPE_CHECKING as true.)
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn, TextIO

    from tuftwillow import jobs
    from tuftwillow.devices import Device
    from tuftwillow.engine import Plan
    from tuftwillow.report import FaultLog
    from tuftwillow.storage import Store

OK, FAILED, USAGE, UNCONFIRMED = 0, 1, 2, 3
NEEDS_YES = "Add --yes to run this plan"
CANCEL_REQUESTED = "Cancellation requested"
CANCEL_WAITS = "Cancel is not available while this phase writes to the device"
TICK = 0.1
RANGES_AT_ONCE = 65536  # memory ranges formatted together by inspect --json


def help_width() -> int:
    """The width help is wrapped to, found as argparse finds it through shutil, which would
    load the compression modules at start-up (argparse asks for every argument added)."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return (columns if columns > 0 else 80) - 2


class Help(argparse.HelpFormatter):
    def __init__(self, prog: str) -> None:
        super().__init__(prog, width=help_width())


class Parser(argparse.ArgumentParser):
    """Usage errors as one line and status 2, never a traceback."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, formatter_class=Help, **kwargs)

    def error(self, message: str) -> NoReturn:
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


COMMANDS = ("inspect", "ports", "plan", "flash", "read", "erase", "history")


def parser(wanted: str | None = None) -> Parser:
    """The whole command line, or for a `wanted` command only that command: each sub-parser
    costs its share of the start-up, and the method table is read only for the commands with
    method options."""
    only = wanted if wanted in COMMANDS else None
    top = Parser(prog="tuftwillow", description="TuftWillow Flasher on the command line.")
    commands = top.add_subparsers(dest="command", required=True, parser_class=Parser,
                                  metavar="{" + ",".join(COMMANDS) + "}")
    if only in (None, "inspect"):
        inspect = commands.add_parser("inspect", help="analyse a firmware file or a project folder",
                                      description="The Firmware Tools report of a file, or what "
                                      "kind of project a folder holds.")
        inspect.add_argument("path")
        inspect.add_argument("--json", action="store_true", help="print JSON")
        inspect.set_defaults(handler=run_inspect)
    if only in (None, "ports"):
        ports = commands.add_parser(
            "ports", help="list the serial ports and debug probes",
            description="The serial ports and debug probes as the Devices page lists them.")
        ports.add_argument("--json", action="store_true", help="print JSON")
        ports.set_defaults(handler=run_ports)
    if only not in ("inspect", "ports", "history"):
        from tuftwillow import methods

        table = methods.METHOD_TABLE
        names = [name for method in table for name in (method.id, method.label)]
        keys = {}  # field key: the captions the methods give it
        for method in table:
            for field in method.fields:
                keys.setdefault(field.key, []).append(f"{field.caption} ({method.id})")
        board = [m for m in table if m.save is not None and m.erase is not None]
    for name, text in (("plan", "check the choices and show the plan; nothing runs"),
                       ("flash", "check the choices, show the plan and, with --yes, run it")):
        if only not in (None, name):
            continue
        command = commands.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".")
        command.add_argument("--method", required=True, choices=names, metavar="METHOD",
                             help="the id or the label of one of: " + ", ".join(
                                 f'{m.id} ("{m.label}")' for m in table))
        command.add_argument("--source", required=True, help="the firmware file or project folder")
        command.add_argument("--port", default="", help="the serial port, such as COM9, or a debug probe's serial number")
        for key, captions in keys.items():
            command.add_argument(f"--{key}", default="", help="; ".join(captions)
                                 + " (default as the Flash page derives it)")
        command.add_argument("--trust", action="store_true", help="trust the project's scripts")
        command.add_argument("--json", action="store_true", help="print the plan as JSON")
        if name == "flash":
            command.add_argument("--yes", action="store_true", help="run the plan")
        command.set_defaults(handler=run_plan, fields=tuple(keys))
    for name, text in (("read", "save a board's whole flash into a file"),
                       ("erase", "erase a board's whole flash")):
        if only not in (None, name):
            continue
        command = commands.add_parser(name, help=text, description=text[0].upper() + text[1:]
                                      + "; the board names its chip first.")
        command.add_argument("--port", required=True, help="the serial port, such as COM9")
        if name == "read":
            command.add_argument("--output", required=True, help="the file to save the flash in")
        command.add_argument("--method", default=board[0].id if board else "",
                             choices=[n for m in board for n in (m.id, m.label)],
                             metavar="METHOD", help="the method whose tool does it (default "
                             + (board[0].id if board else "none") + ")")
        command.add_argument("--json", action="store_true", help="print the plan as JSON")
        command.add_argument("--yes", action="store_true", help="run the plan")
        command.set_defaults(handler=run_plan)
    if only in (None, "history"):
        history = commands.add_parser("history", help="the newest jobs",
                                      description="The newest jobs, or the History page's CSV "
                                      "export.")
        history.add_argument("--csv", action="store_true", help="the exact CSV of Export CSV")
        history.set_defaults(handler=run_history)
    return top


def main(argv: list[str] | None = None) -> int:
    given = sys.argv[1:] if argv is None else argv
    # Only a command word in first place is the command: before it, only the top level's own
    # options (its help lists every command) can stand.
    args = parser(given[0] if given else None).parse_args(argv)
    folder = faults = None
    try:
        if args.handler is not run_inspect:  # inspect runs no tool and keeps no record
            folder, faults = prepared()
        code = args.handler(args, folder, faults)
        sys.stdout.flush()  # here, where a closed pipe can still be told from a fault
        return code
    except BrokenPipeError:  # the reader stopped early (`... | head`): not a fault
        quiet(sys.stdout)
        return FAILED
    except FlasherError as exc:
        return fail(str(exc))
    except Exception as exc:  # noqa: BLE001 - internal faults go to the log, not the user
        try:
            faults = faults or prepared()[1]
        except FlasherError as error:
            return fail(str(error))
        return fail(faults.user_text(exc, "on the command line"))


def prepared() -> tuple[Path, FaultLog]:
    """The tools' environment, the data folder and its fault log, for the commands that run
    tools or keep records."""
    from tuftwillow.environment import configure
    from tuftwillow.report import FaultLog
    from tuftwillow.storage import data_dir

    configure()
    folder = data_dir()
    return folder, FaultLog(folder)


def quiet(out: TextIO) -> None:
    """Send what is still written to the null device: Python's own flush at exit would
    otherwise fail on the closed pipe again."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, out.fileno())
    os.close(null)


def fail(message: str) -> int:
    say(f"error: {message}", file=sys.stderr)
    return FAILED


# --- inspect and ports ---------------------------------------------------------------

def run_inspect(args: argparse.Namespace, _folder: Path, _faults: FaultLog) -> int:
    from tuftwillow import formats
    from tuftwillow.findings import source_findings
    from tuftwillow.texts import build_line, failure_text, project_line, report

    path = str(formats.source_path(args.path))
    found = source_findings(path)
    if isinstance(found, FlasherError):
        say(failure_text(found), file=sys.stderr)
        return FAILED
    if isinstance(found, formats.Project):
        if args.json:
            emit_json({"project": {"kind": found.kind, "root": str(found.root),
                                   "targets": list(found.targets)}})
        else:
            say(project_line(found))
        return OK
    if isinstance(found, list):  # an ESP-IDF build folder without its project
        if args.json:
            emit_json({"build": [{"address": address, "path": image}
                                 for address, image in found]})
        else:
            say(build_line(found))
        return OK
    image = found[0]
    if args.json:
        emit_image_json({"path": path, "kind": image.kind, "size": image.size,
                         "sha256": image.sha256, "detail": image.detail}, image.ranges)
    else:
        say(report(path, image))
    return OK


def run_ports(args: argparse.Namespace, folder: Path, _faults: FaultLog) -> int:
    from tuftwillow import autodetect, devices
    from tuftwillow.devices import NO_VALUE
    from tuftwillow.storage import Store
    from tuftwillow.texts import device_count, probe_text, usb_id

    lister = devices.probe_lister(overrides_of(Store(folder, open_history=False)))
    found = devices.discover_all(lister)
    if args.json:
        emit_json([{"port": d.port, "description": d.description, "vid": d.vid, "pid": d.pid,
                    "serial": d.serial, "location": d.location, "label": d.label,
                    "probe": d.probe or None,
                    "hint": probe_text(d) or autodetect.interface_hint(d)} for d in found])
        return OK
    rows = [("Port", "Interface", "VID:PID", "Serial number", "Hint")]
    rows += [(d.port or NO_VALUE, d.interface, usb_id(d), d.serial or NO_VALUE,
              probe_text(d) or autodetect.interface_hint(d)) for d in found]
    print_table(rows)
    say(device_count(found))
    return OK


# --- plan and flash ------------------------------------------------------------------

def checked_plan(args: argparse.Namespace, overrides: dict[str, str]) -> Plan:
    """The plan as the Flash page or the Devices page makes it for the same choices, or its
    preflight failure."""
    if args.command in ("read", "erase"):
        return board_plan(args, overrides)
    from tuftwillow import methods

    record = methods.method_record(args.method)
    for key in args.fields:  # the window shows no entry for it: it would be dropped unseen
        if getattr(args, key).strip() and record.field(key) is None:
            raise PlanError(f"--{key} is not used by {record.label}")
    device = find_device(args.port, overrides) if args.port else None
    values = {key: getattr(args, key) for key in args.fields}
    return methods.preflight(args.method, args.source, device, values, args.trust, overrides)


def board_plan(args: argparse.Namespace, overrides: dict[str, str]) -> Plan:
    from tuftwillow import formats, methods

    method = methods.method_record(args.method)
    device = find_device(args.port, overrides)
    if device is None:
        raise PlanError("Select an explicitly identified serial port")
    chip = method.identify(device, overrides)
    if args.command == "read":
        output = formats.source_path(args.output).absolute()
        return method.save(method, device, chip, output, overrides)
    return method.erase(method, device, chip, overrides)


def find_device(port: str, overrides: dict[str, str]) -> Device | None:
    """The device on the named port, or the debug probe with that serial number; none when
    nothing is there, so the plan says so."""
    from tuftwillow import devices

    for device in devices.discover_all(devices.probe_lister(overrides)):
        if port in (device.port, device.label) or (device.probe and device.serial == port):
            return device
    return None


def plan_json(plan: Plan) -> dict[str, Any]:
    from tuftwillow import jobs

    return {
        "method": plan.method, "source": str(plan.source),
        "device": None if plan.device is None else plan.device.port or plan.device.serial,
        "target": plan.target,
        "address": plan.address, "image_sha256": plan.image_hash or None,
        "images": [{"address": r.address, "path": str(r.path), "size": r.size,
                    "sha256": r.sha256} for r in plan.regions],
        "confirmation": jobs.confirm_text(plan),
        "commands": [{"phase": c.phase, "role": c.role.value, "args": list(c.args), "cwd": c.cwd,
                      "timeout": c.timeout, "writing": c.writing} for c in plan.commands],
    }


def show_plan(plan: Plan, as_json: bool) -> None:
    import subprocess

    if as_json:
        emit_json(plan_json(plan))
        return
    from tuftwillow import jobs

    say(jobs.confirm_text(plan))
    say()
    say("Commands:")
    for command in plan.commands:
        say(f"  {command.phase}: {subprocess.list2cmdline(command.args)}")


def run_plan(args: argparse.Namespace, folder: Path, faults: FaultLog) -> int:
    """`plan` and `flash`: the checked plan, shown; `flash --yes` runs it."""
    import queue
    import threading

    from tuftwillow import jobs
    from tuftwillow.storage import Store

    try:  # the plan needs only the settings: a locked history must not hold it up
        plan = checked_plan(args, overrides_of(Store(folder, open_history=False)))
    except FlasherError as exc:
        return fail(str(exc))
    show_plan(plan, args.json)
    if args.command == "plan":
        return OK
    if not args.yes:
        say(NEEDS_YES, file=sys.stderr)
        return USAGE
    say()
    store = opened_store(folder)
    events: queue.Queue = queue.Queue()
    job = jobs.prepare(plan, store.root, events.put)
    view = ConsoleView(ReaderMayLeave(sys.stdout))
    worker = threading.Thread(target=jobs.run, args=(job, store, faults, events.put), daemon=True)
    with CancelOnInterrupt() as interrupt:
        worker.start()
        result = follow(job, events, view, interrupt)
    worker.join()
    view.result(result)
    if job.partial:
        print(f"warning: {jobs.PARTIAL_IMAGE}", file=sys.stderr)
    if job.unrecorded:  # the job log says so too; a script reading stderr must see it
        say(f"warning: {job.unrecorded}", file=sys.stderr)
    if not job.succeeded:
        return FAILED
    return OK if plan.verified else UNCONFIRMED


def follow(job: jobs.Job, events: queue.Queue, view: ConsoleView,
           interrupt: CancelOnInterrupt) -> str:
    """Show the job's events until "done"; Ctrl+C is taken as the window takes Cancel."""
    import queue

    writing = False  # whether the command running now works on the device
    while True:
        if interrupt.pending():
            if job.runner.cancel.is_set():
                pass  # asked once already, as the window's disabled button
            elif writing:
                view.notice(CANCEL_WAITS)
            else:
                job.runner.cancel.set()
                view.notice(CANCEL_REQUESTED)
        try:
            kind, value = events.get(timeout=TICK)
        except queue.Empty:
            continue
        if kind == "phase":
            writing = value.writing
            view.phase(value.phase)
        elif kind == "log":
            view.log(value)
        elif kind == "done":
            return value


# Ctrl+C, and the end of the terminal or a CI cancel: each asks the job to stop as Cancel does,
# so that it is recorded and its temporary folder goes, instead of dying mid-write. (Windows
# raises SIGBREAK for Ctrl+Break and for a console window that closes.)
INTERRUPTS = ("SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK")  # each where the system has it


class CancelOnInterrupt:
    """While active, an interrupt only records a request; the loop decides what it means."""

    def __init__(self) -> None:
        self._requests = 0
        self._previous: dict[int, Any] = {}

    def __enter__(self) -> CancelOnInterrupt:
        import signal

        self._previous = {number: signal.signal(number, self._record) for number in
                          (getattr(signal, name) for name in INTERRUPTS if hasattr(signal, name))}
        return self

    def __exit__(self, *_exc: object) -> None:
        import signal

        for signum, previous in self._previous.items():
            signal.signal(signum, previous)

    def _record(self, _signum: int, _frame: object) -> None:
        self._requests += 1  # nothing else here: a signal handler must not write output

    def pending(self) -> bool:
        if not self._requests:
            return False
        self._requests = 0
        return True


class ReaderMayLeave:
    """Standard output for a job: when its reader stops early (`... | head`) or its terminal
    closes, the output goes quiet and the job still runs to its end, recorded as any other."""

    def __init__(self, out: TextIO) -> None:
        self.out = out

    def isatty(self) -> bool:
        return self.out.isatty()

    def write(self, text: str) -> None:
        self._guarded(self.out.write, text)

    def flush(self) -> None:
        self._guarded(self.out.flush)

    def _guarded(self, call, *args: str) -> None:
        try:
            call(*args)
        except OSError:  # a closed pipe, or the terminal that went away (EIO)
            quiet(self.out)


class ConsoleView:
    """Tool output on a console as the window's log view shows it: on a terminal CR redraws
    in place and the phase with its percentage stays on a last status line; otherwise each
    line once, in its final state (as the job log keeps it)."""

    def __init__(self, out: TextIO) -> None:
        from tuftwillow.terminal import Terminal, Transcript

        self.out = out
        self.tty = out.isatty()
        self.terminal = Terminal()
        self.transcript = Transcript()
        self.phase_name = ""
        self.status = ""  # "[phase NN%]", shown below the output while at a line start
        self.shown = False

    def phase(self, name: str) -> None:
        self.phase_name = name
        self.status = f"[{name}]"
        self._line(f"==> {name}")

    def log(self, text: str) -> None:
        """Output as the tool wrote it (any chunking)."""
        if not self.tty:
            self._put(self.transcript.feed(text))
            return
        from tuftwillow.terminal import percent

        self._hide_status()
        update = self.terminal.feed(text)
        self.out.write(("\r\x1b[K" if update.erase else "") + update.text)
        found = [value for value in map(percent, update.lines()) if value is not None]
        if found and self.phase_name:
            self.status = f"[{self.phase_name} {found[-1]:.0f}%]"
        self._show_status()

    def notice(self, text: str) -> None:
        self._line(text)

    def result(self, text: str) -> None:
        """The result as the last line, after an empty one, with no status line after it."""
        self.status = ""
        self._line("")
        self._line(text)

    def _line(self, text: str) -> None:
        """A whole line of its own, after any line the tool left open."""
        if not self.tty:
            self._put(self.transcript.line(text))
            return
        self._hide_status()
        self.out.write(self.terminal.feed(("\n" if self.terminal.line else "") + text + "\n").text)
        self._show_status()

    def _put(self, text: str) -> None:
        if text:
            self.out.write(text)
            self.out.flush()

    def _hide_status(self) -> None:
        if self.shown:
            self.out.write("\r\x1b[K")
            self.shown = False

    def _show_status(self) -> None:
        # Only below finished lines: a line the tool left open keeps the cursor.
        if self.status and not self.terminal.line:
            self.out.write(self.status)
            self.shown = True
        self.out.flush()


# --- history -------------------------------------------------------------------------

def run_history(args: argparse.Namespace, folder: Path, _faults: FaultLog) -> int:
    from tuftwillow.texts import history_csv, history_row

    records = opened_store(folder).history(board=True)
    if args.csv:
        out = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8-sig", newline="",
                               write_through=True)
        try:
            history_csv(out, records)
        finally:
            out.detach()
        return OK
    rows = [("Date", "Method", "Source", "Target", "Device", "Duration", "Result")]
    rows += [history_row(record) for record in records]
    print_table(rows)
    return OK


# --- output helpers ------------------------------------------------------------------

def opened_store(folder: Path) -> Store:
    """The data folder's store; a damaged history database it set aside is named, as the
    window names it."""
    from tuftwillow.storage import Store

    store = Store(folder)
    if store.set_aside is not None:
        say(f"warning: {store.set_aside_notice(store.set_aside)}", file=sys.stderr)
    return store


def overrides_of(store: Store) -> dict[str, str]:
    tools = store.settings().get("tools")
    return tools if isinstance(tools, dict) else {}


def say(*texts: str, file: TextIO | None = None) -> None:
    """print for the command line: file names, device descriptions and the other texts from
    outside reach the terminal only as `shown` lets them."""
    print(*map(shown, texts), file=file)


# Characters JSON leaves raw that a terminal may act on (C1, DEL) or that cannot be written
# (lone surrogates): written as escapes, so the value reads back the same.
_JSON_UNSAFE = re.compile("[\x7f-\x9f\ud800-\udfff]")


def emit_json(value: Any) -> None:
    print(json_text(value))


def json_text(value: Any) -> str:
    import json

    text = json.dumps(value, indent=2, ensure_ascii=False)
    return _JSON_UNSAFE.sub(lambda found: f"\\u{ord(found.group()):04x}", text)


def emit_image_json(fields: dict[str, Any], ranges: Iterable[tuple[int, int]]) -> None:
    """{"image": {**fields, "ranges": [[start, end], ...]}} as emit_json writes it, but the
    ranges go out as they are read: a file may hold millions of them."""
    head = json_text({"image": fields}).rstrip("\n")
    closing = "\n  }\n}"  # what ends the object that json.dumps wrote
    sys.stdout.write(head[:-len(closing)] + ',\n    "ranges": [')
    spans = iter(ranges)
    separator = "\n"
    while batch := list(itertools.islice(spans, RANGES_AT_ONCE)):
        sys.stdout.write(separator + ",\n".join(f"      [{start}, {end}]" for start, end in batch))
        separator = ",\n"
    sys.stdout.write(("\n    ]" if separator != "\n" else "]") + closing + "\n")


def print_table(rows: list[tuple[str, ...]]) -> None:
    """Columns padded to their widest cell; the last column is never padded."""
    rows = [tuple(map(shown, row)) for row in rows]  # measured as they will be shown
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)] + [row[-1]]
        say("  ".join(cells).rstrip())

