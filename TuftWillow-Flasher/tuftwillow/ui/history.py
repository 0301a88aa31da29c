"""History page: the jobs of the window and of the command line, their logs, CSV export."""

from __future__ import annotations

import os
import tkinter as tk
import tkinter.font as tkfont
from collections.abc import Callable, Iterable, Sequence
from tkinter import ttk
from typing import Any

from tuftwillow.errors import DatabaseInUse, StorageError
from tuftwillow.jobs import RESULT_PREFIX
from tuftwillow.texts import device_text, history_csv, history_row, source_name
from tuftwillow.ui.analysis import analyse_later
from tuftwillow.ui.context import Context
from tuftwillow.ui.dialogs import history_name
from tuftwillow.ui.page import Page
from tuftwillow.ui.tooltip import Tooltip
from tuftwillow.ui.widgets import BG, Writer, body, buttons_below, header, px, table, textview

HISTORY_COLUMNS = (("date", "Date", 155), ("method", "Method", 150), ("source", "Source", 170),
                   ("target", "Target", 120), ("device", "Device", 230),
                   ("duration", "Duration", 90), ("result", "Result", 375))
# What the job came to stands beside its date and method, in sight at the window's first size;
# the other facts follow and scroll.
HISTORY_ORDER = ("date", "method", "result", "source", "target", "device", "duration")
# Sort keys by column over a record (timestamp, source, target, method, result, duration, log,
# then the board's port, serial number, MAC and chip).
HISTORY_KEYS: dict[str, Callable[[Sequence], Any]] = {
    "date": lambda record: str(record[0]),
    "method": lambda record: str(record[3]).casefold(),
    "source": lambda record: source_name(record[1]).casefold(),
    "target": lambda record: str(record[10] or record[2] or "").casefold(),
    "device": lambda record: device_text(*record[7:10]).casefold(),
    "duration": lambda record: float(record[5] or 0),
    "result": lambda record: str(record[4]).casefold(),
}


def write_history_csv(path: str, records: Iterable[Sequence]) -> None:
    """History as CSV: UTF-8 with BOM, minimal quoting, CR LF after every row."""
    with open(path, "w", encoding="utf-8-sig", newline="") as out:
        history_csv(out, records)


# The viewer shows the end of a job log: a log may hold 64 MB.
VIEW_BYTES = 2 * 1024 * 1024
LEFT_OUT = "(The first {size:,} bytes of this log are not shown here; the file holds them: {path})"
LOADING = "Loading\u2026"


def read_log(logfile: str, result: str) -> str:
    """A job log's last VIEW_BYTES from a line start, after a line that says what is left
    out, followed by its result; or the read failure's message. Line ends stay as written,
    so that the view treats CR LF and redraws as the live view does."""
    try:
        with open(logfile, "rb") as log:
            start = max(0, log.seek(0, os.SEEK_END) - VIEW_BYTES)
            log.seek(start)
            data = log.read(VIEW_BYTES)
    except OSError as exc:
        return str(exc)
    head = ""
    if start:
        cut = data.find(b"\n") + 1
        data = data[cut:]
        head = LEFT_OUT.format(size=start + cut, path=logfile) + "\n"
    text = head + data.decode("utf-8", "replace")
    if text.rstrip("\r\n").rpartition("\n")[2].startswith(f"{RESULT_PREFIX}{result} ("):
        return text  # the log ends with its result already (older logs did not)
    return text + "\n" + result


CELL_PADDING = 8  # what a table cell leaves beside its text, at 96 DPI


class HistoryPage(Page):
    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        header(self, "History")
        page = body(self)
        self.records: list[Sequence] = []
        self.hist_order: tuple[str, bool] | None = None  # (column, descending) once sorted
        self.history_request = 0  # the newest read of the rows; older answers are dropped
        self.reading_history = False
        self.hist = table(page, HISTORY_COLUMNS, spread=False)
        self.hist.configure(displaycolumns=HISTORY_ORDER)
        for column, _heading, _width in HISTORY_COLUMNS:
            self.hist.heading(column, command=lambda column=column: self.sort_history(column))
        self.hist_tip = Tooltip(self.hist, self.history_tip)
        self.cell_font = tkfont.Font(self, font=ttk.Style(self).lookup("Treeview", "font")
                                     or "TkDefaultFont")
        bar = buttons_below(page, self.hist)
        bar.add(ttk.Button(bar.frame, text="View log", command=self.view_history))
        bar.add(ttk.Button(bar.frame, text="Export CSV", command=self.export_history),
                side="right")
        # Jobs of the command line land in the same database while the window is open.
        bar.add(ttk.Button(bar.frame, text="Refresh", command=self.load_history), side="right",
                gap=8)
        self.hist.bind("<Return>", lambda _event: self.view_history())
        self.hist.bind("<Double-1>", lambda event: self.view_history()
                       if self.hist.identify_row(event.y) else None)
        context.listen("history", self.on_history)
        self.reading_logs = 0  # log views waiting for their worker
        context.listen("log-view", self.on_log_view)

    def on_show(self) -> None:
        self.load_history()

    def load_history(self) -> None:
        """Read the rows on a worker: another program may hold the database for seconds.

        The table keeps its rows until the newest read answers; a newer visit supersedes an
        older read, and a read that answers after the page was left is dropped.
        """
        self.history_request += 1
        self.reading_history = True
        analyse_later(self.context.post, "history", self.history_request,
                      lambda: self.context.store.history(board=True))

    def on_history(self, value: tuple[int, object]) -> None:
        request, records = value
        if request != self.history_request:
            return
        self.reading_history = False
        if not self.shown:
            return  # the next visit reads again
        self.hist.delete(*self.hist.get_children())
        self.records = []
        if isinstance(records, DatabaseInUse):
            self.context.dialogs.warning("History", f"{records}. History tries again when it "
                                         "is shown next.")
        elif isinstance(records, Exception):  # a storage failure's text, or an internal fault
            self.context.dialogs.error("History", self.context.faults.user_text(
                records, "while reading the history"))
        else:
            self.records = records
        for index, record in enumerate(self.records):
            self.hist.insert("", "end", iid=str(index), values=history_row(record))
        if self.hist_order is not None:
            self.order_history(*self.hist_order)

    def sort_history(self, column: str) -> None:
        """A heading click: sort by that column, a second click on it reverses the order."""
        same = self.hist_order is not None and self.hist_order[0] == column
        self.order_history(column, same and not self.hist_order[1])

    def order_history(self, column: str, descending: bool) -> None:
        self.hist_order = (column, descending)
        key = HISTORY_KEYS[column]
        rows = sorted(self.hist.get_children(),
                      key=lambda iid: key(self.records[int(iid)]), reverse=descending)
        for place, iid in enumerate(rows):
            self.hist.move(iid, "", place)

    def history_tip(self, x: int, y: int) -> str:
        """The full source path under the pointer in the Source column; in another column
        the cell's whole text when the column is too narrow for it."""
        iid = self.hist.identify_row(y)
        column = self.hist.identify_column(x)
        if not iid or self.hist.identify_region(x, y) != "cell":
            return ""
        name = self.hist.column(column, "id")
        if name == "source":
            return str(self.records[int(iid)][1])
        text = str(self.hist.set(iid, name))
        room = int(self.hist.column(name, "width")) - px(self, CELL_PADDING)
        return text if self.cell_font.measure(text) > room else ""

    def view_history(self) -> None:
        chosen = self.hist.selection()
        if not chosen:
            return
        record = self.records[int(chosen[0])]
        window = tk.Toplevel(self.context.root)
        window.title("Operation log")
        window.geometry(f"{px(self, 850)}x{px(self, 560)}")
        window.configure(bg=BG)
        window.bind("<Escape>", lambda _event: window.destroy())
        view = textview(window)
        writer = Writer(view, every_line=True)  # what was read is bounded already
        writer.write(LOADING)
        view.focus_set()  # Escape reaches the viewer at once
        self.reading_logs += 1
        analyse_later(self.context.post, "log-view", writer,
                      lambda: read_log(record[6], record[4]))

    def on_log_view(self, value: tuple[Writer, object]) -> None:
        writer, text = value
        self.reading_logs -= 1
        if isinstance(text, Exception):  # an internal fault of the worker
            text = self.context.faults.user_text(text, "while reading a job log")
        if writer.view.winfo_exists():  # closed meanwhile: nothing to show
            writer.clear()
            writer.write(text)

    def export_history(self) -> None:
        path = self.context.dialogs.ask_save("Export history", history_name(), ".csv")
        if not path:
            return
        try:
            write_history_csv(path, self.context.store.history())
        except (OSError, StorageError) as exc:
            self.context.dialogs.error("Export history", str(exc))
