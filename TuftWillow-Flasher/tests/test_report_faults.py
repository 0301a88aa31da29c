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
