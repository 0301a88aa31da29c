"""Toolchains, History, Firmware Tools and Settings pages: the pages that need no device."""

from __future__ import annotations

import os
import subprocess
import sys
import tkinter as tk
import webbrowser
from collections.abc import Callable, Iterable, Sequence
from tkinter import filedialog, messagebox, ttk
from typing import Any

from tuftwillow.autodetect import build_images
from tuftwillow.errors import DatabaseInUse, FlasherError, StorageError, ToolPathError
from tuftwillow.formats import Image, inspect_file
from tuftwillow.texts import failure_text, history_csv, history_row, report, source_name
from tuftwillow.tools import TOOLS, resolve
from tuftwillow.ui.dialogs import history_name
from tuftwillow.ui.analysis import ANALYSING, analyse_later, takes_long
from tuftwillow.ui.memmap import SPAN_LIMIT, MemoryMap, Span, grouped
from tuftwillow.ui.tooltip import Tooltip
from tuftwillow.ui.widgets import (BG, Bar, Writer, body, header, label, pad, put, px, row,
                                   table, textview)

# Tools that drive a programming method show "Ready"; the others are only located.
PROGRAMMING_TOOLS = frozenset({"Espressif", "Arduino", "PlatformIO", "CMake"})

# A scattered image may hold millions of ranges; the map joins neighbours in equal groups
# before it picks the gaps to show.
MAP_RANGES = 100_000


def tool_status(name: str, overrides: dict[str, str]) -> tuple[str, str]:
    """Status and path column of one Toolchains row."""
    try:
        path = resolve(name, overrides)
    except ToolPathError as exc:
        return "Invalid path", str(exc)
    if path is None:
        return "Not installed", ""
    return ("Ready" if name in PROGRAMMING_TOOLS else "Installed"), path


def firmware_findings(path: str) -> tuple[str, list[Span]]:
    """The Firmware Tools text and memory map of a file; touches no widget, so that it may
    run on a worker."""
    try:
        image = inspect_file(path)
    except FlasherError as exc:
        return failure_text(exc), []
    return report(path, image), map_spans(path, image)


def map_spans(path: str, image: Image) -> list[Span]:
    """What the memory map draws: the image's ranges, or for a raw image of an ESP-IDF
    build every image that the build's flasher_args.json places."""
    if len(image.ranges) > MAP_RANGES:
        return grouped(image.ranges, SPAN_LIMIT)
    if image.ranges:
        return [Span(start, end) for start, end in image.ranges]
    spans = []
    for address, file in build_images(path):
        try:
            size = os.path.getsize(file)
        except OSError:
            continue  # a listed file that is missing has no extent to draw
        if size:
            spans.append(Span(address, address + size, os.path.basename(file)))
    return spans


HISTORY_COLUMNS = (("date", "Date", 155), ("method", "Method", 150), ("source", "Source", 170),
                   ("target", "Target", 120), ("duration", "Duration", 90),
                   ("result", "Result", 375))
# Sort keys by column over a record (timestamp, source, target, method, result, duration, log).
HISTORY_KEYS: dict[str, Callable[[Sequence], Any]] = {
    "date": lambda record: str(record[0]),
    "method": lambda record: str(record[3]).casefold(),
    "source": lambda record: source_name(record[1]).casefold(),
    "target": lambda record: str(record[2] or "").casefold(),
    "duration": lambda record: float(record[5] or 0),
    "result": lambda record: str(record[4]).casefold(),
}


def write_history_csv(path: str, records: Iterable[Sequence]) -> None:
    """History as CSV: UTF-8 with BOM, minimal quoting, CR LF after every row."""
    with open(path, "w", encoding="utf-8-sig", newline="") as out:
        history_csv(out, records)


def read_log(logfile: str, result: str) -> str:
    """A job log followed by its result, or the read failure's message. Line ends stay as
    written, so that the view treats CR LF and redraws as the live view does."""
    try:
        with open(logfile, encoding="utf-8", errors="replace", newline="") as log:
            return log.read() + "\n" + result
    except OSError as exc:
        return str(exc)


class InfoPages:
    """Mixin for the main window: the pages that work without a device."""

    tooltree: ttk.Treeview
    hist: ttk.Treeview
    records: list[Sequence]
    fw_output: tk.Text

    # --- Toolchains -------------------------------------------------------------------

    def tools_page(self, frame: tk.Frame) -> None:
        header(frame, "Toolchains")
        page = body(frame)
        self.tooltree = table(page, (("name", "Tool", 120), ("state", "Status", 145),
                                     ("path", "Path", 400)))
        bar = buttons_below(page, self.tooltree)
        line = bar.frame
        bar.add(ttk.Button(line, text="Official documentation", command=self.tool_web))
        bar.add(ttk.Button(line, text="Choose path\u2026", command=self.tool_path), gap=7)
        bar.add(ttk.Button(line, text="Clear path", command=self.tool_clear), gap=7)
        bar.add(ttk.Button(line, text="Refresh", command=self.refresh_tools), side="right")

    def refresh_tools(self) -> None:
        self.tooltree.delete(*self.tooltree.get_children())
        for name in TOOLS:
            self.tooltree.insert("", "end", iid=name, values=(name, *tool_status(name, self.overrides)))

    def selected_tool(self) -> str | None:
        chosen = self.tooltree.selection()
        return chosen[0] if chosen else None

    def tool_web(self) -> None:
        name = self.selected_tool()
        if name is not None:
            webbrowser.open(TOOLS[name].url)

    def tool_path(self) -> None:
        name = self.selected_tool()
        if name is None or self.busy:
            return
        # Tool folders are not the user's firmware folders: this dialog keeps no last folder.
        path = filedialog.askopenfilename(parent=self, title="Select file")
        if not path:
            return
        self.overrides[name] = path
        self.tools_changed("Choose path\u2026")

    def tool_clear(self) -> None:
        name = self.selected_tool()
        if name is None or self.busy:
            return
        self.overrides.pop(name, None)
        self.tools_changed("Clear path")

    def tools_changed(self, action: str) -> None:
        """Save a path change at once and show how the tools resolve now."""
        try:
            self.save_settings()
        except StorageError as exc:
            messagebox.showerror(action, str(exc), parent=self)
        self.refresh_tools()

    # --- History ----------------------------------------------------------------------

    def history_page(self, frame: tk.Frame) -> None:
        header(frame, "History")
        page = body(frame)
        self.records = []
        self.hist_order: tuple[str, bool] | None = None  # (column, descending) once sorted
        self.history_request = 0  # the newest read of the rows; older answers are dropped
        self.reading_history = False
        self.hist = table(page, HISTORY_COLUMNS, spread=False)
        for column, _heading, _width in HISTORY_COLUMNS:
            self.hist.heading(column, command=lambda column=column: self.sort_history(column))
        self.hist_tip = Tooltip(self.hist, self.history_tip)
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

    def load_history(self) -> None:
        """Read the rows on a worker: another program may hold the database for seconds.

        The table keeps its rows until the newest read answers; a newer visit supersedes an
        older read, and a read that answers after the page was left is dropped.
        """
        self.history_request += 1
        self.reading_history = True
        analyse_later(self.events, "history", self.history_request, self.store.history)

    def on_history(self, value: tuple[int, object]) -> None:
        request, records = value
        if request != self.history_request:
            return
        self.reading_history = False
        if self.current != "History":
            return  # the next visit reads again
        self.hist.delete(*self.hist.get_children())
        self.records = []
        if isinstance(records, DatabaseInUse):
            messagebox.showwarning("History", f"{records}. History tries again when it is shown "
                                   "next.", parent=self)
        elif isinstance(records, Exception):  # a storage failure's text, or an internal fault
            messagebox.showerror("History", self.faults.user_text(records, "while reading the "
                                                                  "history"), parent=self)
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
        """The full source path under the pointer in the Source column."""
        iid = self.hist.identify_row(y)
        column = self.hist.identify_column(x)
        if not iid or self.hist.identify_region(x, y) != "cell":
            return ""
        if self.hist.column(column, "id") != "source":
            return ""
        return str(self.records[int(iid)][1])

    def view_history(self) -> None:
        chosen = self.hist.selection()
        if not chosen:
            return
        record = self.records[int(chosen[0])]
        window = tk.Toplevel(self)
        window.title("Operation log")
        window.geometry(f"{px(self, 850)}x{px(self, 560)}")
        window.configure(bg=BG)
        window.bind("<Escape>", lambda _event: window.destroy())
        view = textview(window)
        Writer(view).write(read_log(record[6], record[4]))
        view.focus_set()  # Escape reaches the viewer at once

    def export_history(self) -> None:
        path = self.ask_save("Export history", history_name(), ".csv")
        if not path:
            return
        try:
            write_history_csv(path, self.store.history())
        except (OSError, StorageError) as exc:
            messagebox.showerror("Export history", str(exc), parent=self)

    # --- Firmware Tools ---------------------------------------------------------------

    def firmware_page(self, frame: tk.Frame) -> None:
        header(frame, "Firmware Tools")
        page = body(frame)
        ttk.Button(page, text="Analyze firmware\u2026", command=self.analyze).pack(
            anchor="w", pady=pad(page, 0, 10))
        self.fw_output = textview(page, 8)
        self.firmware_request = 0  # the newest analysis; older results are dropped
        self.fw_map = MemoryMap(page)
        # Below the view in packing order first, so a short window shrinks the view instead.
        self.fw_map.canvas.pack(side="bottom", fill="x", pady=pad(page, 10, 0),
                                before=self.fw_output.master)

    def analyze(self) -> None:
        path = self.ask_file("Select file")
        if not path:
            return
        self.firmware_request += 1
        if takes_long(path):
            put(self.fw_output, ANALYSING, True)
            self.fw_map.show([])
            analyse_later(self.events, "firmware", self.firmware_request,
                          lambda: firmware_findings(path))
        else:
            self.show_firmware(firmware_findings(path))

    def on_firmware(self, value: tuple[int, object]) -> None:
        request, findings = value
        if request != self.firmware_request:
            return  # a newer file was chosen meanwhile
        if isinstance(findings, Exception):
            findings = (self.faults.user_text(findings, "while analysing firmware"), [])
        self.show_firmware(findings)

    def show_firmware(self, findings: tuple[str, list[Span]]) -> None:
        text, spans = findings
        put(self.fw_output, text, True)
        self.fw_map.show(spans)

    # --- Settings ---------------------------------------------------------------------

    def settings_page(self, frame: tk.Frame) -> None:
        header(frame, "Settings")
        page = body(frame)
        label(page, "Data folder")
        label(page, str(self.store.root), muted=True, wrap=710).pack_configure(
            pady=pad(page, 6, 15))
        ttk.Button(page, text="Open data folder", command=self.open_data).pack(anchor="w")

    def open_data(self) -> None:
        folder = str(self.store.root)
        try:
            if sys.platform == "win32":
                os.startfile(folder)  # the shell's default action: a file manager window
            else:
                subprocess.Popen(["xdg-open", folder])  # not waited for
        except OSError as exc:
            messagebox.showerror("Open data folder", str(exc), parent=self)


def buttons_below(page: tk.Misc, tree: ttk.Treeview) -> Bar:
    """A row of buttons under a table, placed first so that a short window shrinks the table."""
    bar = Bar(page)
    bar.frame.pack_configure(side="bottom", before=tree.master)
    return bar
