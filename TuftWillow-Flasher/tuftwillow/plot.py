"""Numbers a sketch prints, as series for the serial plotter.

A line is either `label:value` pairs or bare numbers, separated by spaces, commas or tabs; a
line of names only sets the labels of the bare-number columns. Anything else is text for the
text view and is passed over here.
"""

from __future__ import annotations

import csv
import io
import re
from collections import deque
from dataclasses import dataclass

WINDOWS = (500, 2000, 10000)
COLUMN = "value {n}"
MAX_LINE = 4096  # characters of an unfinished line kept; a longer one is not a sample

_SPLIT = re.compile(r"[ \t,]+")
_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_NAME = re.compile(r"[A-Za-z_][\w.\-/%°]*")


@dataclass(frozen=True)
class Sample:
    time: float  # seconds since the plot started
    values: tuple[tuple[str, float], ...]


def parse_line(line: str) -> tuple[str, list]:
    """("pairs", [(label, value)]), ("numbers", [value]), ("names", [label]) or ("text", [])."""
    tokens = [token for token in _SPLIT.split(line.strip()) if token]
    if not tokens:
        return "text", []
    if all(_NUMBER.fullmatch(token) for token in tokens):
        return "numbers", [float(token) for token in tokens]
    pairs = [token.partition(":") for token in tokens]
    if all(colon and label and _NUMBER.fullmatch(value) for label, colon, value in pairs):
        return "pairs", [(label, float(value)) for label, _colon, value in pairs]
    if all(_NAME.fullmatch(token) for token in tokens):
        return "names", tokens
    return "text", []


class PlotData:
    """The last `window` samples of every series, in the order the series first came."""

    def __init__(self, window: int = WINDOWS[1]) -> None:
        self.window = window
        self.labels: list[str] = []  # every series seen, in order of arrival
        self.samples: deque[Sample] = deque(maxlen=window)
        # Per series its sample numbers and its values apart: a frame takes them as they are.
        self._series: dict[str, tuple[deque[int], deque[float]]] = {}
        self.paused = False
        self._header: list[str] = []
        self._names: list[str] = []  # the newest line of names only
        self._pending = ""
        self._overlong = False  # the unfinished line is longer than MAX_LINE
        self._start: float | None = None
        self.count = 0  # samples taken since the last clear: the plot's x axis

    def feed(self, text: str, now: float) -> int:
        """Takes the complete lines of `text`; gives how many samples were added."""
        lines = (self._pending + text).replace("\r", "\n").split("\n")
        rest = lines.pop()
        if self._overlong and lines:
            lines[0] = ""  # the end of a line too long to be a sample
            self._overlong = False
        # A longer unfinished line is not kept: what is left of it when it ends is no sample.
        self._overlong = self._overlong or len(rest) > MAX_LINE
        self._pending = "" if self._overlong else rest
        added = 0
        for line in lines:
            if len(line) <= MAX_LINE:
                added += self._line(line, now)
        return added

    def _line(self, line: str, now: float) -> int:
        shape, found = parse_line(line)
        if shape == "names":
            self._names = found
            return 0
        if shape == "text" or self.paused:
            return 0
        if shape == "numbers":
            # A line of names heads the columns only when as many numbers follow it: a line
            # of words that happens to stand before them is left to the text view.
            if len(self._names) == len(found):
                self._header = self._names
            found = [(self._header[n] if n < len(self._header) else COLUMN.format(n=n + 1), value)
                     for n, value in enumerate(found)]
        if self._start is None:
            self._start = now
        for label, value in found:
            kept = self._series.get(label)
            if kept is None:
                kept = self._series[label] = (deque(maxlen=self.window), deque(maxlen=self.window))
                self.labels.append(label)
            kept[0].append(self.count)
            kept[1].append(value)
        self.samples.append(Sample(now - self._start, tuple(found)))
        self.count += 1
        return 1

    def cut(self) -> None:
        """The stream broke off (the port closed): an unfinished line is not continued by
        what comes next."""
        self._pending = ""
        self._overlong = False

    def set_window(self, window: int) -> None:
        self.window = window
        self.samples = deque(self.samples, maxlen=window)
        self._series = {label: (deque(times, maxlen=window), deque(values, maxlen=window))
                        for label, (times, values) in self._series.items()}

    def clear(self) -> None:
        self.samples.clear()
        self._series.clear()
        self.labels.clear()
        self._start = None
        self.count = 0

    def series(self, label: str) -> list[tuple[int, float]]:
        """(sample number, value) of one series: its last `window` points."""
        return list(zip(*self.split(label)))

    def split(self, label: str) -> tuple[tuple[int, ...], tuple[float, ...]]:
        """The sample numbers and the values of one series' last `window` points."""
        times, values = self._series.get(label, ((), ()))
        return tuple(times), tuple(values)

    def csv(self) -> str:
        """The plotted values with a time column; a series absent from a line leaves it empty."""
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["time", *self.labels])
        for sample in self.samples:
            values = dict(sample.values)
            writer.writerow([f"{sample.time:.3f}",
                             *(_number(values[label]) if label in values else ""
                               for label in self.labels)])
        return out.getvalue()


def _number(value: float) -> str:
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)
