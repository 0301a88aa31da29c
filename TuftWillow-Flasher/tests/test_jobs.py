"""The core's job function with a bare queue and no window: job log, history row, then "done"."""
import dataclasses
import hashlib
import os
import queue

import pytest

from engine_support import BOARD, bench, ports  # noqa: F401
from storage_support import locked_by_another_program
from tuftwillow import jobs, storage
from tuftwillow.engine import Role
from tuftwillow.methods import make_plan
from tuftwillow.errors import INTERNAL, StorageError
from tuftwillow.report import FaultLog
from tuftwillow.storage import Store

VERIFIED = "Programmed and explicitly verified (byte-for-byte read-back)"


@pytest.fixture
def store(tmp_path):
    return Store(tmp_path / "data")


@pytest.fixture
def plan(tmp_path, bench):
    path = tmp_path / "my fw" / "app.bin"
    path.parent.mkdir()
    path.write_bytes(b"\xe9" + bytes(range(255)) * 20)
    return make_plan("Espressif BIN", path, BOARD, "", "0x10000")


def run_unread(plan, store):
    """Run a job whose events nobody reads until it is over."""
    events: queue.Queue = queue.Queue()
    seen_at_done = []

    def post(event):
        if event[0] == "done":
            seen_at_done.append(store.history())  # the row must exist before "done"
        events.put(event)

    job = jobs.prepare(plan, store.root, post)
    result = jobs.run(job, store, FaultLog(store.root), post)
    posted = []
    while not events.empty():
        posted.append(events.get())
    return job, result, posted, seen_at_done


def test_job_log_and_history_are_complete_without_a_window(plan, store, ports):
    job, result, posted, [rows] = run_unread(plan, store)
    assert result == VERIFIED
    assert posted[-1] == ("done", VERIFIED) and [kind for kind, _ in posted].count("done") == 1
    [(stamp, source, target, method, recorded, duration, logfile)] = rows
    assert (source, target, method, recorded, logfile) == (
        str(plan.source), "auto", "Espressif BIN", VERIFIED, str(job.logfile))
    assert duration > 0
    text = job.logfile.read_text(encoding="utf-8")
    head = text.splitlines()[:7]
    assert head[0].startswith("Job started 20")
    assert head[1:] == [
        "Method: Espressif BIN",
        f"Source: {plan.source}",
        f"Source SHA-256: {hashlib.sha256(plan.source.read_bytes()).hexdigest()}",
        "Device: COM9 (USB JTAG/serial debug unit; USB 303A:1001; serial D0:CF:13:E0:12:34; "
        "location 1-4)",
        "Target: auto",
        "Address: 0x10000",
    ]
    logged = [value for kind, value in posted if kind == "log"]
    shown = "".join(logged).split("\n")
    assert shown[-1] == ""  # every line ended; a progress line keeps only its last redraw
    assert text.splitlines()[7:-1] == [line.split("\r")[-1] for line in shown[:-1]]
    staged = [line for line in "".join(logged).splitlines() if " write-flash 0x10000 " in line]
    assert len(staged) == 1 and staged[0].endswith("/images/0/app.bin")  # the private copy, logged
    assert str(plan.source) not in staged[0]
    assert text.splitlines()[-1] == f"Result: {VERIFIED} ({duration:.1f} s)"


def test_internal_fault_in_the_job_is_logged_and_recorded(plan, store, ports, monkeypatch):
    def broken(plan, runner):
        raise AttributeError("injected")
    monkeypatch.setattr(jobs, "execute", broken)
    job, result, posted, [rows] = run_unread(plan, store)
    assert result == f"Failed / unconfirmed: {INTERNAL}"
    assert rows[0][4] == result and posted[-1] == ("done", result)
    fault = (store.root / "flasher.log").read_text(encoding="utf-8")
    assert "in a programming job" in fault and "AttributeError: injected" in fault


def test_history_that_cannot_be_written_is_a_line_and_done_still_comes(plan, store, ports, monkeypatch):
    def refuse(*_row):
        raise StorageError("database is locked")
    monkeypatch.setattr(store, "add", refuse)
    job, result, posted, _rows = run_unread(plan, store)
    assert posted[-2:] == [("log", "History record could not be saved: database is locked\n"),
                           ("done", VERIFIED)]


def test_locked_history_is_a_line_of_the_job_log(plan, store, ports, monkeypatch):
    monkeypatch.setattr(storage, "BUSY_TIMEOUT", 0.2)
    posted = []
    job = jobs.prepare(plan, store.root, posted.append)
    with locked_by_another_program(store.db):
        result = jobs.run(job, store, FaultLog(store.root), posted.append)
    line = ("History record could not be saved: The history database is in use by another "
            "program (database is locked)")
    assert (result, posted[-2:]) == (VERIFIED, [("log", line + "\n"), ("done", VERIFIED)])
    assert job.logfile.read_text(encoding="utf-8").splitlines()[-2] == line
    assert store.history() == []


def test_history_in_the_way_is_named_in_the_job_log(plan, tmp_path, ports, monkeypatch):
    folder = tmp_path / "data"
    (folder / "history.sqlite3").mkdir(parents=True)

    def held(*_names):  # the folder cannot be moved
        raise PermissionError(13, "Access is denied")
    monkeypatch.setattr(os, "rename", held)
    store = Store(folder)
    posted = []
    job = jobs.prepare(plan, store.root, posted.append)
    result = jobs.run(job, store, FaultLog(store.root), posted.append)
    line = (f"History record could not be saved: History is unavailable: {store.db} is not a "
            "database file")
    assert result == VERIFIED and posted[-2:] == [("log", line + "\n"), ("done", VERIFIED)]
    assert job.logfile.read_text(encoding="utf-8").splitlines()[-2] == line


def test_job_log_on_a_full_disk_is_a_notice_and_the_job_goes_on(plan, store, ports, monkeypatch):
    full = open  # the log is created, and every write to it finds no room
    monkeypatch.setattr(jobs, "open", lambda path, mode, **kw: full("/dev/full", "w", **kw),
                        raising=False)
    job, result, posted, [rows] = run_unread(plan, store)
    notices = [value for kind, value in posted
               if kind == "log" and "Job log could not be written" in value]
    assert notices == ["Job log could not be written: [Errno 28] No space left on device\n"]
    assert result == VERIFIED and rows[0][4] == VERIFIED


def _cancelled_at_start(job):
    job.runner.cancel.set()


def _program_out_of_time(job):
    job.plan = dataclasses.replace(job.plan, commands=tuple(
        dataclasses.replace(command, timeout=0) if command.role is Role.PROGRAM else command
        for command in job.plan.commands))


def _broken(monkeypatch):
    def broken(plan, runner):
        raise AttributeError("injected")
    monkeypatch.setattr(jobs, "execute", broken)


PROGRAM_FAILED = ("Failed / unconfirmed: Program: tool exit code 2 \u2014 A fatal error occurred: "
                  "Failed to write-flash: the chip stopped responding.")


@pytest.mark.parametrize(("fake", "change", "result", "partial"), [
    ({}, None, VERIFIED, False),
    ({"FAKE_ESPTOOL_FAIL": "write-flash"}, None, PROGRAM_FAILED, True),
    ({"FAKE_ESPTOOL_FAIL": "port"}, None,
     "Failed / unconfirmed: Identify and read flash capacity: tool exit code 1 \u2014 "
     "A fatal error occurred: Could not open COM9, the port is busy or doesn't exist.", False),
    ({"FAKE_ESPTOOL_CORRUPT": "1"}, None,
     "Failed / unconfirmed: Read-back differs from original firmware", True),
    ({}, _cancelled_at_start, "Failed / unconfirmed: Operation cancelled before next phase", False),
    ({}, _program_out_of_time, "Failed / unconfirmed: Operation timed out", True),
    ({}, "internal", f"Failed / unconfirmed: {INTERNAL}", False),
], ids=["success", "tool-fails-writing", "tool-fails-before-writing", "read-back-differs", "cancelled",
        "timed-out-writing", "internal-fault"])
def test_the_job_log_ends_with_the_result_and_its_duration(plan, store, ports, bench, monkeypatch,
                                                            fake, change, result, partial):
    for name, value in fake.items():
        bench.set(name, value)
    if change == "internal":
        _broken(monkeypatch)
    job = jobs.prepare(plan, store.root, lambda event: None)
    if callable(change):
        change(job)
    assert jobs.run(job, store, FaultLog(store.root), lambda event: None) == result
    [row] = store.history()
    lines = job.logfile.read_text(encoding="utf-8").splitlines()
    assert lines[-1] == f"Result: {result} ({row[5]:.1f} s)"
    assert job.partial is partial
    assert (lines[-2] == jobs.PARTIAL_IMAGE) is partial


def test_history_keeps_the_port_and_what_the_tools_confirmed(plan, store, ports):
    job, result, _posted, _rows = run_unread(plan, store)
    [row] = store.history(board=True)
    assert row[:5] == (row[0], str(plan.source), "auto", "Espressif BIN", VERIFIED)
    assert row[7:] == ("COM9", "D0:CF:13:E0:12:34", "d0:cf:13:e0:12:34", "esp32c5")
    assert store.history() == [row[:7]]


def test_job_log_that_cannot_be_created_fails_before_anything_runs(plan, store, ports):
    store.root.rename(store.root.with_name("gone"))
    with pytest.raises(StorageError, match="^Job log could not be created: "):
        jobs.prepare(plan, store.root, lambda event: None)
    assert ports.calls == 0


@pytest.mark.parametrize(("lines", "left_out"), [
    (50, 0),  # within the head: all of it
    (150, 0),  # past the head, within head and tail: all of it, the tail written at the end
    (5000, 4801 * 11),  # the first and the last lines, and what was left out between them
])
def test_job_log_keeps_its_first_and_last_lines(tmp_path, monkeypatch, lines, left_out):
    monkeypatch.setattr(jobs, "LOG_HEAD", 1100)
    monkeypatch.setattr(jobs, "LOG_TAIL", 1100)
    log = jobs.JobLog(tmp_path / "job.log")
    for number in range(lines):
        log.write(f"line {number:05d}\r\n")  # 11 bytes a line in the log
    log.line("Result")
    log.close()
    written = [f"line {number:05d}" for number in range(lines)]
    expected = written if not left_out else (
        written[:100] + [f"[{left_out:,} bytes of output left out here]"] + written[-99:])
    assert (tmp_path / "job.log").read_text().splitlines() == expected + ["Result"]


def test_outbox_merges_what_the_window_has_not_taken_and_keeps_it_bounded():
    events: queue.Queue = queue.Queue()
    outbox = jobs.Outbox(events.put)
    outbox.post(("phase", "Build"))
    for number in range(100_000):  # about 2 MB while the window takes nothing
        outbox.post(("log", f"line {number:06d}\n"))
    outbox.post(("phase", "Upload"))
    outbox.post(("log", "after the phase\n"))
    kinds = [events.get() for _ in range(events.qsize())]
    assert [kind for kind, _ in kinds] == ["phase", "log", "phase", "log"]
    skipped, text = kinds[1][1].take()
    assert text.endswith("line 099999\n") and text.startswith("line ")
    assert skipped + len(text) == 100_000 * 12 and len(text) <= 2 * jobs.MAIL_TEXT
    assert kinds[3][1].take() == (0, "after the phase\n")
    outbox.post(("log", "new text"))  # the window took the last one: a new event
    assert events.get_nowait()[1].take() == (0, "new text")
