"""File dialogs: firmware types first, the last folder used, suggested file names."""

from __future__ import annotations

import datetime
import json
from tkinter import filedialog

from tuftwillow.ui.dialogs import FIRMWARE_TYPES, history_name, serial_log_name

from pages_support import app, button, dialogs, store  # noqa: F401


def test_firmware_types_come_first_then_all_files():
    (name, patterns), rest = FIRMWARE_TYPES[0], FIRMWARE_TYPES[1:]
    assert name == "Firmware images"
    assert patterns.split() == ["*.bin", "*.hex", "*.ihex", "*.uf2", "*.elf", "*.axf", "*.out"]
    assert rest == (("All files", "*"),)


def test_suggested_names_carry_the_date():
    now = datetime.datetime(2026, 3, 7, 9, 5, 2)
    assert serial_log_name(now) == "serial-20260307-090502.log"
    assert history_name(now) == "history-20260307.csv"


def test_dialogs_open_in_the_last_folder_used_and_keep_it(app, dialogs, store, tmp_path,
                                                          monkeypatch):
    firmware, project = tmp_path / "fw", tmp_path / "proj"
    firmware.mkdir()
    project.mkdir()
    monkeypatch.setattr(filedialog, "askdirectory", dialogs.file)
    dialogs.files += [str(firmware / "a.hex"), "", str(project), ""]
    button(app.pages["Flash"], "File\u2026").invoke()
    button(app.pages["Firmware Tools"], "Analyze firmware\u2026").invoke()
    button(app.pages["Flash"], "Folder\u2026").invoke()
    app.pages["History"].export_history()
    first, second, third, fourth = dialogs.asked
    assert "initialdir" not in first and first["filetypes"] == FIRMWARE_TYPES
    assert second["initialdir"] == str(firmware) and second["filetypes"] == FIRMWARE_TYPES
    assert third["initialdir"] == str(firmware) and third["title"] == "Select project folder"
    assert fourth["initialdir"] == str(project)  # a chosen folder is itself the last folder
    app.context.save_settings()  # as closing the window does
    assert json.loads(store.settings_file.read_text())["folder"] == str(project)


def test_a_last_folder_that_is_gone_is_not_offered(app, dialogs, tmp_path):
    app.context.settings["folder"] = str(tmp_path / "gone")
    app.pages["Firmware Tools"].analyze()
    assert "initialdir" not in dialogs.asked[0]
