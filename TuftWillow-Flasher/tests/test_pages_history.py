"""History page: the table, the "Operation log" window and the byte-exact CSV export."""

from __future__ import annotations

import os
import sqlite3
import threading
import time
import tkinter as tk
from tkinter import ttk

import pytest

from tuftwillow import storage
from tuftwillow.errors import DatabaseInUse
from tuftwillow.storage import Store
from tuftwillow.terminal import LINE_LIMIT
from tuftwillow.ui import App
from tuftwillow.ui import history
from tuftwillow.ui.app import DRAIN_MS, window_size
from tuftwillow.ui.dialogs import history_name
from tuftwillow.ui.widgets import px

from pages_support import (button, dialogs, history_read, history_shown, host, log_read,  # noqa: F401
                           store, text_of, wait_for, walk)
from storage_support import locked_by_another_program, malformed


@pytest.fixture
def app(host):
    return host("History")


def stamps(store):
    """Timestamps as the database holds them, newest first."""
    with sqlite3.connect(store.db) as conn:
        return [t for (t,) in conn.execute("SELECT timestamp FROM jobs ORDER BY id DESC")]


def log_windows(app):
    return [w for w in app.winfo_children() if isinstance(w, tk.Toplevel)]


def test_table_lists_newest_first_with_position_ids(app, store):
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.25, "/logs/a.log")
    store.add("/proj/b/", "", "CMake build", "Failed / unconfirmed: boom", 2.0, "/logs/b.log")
    store.add("C:\\Users\\Ann\\blink.ino", "uno", "Arduino project", "Done", 61.06, "/c.log")
    history_shown(app)
    first, second, third = stamps(store)
    assert app.pages["History"].hist.get_children() == ("0", "1", "2")
    assert [tuple(app.pages["History"].hist.item(iid, "values")) for iid in ("0", "1", "2")] == [
        (first, "Arduino project", "blink.ino", "uno", "\u2014", "61.1 s", "Done"),
        (second, "CMake build", "b", "\u2014", "\u2014", "2.0 s", "Failed / unconfirmed: boom"),
        (third, "Espressif BIN", "a.bin", "esp32", "\u2014", "1.2 s", "Verified"),
    ]


def fill(store, rows):
    """Records written straight into the database: (timestamp, source, target, method,
    result, duration)."""
    with sqlite3.connect(store.db) as conn:
        conn.executemany(
            "INSERT INTO jobs (timestamp, source, target, method, result, duration, logfile)"
            " VALUES (?, ?, ?, ?, ?, ?, '/l.log')", rows)


SORT_ROWS = [
    ("2026-03-01 10:00:00", "/fw/zeta.bin", "esp32", "Espressif BIN", "Verified", 9.5),
    ("2026-01-15 08:30:00", "/proj/Alpha", "", "CMake build", "Build complete", 120.0),
    ("2026-02-20 23:59:59", "/proj/mid", "uno", "Arduino project", "Failed", 10.25),
]


@pytest.mark.parametrize("column, ascending", [
    ("date", ["/proj/Alpha", "/proj/mid", "/fw/zeta.bin"]),
    ("method", ["/proj/mid", "/proj/Alpha", "/fw/zeta.bin"]),
    ("source", ["/proj/Alpha", "/proj/mid", "/fw/zeta.bin"]),   # letter case does not count
    ("target", ["/proj/Alpha", "/fw/zeta.bin", "/proj/mid"]),
    ("duration", ["/fw/zeta.bin", "/proj/mid", "/proj/Alpha"]),  # 9.5 < 10.25 < 120
    ("result", ["/proj/Alpha", "/proj/mid", "/fw/zeta.bin"]),
])
def test_heading_click_sorts_and_a_second_click_reverses(app, store, column, ascending):
    fill(store, SORT_ROWS)
    history_shown(app)

    def sources():
        return [app.pages["History"].records[int(iid)][1] for iid in app.pages["History"].hist.get_children()]

    app.tk.call(app.pages["History"].hist.heading(column, "command"))
    assert sources() == ascending
    app.tk.call(app.pages["History"].hist.heading(column, "command"))
    assert sources() == ascending[::-1]
    app.show("Flash")
    history_shown(app)  # a reload keeps the chosen order
    assert sources() == ascending[::-1]


def test_sorted_rows_keep_their_records_for_view_log(app, store, tmp_path):
    log = tmp_path / "zeta.log"
    log.write_text("zeta output\n")
    fill(store, SORT_ROWS)
    with sqlite3.connect(store.db) as conn:
        conn.execute("UPDATE jobs SET logfile = ? WHERE source = '/fw/zeta.bin'", (str(log),))
    history_shown(app)
    app.pages["History"].sort_history("duration")
    app.pages["History"].hist.selection_set(app.pages["History"].hist.get_children()[0])
    app.pages["History"].view_history()
    log_read(app)
    [window] = log_windows(app)
    [view] = [w for w in walk(window) if isinstance(w, tk.Text)]
    assert text_of(view) == "zeta output\n\nVerified"


def test_columns_scroll_sideways_and_the_source_tip_shows_the_full_path(app, store):
    fill(store, SORT_ROWS)
    app.deiconify()
    app.geometry("900x660")
    history_shown(app)
    app.update()
    tree = app.pages["History"].hist
    [bar] = [w for w in walk(tree.master) if isinstance(w, ttk.Scrollbar) and w.winfo_ismapped()]
    assert str(bar.cget("orient")) == "horizontal"  # a few rows: no vertical bar
    first, last = tree.xview()
    assert first == 0.0 and last < 1.0  # the six columns are wider than the table
    tree.xview_moveto(1.0)
    assert tree.xview()[1] == 1.0
    tree.xview_moveto(0.0)
    app.update()
    x, y, width, height = tree.bbox("0", "source")
    tree.event_generate("<Motion>", x=x + 5, y=y + height // 2)
    app.update()
    assert app.pages["History"].hist_tip.text == "/proj/mid"  # row 0 is the newest record
    assert app.pages["History"].hist_tip.window.winfo_viewable()
    x, y, width, height = tree.bbox("0", "method")
    tree.event_generate("<Motion>", x=x + 5, y=y + height // 2)
    app.update()
    assert app.pages["History"].hist_tip.text == "" and app.pages["History"].hist_tip.window is None


def test_the_device_column_tells_boards_apart_and_a_cut_cell_shows_its_text(app, store):
    long = ("Failed / unconfirmed: Program: tool exit code 2 \u2014 A fatal error occurred: "
            "Failed to write-flash: the chip stopped responding.")
    store.add("/fw/a.bin", "auto", "Espressif BIN", long, 3.0, "/a.log",
              storage.BoardFacts("COM5", "5A3F", "24:0a:c4:12:34:56", "esp32s3"))
    store.add("/fw/b.bin", "auto", "Espressif BIN", "Verified", 2.0, "/b.log",
              storage.BoardFacts("COM7", "77AB", "", ""))
    app.deiconify()
    app.geometry("1100x660")
    history_shown(app)
    app.update()
    tree = app.pages["History"].hist
    assert [(tree.set(iid, "target"), tree.set(iid, "device")) for iid in ("0", "1")] == [
        ("auto", "COM7 \u00b7 S/N 77AB"), ("esp32s3", "COM5 \u00b7 MAC 24:0a:c4:12:34:56")]

    def tip_over(iid, column):
        x, y, _width, height = tree.bbox(iid, column)
        tree.event_generate("<Motion>", x=x + 5, y=y + height // 2)
        app.update()
        return app.pages["History"].hist_tip.text

    assert tip_over("1", "result") == long  # cut: the whole text
    assert tip_over("0", "result") == ""  # it fits
    assert tip_over("1", "device") == ""


def test_table_is_loaded_when_shown_or_refreshed(app, store):
    history_shown(app)
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/logs/a.log")
    assert app.pages["History"].hist.get_children() == ()
    app.show("Flash")
    history_shown(app)
    assert app.pages["History"].hist.get_children() == ("0",)
    # another process (the command line) adds a job while the page stays open
    Store(store.root).add("/fw/b.bin", "auto", "Espressif BIN", "Verified", 1.0, "/logs/b.log")
    button(app.pages["History"], "Refresh").invoke()
    history_read(app)
    assert app.pages["History"].hist.get_children() == ("0", "1")
    assert app.pages["History"].hist.set("0", "source") == "b.bin"


@pytest.mark.parametrize("content, shown", [
    ("$ esptool write-flash\nok\n", "$ esptool write-flash\nok\n\nVerified"),
    (b"bad \xff byte\n", "bad \ufffd byte\n\nVerified"),
    # CR LF as Windows writes the log, and an older log that kept every redraw
    (b"$ esptool\r\nok\r\n", "$ esptool\nok\n\nVerified"),
    (b"Writing  10%\rWriting  50%\rWriting 100%\r\nHash of data verified.\r\n",
     "Writing 100%\nHash of data verified.\n\nVerified"),
    (b"\x1b[32mSUCCESS\x1b[0m\n", "SUCCESS\n\nVerified"),
    # a log that ends with its result already, as the job writes it now
    (b"$ esptool\nok\nResult: Verified (1.0 s)\n", "$ esptool\nok\nResult: Verified (1.0 s)\n"),
    (b"$ esptool\nResult: Verified twice (1.0 s)\n", "$ esptool\nResult: Verified twice (1.0 s)\n\nVerified"),
    # a line longer than a view line is broken as the live view breaks it
    (b"x" * (2 * LINE_LIMIT + 3) + b"\n", "x" * LINE_LIMIT + "\n" + "x" * LINE_LIMIT + "\nxxx\n\nVerified"),
])
def test_view_log_shows_the_log_then_the_result(app, store, tmp_path, content, shown):
    log = tmp_path / "flash-0123456789ab.log"
    log.write_bytes(content if isinstance(content, bytes) else content.encode())
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(log))
    history_shown(app)
    app.pages["History"].hist.selection_set("0")
    button(app.pages["History"], "View log").invoke()
    log_read(app)
    [window] = log_windows(app)
    assert window.title() == "Operation log"
    window.update_idletasks()
    assert window.geometry().startswith("850x560")
    [view] = [w for w in walk(window) if isinstance(w, tk.Text)]
    assert text_of(view) == shown


def test_view_log_of_a_deleted_log_shows_the_read_failure(app, store, tmp_path):
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(tmp_path / "gone.log"))
    history_shown(app)
    app.pages["History"].hist.selection_set("0")
    app.pages["History"].view_history()
    app.pages["History"].view_history()  # each press opens another window
    log_read(app)
    views = [w for win in log_windows(app) for w in walk(win) if isinstance(w, tk.Text)]
    assert len(views) == 2
    assert "No such file or directory" in text_of(views[0]) and "gone.log" in text_of(views[0])


def test_view_log_of_a_long_log_shows_its_end_read_on_a_worker(app, store, tmp_path, monkeypatch):
    log = tmp_path / "flash-0123456789ab.log"
    line = "warning: unused variable [-Wunused-variable]\n"  # 45 bytes
    log.write_text("FIRST\n" + line * 100_000 + "LAST\n")
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, str(log))
    history_shown(app)
    app.pages["History"].hist.selection_set("0")
    held = threading.Event()
    real = history.read_log
    monkeypatch.setattr(history, "read_log", lambda *args: held.wait(10) and real(*args))
    app.pages["History"].view_history()
    [window] = log_windows(app)
    [view] = [w for w in walk(window) if isinstance(w, tk.Text)]
    app.update()
    assert text_of(view) == "Loading\u2026"  # the window goes on meanwhile
    held.set()
    log_read(app)
    shown = text_of(view)
    data = log.read_bytes()
    left_out = data.index(b"\n", len(data) - history.VIEW_BYTES) + 1  # from a line start
    assert f"(The first {left_out:,} bytes of this log are not shown here" in shown
    assert "FIRST" not in shown and shown.endswith(line + "LAST\n\nVerified")


def test_view_log_without_selection_does_nothing(app, store):
    store.add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/logs/a.log")
    history_shown(app)
    app.pages["History"].view_history()
    assert log_windows(app) == []


def test_export_is_byte_exact(app, store, dialogs, tmp_path):
    store.add("C:\\fw\\app.bin", "esp32c5", "Espressif BIN", "Verified", 12, "C:\\logs\\a.log")
    store.add("/p,roj", "", "Arduino project", 'Failed / unconfirmed: say "hi"', 0.1, "/l.log")
    store.add("/proj", "uno", "Arduino project", "line1\r\nline2\nend", 1e-05, "/m.log")
    target = tmp_path / "history.csv"
    target.write_bytes(b"old export, longer than the new one" * 20)
    dialogs.files.append(str(target))
    button(app.pages["History"], "Export CSV").invoke()
    assert dialogs.asked == [{"parent": app, "title": "Export history", "defaultextension": ".csv",
                              "initialfile": history_name()}]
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
    app.pages["History"].export_history()
    rows = target.read_bytes().decode("utf-8-sig").split("\r\n")
    assert rows[-1] == "" and len(rows) == 1 + 500 + 1
    assert rows[1].split(",")[1] == "/p500" and rows[500].split(",")[1] == "/p1"
    history_shown(app)
    assert len(app.pages["History"].hist.get_children()) == 500


def test_export_cancelled_or_failing(app, dialogs, tmp_path):
    app.pages["History"].export_history()
    assert dialogs.boxes == [] and [p.name for p in tmp_path.iterdir()] == ["data"]
    dialogs.files.append(str(tmp_path / "no" / "such" / "folder" / "h.csv"))
    app.pages["History"].export_history()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Export history") and "No such file or directory" in message


@pytest.mark.parametrize("action, title", [(history_shown, "History"),
                                           (lambda app: app.pages["History"].export_history(), "Export history")])
def test_unreadable_database_is_reported(app, store, dialogs, tmp_path, action, title):
    store.db.write_bytes(b"this is not a database" * 100)
    dialogs.files.append(str(tmp_path / "h.csv"))
    action(app)
    assert dialogs.boxes == [("showerror", title, "file is not a database")]
    assert app.pages["History"].hist.get_children() == ()


@pytest.fixture
def opened(dialogs):
    """Opens a withdrawn window on a data folder; every one is destroyed at the test's end."""
    windows = []

    def open_on(folder):
        windows.append(App(Store(folder)))
        windows[-1].withdraw()
        return windows[-1]

    yield open_on
    for window in windows:
        window.destroy()


@pytest.fixture
def one_job(tmp_path):
    """A data folder whose history holds one job."""
    folder = tmp_path / "data"
    Store(folder).add("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/logs/a.log")
    return folder


def test_damaged_database_is_named_in_a_warning_at_start(tmp_path, dialogs, opened):
    folder = tmp_path / "data"
    folder.mkdir()
    malformed(folder / "history.sqlite3")
    window = opened(folder)
    window.update()
    [(kind, title, message)] = dialogs.boxes
    kept = window.store.set_aside
    assert (kind, title) == ("showwarning", "History")
    assert str(kept) in message and str(folder / "history.sqlite3") in message
    history_shown(window)
    assert window.pages["History"].hist.get_children() == () and len(dialogs.boxes) == 1


@pytest.mark.parametrize("movable", [True, False], ids=["set aside", "held"])
def test_folder_in_place_of_the_database_is_set_aside_or_named_on_history(tmp_path, dialogs,
                                                                          opened, monkeypatch,
                                                                          movable):
    folder = tmp_path / "data"
    (folder / "history.sqlite3").mkdir(parents=True)
    if not movable:
        def held(*_names):  # as Windows refuses to move a folder another program is in
            raise PermissionError(13, "Access is denied")
        monkeypatch.setattr(os, "rename", held)
    window = opened(folder)
    window.update()
    history_shown(window)
    if movable:
        [(kind, title, message)] = dialogs.boxes
        assert (kind, title) == ("showwarning", "History") and str(window.store.set_aside) in message
    else:
        assert dialogs.boxes == [("showerror", "History", "History is unavailable: "
                                  f"{folder / 'history.sqlite3'} is not a database file")]
    assert window.pages["History"].hist.get_children() == ()


def add_from_a_worker(window):
    worker = threading.Thread(target=window.store.add,
                              args=("/fw/a.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/a.log"))
    worker.start()
    worker.join()


@pytest.mark.parametrize("retry", [history_shown, add_from_a_worker], ids=["visit", "job"])
def test_damage_found_after_a_locked_start_is_named_in_the_same_warning(tmp_path, dialogs, opened,
                                                                        retry):
    folder = tmp_path / "data"
    folder.mkdir()
    db = folder / "history.sqlite3"
    malformed(db)
    damaged = db.read_bytes()
    with locked_by_another_program(db):
        window = opened(folder)
        window.update()
        assert window.store.set_aside is None and dialogs.boxes == []
    retry(window)  # the first use after the lock finds the damage
    wait_for(lambda: dialogs.boxes, window.update)
    [(kind, title, message)] = dialogs.boxes
    kept = window.store.set_aside
    assert (kind, title) == ("showwarning", "History")
    assert message == (f"The history database was damaged and has been kept as {kept}. "
                       f"A new history database was started: {db}")
    assert kept.read_bytes() == damaged
    history_shown(window)
    window.after(3 * DRAIN_MS, window.quit)
    window.mainloop()
    assert len(dialogs.boxes) == 1  # once for each database set aside


def test_locked_database_lets_the_window_start_and_history_tries_again(one_job, dialogs, opened,
                                                                       monkeypatch):
    monkeypatch.setattr(storage, "BUSY_TIMEOUT", 0.2)
    with locked_by_another_program(one_job / "history.sqlite3"):
        window = opened(one_job)
        history_shown(window)
        assert dialogs.boxes == [(
            "showwarning", "History", "The history database is in use by another program "
            "(database is locked). History tries again when it is shown next.")]
        assert window.pages["History"].hist.get_children() == ()
    window.show("Flash")
    history_shown(window)
    assert window.pages["History"].hist.get_children() == ("0",) and len(dialogs.boxes) == 1


def test_history_is_read_on_a_worker_while_another_program_holds_the_database(one_job, dialogs,
                                                                              opened):
    with locked_by_another_program(one_job / "history.sqlite3"):
        window = opened(one_job)
        window.show("History")
        assert window.pages["History"].reading_history and dialogs.boxes == []
        handled = []
        window.after(0, lambda: handled.append("timer"))
        window.update()
        assert handled == ["timer"]  # the window goes on while the read waits
    # The other program let go within the wait: the rows come, without a warning.
    history_read(window)
    assert window.pages["History"].hist.get_children() == ("0",) and dialogs.boxes == []


def test_a_newer_visit_supersedes_an_older_read_and_a_left_page_shows_nothing(app, store, dialogs,
                                                                              monkeypatch):
    store.add("/fw/new.bin", "esp32", "Espressif BIN", "Verified", 1.0, "/logs/new.log")
    gate = threading.Event()

    def held(board):
        assert gate.wait(10)
        return [(*SORT_ROWS[0], "/l.log", None, None, None, None)]

    def in_use(board):
        raise DatabaseInUse("The history database is in use by another program")

    answers = [held, store.history, in_use]
    threads = []

    def history(board=False):
        threads.append(threading.current_thread())
        return answers[len(threads) - 1](board)

    monkeypatch.setattr(store, "history", history)
    app.show("History")  # held until the gate opens
    app.show("Flash")
    history_shown(app)
    assert [app.pages["History"].hist.set(iid, "source") for iid in app.pages["History"].hist.get_children()] == ["new.bin"]
    gate.set()
    wait_for(lambda: not threads[0].is_alive(), app.update)
    for _ in range(5):  # a few passes of the event drain
        app.update()
        time.sleep(DRAIN_MS / 1000)
    assert [app.pages["History"].hist.set(iid, "source") for iid in app.pages["History"].hist.get_children()] == ["new.bin"]

    app.show("History")  # the answer comes after the page was left: no box over another page
    app.show("Flash")
    history_read(app)
    assert dialogs.boxes == [] and app.pages["History"].hist.get_children() == ("0",)
    assert threading.main_thread() not in threads


def test_the_result_is_in_sight_without_scrolling_at_the_initial_size(store, dialogs):
    fill(store, SORT_ROWS)
    window = App(store)
    try:
        window.geometry("{}x{}".format(*window_size(1.333, 1920, 1080)[:2]))  # as it opens there
        history_shown(window)
        window.update()
        tree = window.pages["History"].hist
        x, _y, _width, _height = tree.bbox("0", "result")
        # What the job came to is what a reader looks for first; the other facts may scroll.
        assert x + px(window, 200) <= tree.winfo_width()
        assert [tree.heading(column, "text") for column in tree["displaycolumns"]][:3] == [
            "Date", "Method", "Result"]
    finally:
        window.destroy()
