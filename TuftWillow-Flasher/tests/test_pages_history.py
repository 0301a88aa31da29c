"""History page: the table, the "Operation log" window and the byte-exact CSV export."""

from __future__ import annotations

import sqlite3
import tkinter as tk

import pytest

from pages_support import app, button, dialogs, store, text_of, walk  # noqa: F401


def stamps(store):
    """Timestamps as the database holds them, newest first."""
    with sqlite3.connect(store.db) as conn:
        return [t for (t,) in conn.execute("SELECT timestamp FROM jobs ORDER BY id DESC")]


def log_windows(app):
    return [w for w in app.winfo_children() if isinstance(w, tk.Toplevel)]


def test_table_lists_newest_first_with_position_ids(app, store):
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.5, "/logs/a.log")
    store.add("/proj/b", "", "CMake build", "Failed / unconfirmed: boom", 2.0, "/logs/b.log")
    app.show("History")
    first, second = stamps(store)
    assert app.hist.get_children() == ("0", "1")
    assert tuple(app.hist.item("0", "values")) == (first, "CMake build", "Failed / unconfirmed: boom")
    assert tuple(app.hist.item("1", "values")) == (second, "Espressif BIN", "Verified")


def test_table_is_loaded_only_when_shown(app, store):
    app.show("History")
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/logs/a.log")
    assert app.hist.get_children() == ()
    app.show("Flash")
    app.show("History")
    assert app.hist.get_children() == ("0",)


@pytest.mark.parametrize("content, shown", [
    ("$ esptool write-flash\nok\n", "$ esptool write-flash\nok\n\nVerified"),
    (b"bad \xff byte\n", "bad \ufffd byte\n\nVerified"),
])
def test_view_log_shows_the_log_then_the_result(app, store, tmp_path, content, shown):
    log = tmp_path / "flash-0123456789ab.log"
    log.write_bytes(content if isinstance(content, bytes) else content.encode())
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(log))
    app.show("History")
    app.hist.selection_set("0")
    button(app.pages["History"], "View log").invoke()
    [window] = log_windows(app)
    assert window.title() == "Operation log"
    window.update_idletasks()
    assert window.geometry().startswith("850x560")
    [view] = [w for w in walk(window) if isinstance(w, tk.Text)]
    assert text_of(view) == shown


def test_view_log_of_a_deleted_log_shows_the_read_failure(app, store, tmp_path):
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(tmp_path / "gone.log"))
    app.show("History")
    app.hist.selection_set("0")
    app.view_history()
    app.view_history()  # each press opens another window
    views = [w for win in log_windows(app) for w in walk(win) if isinstance(w, tk.Text)]
    assert len(views) == 2
    assert "No such file or directory" in text_of(views[0]) and "gone.log" in text_of(views[0])


def test_view_log_without_selection_does_nothing(app, store):
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/logs/a.log")
    app.show("History")
    app.view_history()
    assert log_windows(app) == []


def test_export_is_byte_exact(app, store, dialogs, tmp_path):
    store.add("C:\\fw\\app.bin", "esp32c5", "Espressif BIN", "Verified", 12, "C:\\logs\\a.log")
    store.add("/p,roj", "", "Arduino project", 'Failed / unconfirmed: say "hi"', 0.1, "/l.log")
    store.add("/proj", "uno", "Arduino project", "line1\r\nline2\nend", 1e-05, "/m.log")
    target = tmp_path / "history.csv"
    target.write_bytes(b"old export, longer than the new one" * 20)
    dialogs.files.append(str(target))
    button(app.pages["History"], "Export CSV").invoke()
    assert dialogs.asked == [{"parent": app, "title": "Export history", "defaultextension": ".csv"}]
    third, second, first = stamps(store)
    expected = (
        "\ufefftimestamp,source,target,method,result,duration,log\r\n"
        f'{third},/proj,uno,Arduino project,"line1\r\nline2\nend",1e-05,/m.log\r\n'
        f'{second},"/p,roj",,Arduino project,"Failed / unconfirmed: say ""hi""",0.1,/l.log\r\n'
        f"{first},C:\\fw\\app.bin,esp32c5,Espressif BIN,Verified,12.0,C:\\logs\\a.log\r\n"
    )
    assert target.read_bytes() == expected.encode("utf-8")
    assert target.read_bytes().startswith(b"\xef\xbb\xbf")


def test_export_writes_only_the_500_newest(app, store, dialogs, tmp_path):
    with sqlite3.connect(store.db) as conn:
        conn.executemany(
            "INSERT INTO jobs (timestamp, source, target, method, result, duration, logfile)"
            " VALUES ('2026-01-01 00:00:00', ?, '', 'CMake build', 'Done', 1.0, '')",
            [(f"/p{i}",) for i in range(501)])
    target = tmp_path / "history.csv"
    dialogs.files.append(str(target))
    app.export_history()
    rows = target.read_bytes().decode("utf-8-sig").split("\r\n")
    assert rows[-1] == "" and len(rows) == 1 + 500 + 1
    assert rows[1].split(",")[1] == "/p500" and rows[500].split(",")[1] == "/p1"
    app.show("History")
    assert len(app.hist.get_children()) == 500


def test_export_cancelled_or_failing(app, dialogs, tmp_path):
    app.export_history()
    assert dialogs.boxes == [] and [p.name for p in tmp_path.iterdir()] == ["data"]
    dialogs.files.append(str(tmp_path / "no" / "such" / "folder" / "h.csv"))
    app.export_history()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Export history") and "No such file or directory" in message


@pytest.mark.parametrize("action, title", [("load_history", "History"),
                                           ("export_history", "Export history")])
def test_unreadable_database_is_reported(app, store, dialogs, tmp_path, action, title):
    store.db.write_bytes(b"this is not a database" * 100)
    dialogs.files.append(str(tmp_path / "h.csv"))
    getattr(app, action)()
    assert dialogs.boxes == [("showerror", title, "file is not a database")]
    assert app.hist.get_children() == ()
