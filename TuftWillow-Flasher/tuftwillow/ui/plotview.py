"""The Serial Monitor's plot: the numbers the open port sends, drawn as they come.

The monitor hands every received text to `PlotView.feed`; drawing happens at most
`FRAME_MS` apart and only while the plot is shown, and each series is thinned to two points
per pixel column, so a fast stream costs the window little.
"""

from __future__ import annotations

import colorsys
import time
from bisect import bisect_left
import tkinter as tk
from tkinter import ttk

from tuftwillow.plot import WINDOWS, PlotData
from tuftwillow.ui.context import Context
from tuftwillow.ui.dialogs import plot_csv_name
from tuftwillow.ui.widgets import BG, FONT, LINE, MUTED, VIEW_BG, Bar, label, px

FRAME_MS = 80  # about 12 frames a second
SLICE_S = 0.03  # the longest a frame works on before the window's events have their turn
LEGEND_WIDTH = 110  # a legend entry's column, at 96 DPI
# Distinct on the dark view; further series take evenly spread hues.
COLOURS = ("#e8b04b", "#5fb3f0", "#7cc47f", "#e86a6a", "#c49cf0", "#5fd8c8", "#f08fc0",
           "#c8c85f", "#f0a070", "#9fb0ff", "#a0e070", "#e0e0e0")
FIXED_ERROR = "Enter the Y range as two numbers, the lower first"


def colour(index: int) -> str:
    if index < len(COLOURS):
        return COLOURS[index]
    hue = (index * 0.381966) % 1.0  # the golden ratio keeps neighbours apart
    red, green, blue = colorsys.hsv_to_rgb(hue, 0.5, 0.95)  # light enough on the view, blue too
    return f"#{int(red * 255):02x}{int(green * 255):02x}{int(blue * 255):02x}"


class PlotView(tk.Frame):
    """Controls over a canvas: points kept, Y range, pause, clear and CSV export."""

    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, bg=BG)
        self.context = context
        self.data = PlotData()
        self.dirty = False
        self.frame = None  # a frame being worked out a slice per tick
        self.points = tk.StringVar(self, str(self.data.window))
        self.auto = tk.BooleanVar(self, True)
        self.low = tk.StringVar(self, "")
        self.high = tk.StringVar(self, "")
        self.paused = tk.BooleanVar(self, False)
        self.status = tk.StringVar(self, "")

        bar = Bar(self)  # a narrow plot puts its controls on more lines
        bar.add(ttk.Label(bar.frame, text="Points"))
        kept = ttk.Combobox(bar.frame, textvariable=self.points, width=6, state="readonly",
                            values=[str(n) for n in WINDOWS])
        bar.add(kept, gap=6, joined=True)
        kept.bind("<<ComboboxSelected>>", lambda _event: self.window_changed())
        bar.add(ttk.Checkbutton(bar.frame, text="Auto Y", variable=self.auto,
                                command=self.redraw), gap=12)
        for caption, variable in (("from", self.low), ("to", self.high)):
            bar.add(ttk.Label(bar.frame, text=caption), gap=8)
            entry = ttk.Entry(bar.frame, textvariable=variable, width=7)
            bar.add(entry, gap=4, joined=True)
            entry.bind("<Return>", lambda _event: self.fix_range())
        bar.add(ttk.Checkbutton(bar.frame, text="Pause", variable=self.paused,
                                command=self.pause_changed), gap=12)
        bar.add(ttk.Button(bar.frame, text="Export CSV", command=self.export), side="right")
        bar.add(ttk.Button(bar.frame, text="Clear plot", command=self.clear), side="right",
                gap=8)
        bar.frame.pack_configure(pady=(0, px(self, 6)))

        self.canvas = tk.Canvas(self, bg=VIEW_BG, highlightthickness=px(self, 1),
                                highlightbackground=LINE, width=px(self, 320),
                                height=px(self, 160))
        self.canvas.pack(fill="both", expand=True)
        label(self, self.status, muted=True)
        self.canvas.bind("<Configure>", lambda _event: self.redraw())
        self.after(FRAME_MS, self.tick)

    # --- what arrives ----------------------------------------------------------------------

    def feed(self, text: str) -> None:
        if self.data.feed(text, time.monotonic()):
            self.dirty = True

    def tick(self) -> None:
        began = time.monotonic()
        try:
            if self.frame is None and self.dirty and self.winfo_ismapped():
                self.frame = self.drawn()
            if self.frame is not None and next(self.frame, False) is False:
                self.frame = None
        finally:
            # Frames keep their pace: the drawing time counts against the wait. A frame or a
            # slice that took long waits as long again, so the window's own events always get
            # their turn.
            spent = int((time.monotonic() - began) * 1000)
            pace = FRAME_MS if self.frame is None else 0
            self.after(max(10, pace - spent, spent), self.tick)

    # --- the controls ----------------------------------------------------------------------

    def window_changed(self) -> None:
        self.data.set_window(int(self.points.get()))
        self.redraw()

    def pause_changed(self) -> None:
        self.data.paused = self.paused.get()

    def fix_range(self) -> None:
        self.auto.set(False)
        self.redraw()

    def y_range(self, low: float, high: float) -> tuple[float, float]:
        if self.auto.get():
            return low, high
        try:
            fixed = float(self.low.get()), float(self.high.get())
        except ValueError:
            fixed = (0.0, 0.0)
        if fixed[0] >= fixed[1]:
            self.status.set(FIXED_ERROR)
            return low, high
        return fixed

    def clear(self) -> None:
        self.data.clear()
        self.redraw()

    def export(self) -> None:
        path = self.context.dialogs.ask_save("Export CSV", plot_csv_name(), ".csv")
        if not path:
            return
        try:
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(self.data.csv())
        except OSError as exc:
            self.context.dialogs.error("Export CSV", f"{path} could not be written ({exc.strerror})")

    # --- drawing ---------------------------------------------------------------------------

    def redraw(self) -> None:
        self.frame = None
        for _slice in self.drawn():
            pass

    def drawn(self):
        """Works a frame out a slice at a time, yielding between slices so that a frame of
        many series does not hold the window up; the canvas changes only at the end."""
        self.dirty = False
        self.status.set("")
        canvas = self.canvas
        width, height = canvas.winfo_width(), canvas.winfo_height()
        margin = px(self, 8)
        series = [(label, *split) for label in self.data.labels
                  if (split := self.data.split(label))[0]]
        if not series or width < 4 * margin or height < 4 * margin:
            canvas.delete("all")
            return
        # x is the sample number: lines that came in one read do not pile up at one place.
        start = min(times[0] for _label, times, _values in series)
        end = max(times[-1] for _label, times, _values in series)
        values = [extreme for _label, _times, found in series for extreme in (min(found), max(found))]
        low, high = self.y_range(min(values), max(values))
        if high <= low:
            low, high = low - 1, high + 1
        per_line = max(1, (width - 2 * margin) // px(self, LEGEND_WIDTH))
        # The legend takes at most half the height; series it has no room for are counted.
        rows = min(-(-len(series) // per_line), (height - 2 * margin) // 2 // px(self, 18))
        listed = len(series) if rows * per_line >= len(series) else max(0, rows * per_line - 1)
        top, bottom = margin + px(self, 18) * rows, height - margin
        span = max(end - start, 1)
        x_scale = (width - 2 * margin) / span
        y_scale = (bottom - top) / (high - low)
        columns = max(1, width - 2 * margin)
        bounds = _column_starts(start, span, columns, end)
        lines, began = [], time.monotonic()
        for label, times, found in series:
            coords = []
            for t, value in _thinned(times, found, bounds, columns):
                coords += (margin + (t - start) * x_scale,
                           bottom - (min(max(value, low), high) - low) * y_scale)
            lines.append(coords)
            if time.monotonic() - began > SLICE_S:
                yield
                began = time.monotonic()
        canvas.delete("all")
        for text, y in ((f"{high:g}", top), (f"{low:g}", bottom)):
            canvas.create_line(margin, y, width - margin, y, fill=LINE)
            canvas.create_text(width - margin, y, text=text, anchor="se", fill=MUTED, font=(FONT, 9))
        for index, ((label, _times, _found), coords) in enumerate(zip(series, lines)):
            fill = colour(self.data.labels.index(label))
            if len(coords) >= 4:
                canvas.create_line(*coords, fill=fill, width=px(self, 1))
            else:
                canvas.create_oval(coords[0] - 2, coords[1] - 2, coords[0] + 2, coords[1] + 2,
                                   fill=fill, outline=fill)
            if index < listed:
                self.legend_entry(index, per_line, label, fill, margin)
        if rows and listed < len(series):
            self.legend_entry(listed, per_line, f"+{len(series) - listed} more", MUTED, margin,
                              box=False)

    def legend_entry(self, index: int, per_line: int, label: str, fill: str,
                     margin: int, box: bool = True) -> None:
        step = px(self, 18)
        column, line = index % per_line, index // per_line
        x = margin + column * px(self, LEGEND_WIDTH)
        y = margin + line * step
        size = px(self, 10)
        if box:
            self.canvas.create_rectangle(x, y + size // 3, x + size, y + size // 3 + size,
                                         fill=fill, outline=fill)
        self.canvas.create_text(x + size + px(self, 4), y, text=label[:14], anchor="nw", fill=fill,
                                font=(FONT, 9))


def _column(t: int, start: int, span: int, columns: int) -> int:
    return int((t - start) / span * (columns - 1))


def _column_starts(start: int, span: int, columns: int, end: int) -> list[int]:
    """The first sample number of each pixel column, and one past the last sample."""
    bounds = [start]
    for here in range(1, columns):
        t = max(bounds[-1], start + (here * span) // (columns - 1))  # exact but for rounding
        while t > bounds[-1] and _column(t - 1, start, span, columns) >= here:
            t -= 1
        while t <= end and _column(t, start, span, columns) < here:
            t += 1
        bounds.append(t)
    bounds.append(end + 1)
    return bounds


def _thinned(times: tuple, values: tuple, bounds: list[int], columns: int):
    """At most the lowest and the highest point of each pixel column, in time order."""
    if len(times) <= 2 * columns:
        return zip(times, values)
    count, offset = len(times), times[0]
    if times[-1] - offset == count - 1:  # no gaps: a sample number gives its place
        cuts = [min(max(bound - offset, 0), count) for bound in bounds]
    else:
        cuts = [bisect_left(times, bound) for bound in bounds]
    out = []
    for first, last in zip(cuts, cuts[1:]):
        if last == first:
            continue  # no sample of this series in the column
        part = values[first:last]
        low, high = part.index(min(part)) + first, part.index(max(part)) + first
        if low == high:
            out.append((times[low], values[low]))
        else:
            out += sorted(((times[low], values[low]), (times[high], values[high])))
    return out
