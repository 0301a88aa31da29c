"""A failed start is visible: an error box with the reason and the log's path, flasher.log
holding the traceback, and a non-zero exit."""
import importlib.util
import os
import sys
import tempfile
from pathlib import Path

import pytest

from tuftwillow.ui.history import HistoryPage
from ui_support import Dialogs

APP_ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture
def start(monkeypatch, tmp_path):
    if sys.platform != "win32" and not os.environ.get("DISPLAY"):
        pytest.skip("no display")
    spec = importlib.util.spec_from_file_location("tuftwillow_main", APP_ROOT / "main.py")
    main = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(main)
    monkeypatch.setattr(main, "configure", lambda: None)  # the tool environment is not the point
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    dialogs = Dialogs()
    dialogs.install(monkeypatch)
    return main, dialogs, temp


def test_data_folder_that_cannot_be_made_logs_in_the_temporary_folder(start, monkeypatch, tmp_path):
    main, dialogs, temp = start
    blocker = tmp_path / "a file"
    blocker.write_text("")
    monkeypatch.setenv("LOCALAPPDATA", str(blocker))  # the data folder would sit below a file
    assert main.main() == 1
    log = temp / "flasher.log"
    [(kind, title, text)] = dialogs.shown
    assert (kind, title) == ("showerror", "TuftWillow Flasher could not start")
    assert text.endswith(f"\n\nDetails: {log}")
    assert "Not a directory" in text.split("\n")[0]
    assert "at start-up" in log.read_text() and "StorageError" in log.read_text()


def _broken_build(self, *_args):
    raise ZeroDivisionError("injected")


def _broken_environment():
    raise OSError("injected registry fault")


# A fault while the window is built, and one before any window exists (under pythonw nobody
# sees a traceback on the console then).
@pytest.mark.parametrize("owner, name, broken, logged", [
    (HistoryPage, "__init__", _broken_build, "ZeroDivisionError: injected"),
    (None, "configure", _broken_environment, "injected registry fault"),
])
def test_fault_at_start_up_shows_the_box_and_logs_in_the_data_folder(start, monkeypatch,
                                                                     tmp_path, owner, name,
                                                                     broken, logged):
    main, dialogs, temp = start
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "local"))
    monkeypatch.setattr(main if owner is None else owner, name, broken)
    assert main.main() == 1
    log = tmp_path / "local" / "TuftWillow" / "Flasher" / "flasher.log"
    assert dialogs.shown == [("showerror", "TuftWillow Flasher could not start",
                              f"Internal error\n\nDetails: {log}")]
    assert logged in log.read_text()
    assert not (temp / "flasher.log").exists()
