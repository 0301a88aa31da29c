"""flasher.log: product errors keep their text, internal faults are logged, the log stays small."""
import os

from tuftwillow.errors import INTERNAL, PlanError
from tuftwillow.report import LOG_LIMIT, FaultLog


def fault(message: str) -> Exception:
    try:
        raise KeyError(message)
    except KeyError as exc:
        return exc


def test_product_error_keeps_its_text_and_writes_nothing(tmp_path):
    log = FaultLog(tmp_path)
    assert log.user_text(PlanError("Select serial port"), "job") == "Select serial port"
    assert not log.path.exists()


def test_internal_fault_is_logged_with_its_traceback(tmp_path):
    log = FaultLog(tmp_path / "not yet made")
    assert log.user_text(fault("x"), "while testing") == INTERNAL
    text = log.path.read_text(encoding="utf-8")
    assert "while testing" in text and "Traceback" in text and "KeyError: 'x'" in text


def test_log_is_bounded_with_one_older_file(tmp_path):
    log = FaultLog(tmp_path)
    entry = "y" * 50_000
    for number in range(60):  # about three megabytes in all
        log.write(fault(f"{number} {entry}"), "bulk")
    assert sorted(os.listdir(tmp_path)) == ["flasher.log", "flasher.log.1"]
    assert 0 < log.path.stat().st_size <= LOG_LIMIT
    assert 0 < log.older.stat().st_size <= LOG_LIMIT
    assert "59 " in log.path.read_text(encoding="utf-8")  # the newest fault is in the current file


def test_unwritable_log_falls_back_to_the_console(tmp_path, capsys):
    (tmp_path / "flasher.log").mkdir()  # the log's name is taken by a folder
    FaultLog(tmp_path).write(fault("lost?"), "context")
    assert "KeyError: 'lost?'" in capsys.readouterr().err


class BrokenConsole:
    """A console whose reader went away (the command line piped into a program that quit)."""

    def write(self, _text: str) -> int:
        raise BrokenPipeError(32, "Broken pipe")


def test_fault_is_kept_when_the_other_process_holds_or_moved_the_log(tmp_path, monkeypatch):
    # The window and the command line write at once: Windows refuses to move a file that the
    # other one has open, and the other one may have moved it away first.
    log = FaultLog(tmp_path)
    log.path.write_bytes(b"z" * LOG_LIMIT)
    for refusal in (PermissionError(13, "in use"), FileNotFoundError(2, "moved")):
        def refuse(_source, _target, refusal=refusal):
            raise refusal
        monkeypatch.setattr(os, "replace", refuse)
        log.write(fault(f"kept after {type(refusal).__name__}"), "rotation refused")
        assert f"kept after {type(refusal).__name__}" in log.path.read_text(encoding="utf-8")


def test_reporting_never_raises_when_neither_log_nor_console_takes_it(tmp_path, monkeypatch):
    (tmp_path / "flasher.log").mkdir()
    monkeypatch.setattr("sys.stderr", BrokenConsole())
    assert FaultLog(tmp_path).user_text(fault("nowhere"), "context") == INTERNAL


def test_log_stays_bounded_with_windows_line_ends(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "linesep", "\r\n")
    log = FaultLog(tmp_path)
    for lines in (400_000, 300_000):  # each entry alone nearly fills, or overfills, the file
        log.write(ValueError("x\n" * lines), "many lines")
    assert 0 < log.path.stat().st_size <= LOG_LIMIT
    assert 0 < log.older.stat().st_size <= LOG_LIMIT
