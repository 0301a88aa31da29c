"""Toolchains page: statuses from real resolution, path changes saved at once, docs button."""

from __future__ import annotations

import json
import os
import webbrowser

import pytest

from tuftwillow.storage import Store
from tuftwillow.tools import TOOLS
from tuftwillow.ui import App

from pages_support import app, button, dialogs, host, store  # noqa: F401


@pytest.fixture
def tools(host, tmp_path, monkeypatch):
    """The Toolchains page with an empty search path and no interpreter neighbours."""
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr("sys.executable", str(tmp_path / "venv" / "python3"))
    window = host("Toolchains")
    window.show("Toolchains")
    return window.pages["Toolchains"]


def row_of(page, name):
    return tuple(page.tooltree.item(name, "values"))


def executable(folder, name):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return str(path)


def test_every_catalog_tool_has_a_row_in_catalog_order(tools):
    assert tools.tooltree.get_children() == tuple(TOOLS)
    assert {row_of(tools, name) for name in TOOLS} == {(name, "Not installed", "") for name in TOOLS}


@pytest.mark.parametrize("name, status", [
    ("Espressif", "Ready"), ("Arduino", "Ready"), ("PlatformIO", "Ready"), ("CMake", "Ready"),
    ("AVRDUDE", "Ready"), ("Pico", "Ready"), ("pyOCD", "Ready"),
    ("Ninja", "Installed"), ("ARM GCC", "Installed"), ("Git", "Installed"),
])
def test_found_tools_are_ready_or_installed(tools, tmp_path, monkeypatch, name, status):
    found = executable(tmp_path / "bin", TOOLS[name].executable)
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    button(tools, "Refresh").invoke()
    assert row_of(tools, name) == (name, status, found)


def test_tables_have_their_headings_and_widths(app):
    for tree, columns in ((app.pages["Toolchains"].tooltree, [("name", "Tool", 120), ("state", "Status", 145),
                                          ("path", "Path", 400)]),
                          (app.pages["History"].hist, [("date", "Date", 155), ("method", "Method", 150),
                                      ("source", "Source", 170), ("target", "Target", 120),
                                      ("device", "Device", 230),
                                      ("duration", "Duration", 90), ("result", "Result", 375)])):
        assert [str(part) for part in tree.cget("show")] == ["headings"]
        assert [(c, tree.heading(c, "text"), tree.column(c, "width"))
                for c in tree.cget("columns")] == columns


@pytest.mark.parametrize("windows, override, message", [
    (False, "missing/avrdude", "AVRDUDE: configured executable not found"),
    (False, ".", "AVRDUDE: configured executable not found"),  # a folder is no executable
    (True, "bin/avrdude.bat", "Select a native .exe, not a batch script"),
])
def test_unusable_override_is_invalid_until_cleared(tools, dialogs, tmp_path, monkeypatch,
                                                    windows, override, message):
    executable(tmp_path / "bin", "avrdude.bat")
    monkeypatch.setattr("tuftwillow.tools.WINDOWS", windows)
    tools.context.overrides["AVRDUDE"] = str(tmp_path / override)
    tools.refresh_tools()
    assert row_of(tools, "AVRDUDE") == ("AVRDUDE", "Invalid path", message)
    assert row_of(tools, "OpenOCD") == ("OpenOCD", "Not installed", "")  # others unaffected
    tools.tooltree.selection_set("AVRDUDE")
    button(tools, "Clear path").invoke()
    assert row_of(tools, "AVRDUDE") == ("AVRDUDE", "Not installed", "")


def test_choose_then_clear_path_saves_at_once(tools, dialogs, store, tmp_path):
    chosen = executable(tmp_path / "tools", "my-openocd")
    tools.tooltree.selection_set("OpenOCD")
    dialogs.files.append(chosen)
    button(tools, "Choose path\u2026").invoke()
    assert dialogs.asked == [{"parent": tools.winfo_toplevel(), "title": "Select file"}]
    assert json.loads(store.settings_file.read_text()) == {"tools": {"OpenOCD": chosen}}
    assert row_of(tools, "OpenOCD") == ("OpenOCD", "Ready", os.path.realpath(chosen))
    assert tools.selected_tool() is None  # a rebuild leaves no row selected

    tools.tooltree.selection_set("OpenOCD")
    button(tools, "Clear path").invoke()
    assert json.loads(store.settings_file.read_text()) == {"tools": {}}
    assert row_of(tools, "OpenOCD") == ("OpenOCD", "Not installed", "")


def test_chosen_path_is_kept_unvalidated_and_shown_invalid(tools, dialogs, tmp_path):
    tools.tooltree.selection_set("ARM GCC")  # a name with a blank is a valid row id
    dialogs.files.append(str(tmp_path / "nowhere.exe"))
    tools.tool_path()
    assert tools.context.overrides == {"ARM GCC": str(tmp_path / "nowhere.exe")}
    assert row_of(tools, "ARM GCC")[1:] == ("Invalid path", "ARM GCC: configured executable not found")


@pytest.mark.parametrize("action", ["tool_path", "tool_clear"])
@pytest.mark.parametrize("selected, busy", [(False, False), (True, True)])
def test_path_buttons_do_nothing_without_selection_or_during_a_job(
        tools, dialogs, store, tmp_path, action, selected, busy):
    tools.context.overrides["CMake"] = "/opt/cmake"
    if selected:
        tools.tooltree.selection_set("CMake")
    tools.context.job.busy = busy
    dialogs.files.append(str(tmp_path / "would-be-chosen"))
    getattr(tools, action)()
    assert tools.context.overrides == {"CMake": "/opt/cmake"}
    assert dialogs.asked == [] and not store.settings_file.exists()


def test_cancelled_path_dialog_changes_nothing(tools, dialogs, store):
    tools.tooltree.selection_set("CMake")
    tools.tool_path()
    assert len(dialogs.asked) == 1
    assert tools.context.overrides == {} and not store.settings_file.exists()


def test_failed_save_is_reported_and_the_table_still_rebuilt(tools, dialogs, store, tmp_path):
    store.settings_file.mkdir()  # the replace cannot put a file there
    tools.tooltree.selection_set("Pico")
    dialogs.files.append(executable(tmp_path / "bin", "picotool"))
    tools.tool_path()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Choose path\u2026") and message
    assert row_of(tools, "Pico")[1] == "Ready"


def test_official_documentation_opens_the_catalog_address(tools, monkeypatch):
    opened = []
    monkeypatch.setattr(webbrowser, "open", opened.append)
    tools.tool_web()  # no selection: nothing
    tools.tooltree.selection_set("PlatformIO")
    tools.context.job.busy = True  # works during a job too
    button(tools, "Official documentation").invoke()
    assert opened == [TOOLS["PlatformIO"].url]


def test_hand_edited_tool_paths_that_are_no_paths_are_invalid_or_ignored_and_not_saved_again(
        tmp_path, dialogs, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr("sys.executable", str(tmp_path / "venv" / "python3"))
    folder = tmp_path / "hand-edited"
    folder.mkdir()
    (folder / "settings.json").write_text(json.dumps(
        {"tools": {"Arduino": 5, "CMake": ["/opt/cmake"], "Git": str(tmp_path / "nowhere"),
                   "Espressif": "/usr/bin/es\0ptool", "AVRDUDE": "/opt/\ud800/avrdude"},
         "window": [800, 600]}))
    window = App(Store(folder))
    try:
        window.withdraw()
        window.show("Toolchains")
        assert window.pages["Toolchains"].tooltree.get_children() == tuple(TOOLS)
        assert row_of(window.pages["Toolchains"], "Arduino") == ("Arduino", "Not installed", "")
        assert row_of(window.pages["Toolchains"], "Git") == ("Git", "Invalid path", "Git: configured executable not found")
        for name in ("Espressif", "AVRDUDE"):  # the window starts, and says what is wrong
            assert row_of(window.pages["Toolchains"], name) == (
                name, "Invalid path", f"{name}: the configured path holds characters no path can hold")
        window.close()
    except BaseException:
        window.destroy()
        raise
    saved = json.loads((folder / "settings.json").read_text())
    assert saved.pop("session")["page"] == "Toolchains"
    assert saved == {"tools": {"Git": str(tmp_path / "nowhere")}, "window": [800, 600]}
