"""The plotter's reading of what a sketch prints: line shapes, labels, window, export."""
from __future__ import annotations

import csv
import io

import pytest

from tuftwillow.plot import MAX_LINE, PlotData, parse_line


@pytest.mark.parametrize("line, expected", [
    ("temp:21.5 hum:40", ("pairs", [("temp", 21.5), ("hum", 40.0)])),
    ("a:1,b:-2.5e3\tc:+.5", ("pairs", [("a", 1.0), ("b", -2500.0), ("c", 0.5)])),
    ("1 2.5, -3\t4e-1", ("numbers", [1.0, 2.5, -3.0, 0.4])),
    ("Temperature Humidity", ("names", ["Temperature", "Humidity"])),
    ("temp:21.5 hello", ("text", [])),
    ("Booting... rst:0x1 (POWERON_RESET)", ("text", [])),
    ("x:nan", ("text", [])),
    ("12 apples", ("text", [])),
    ("", ("text", [])),
], ids=["pairs", "separators", "numbers", "names", "mixed", "boot-text", "nan", "count", "empty"])
def test_line_shapes(line, expected):
    assert parse_line(line) == expected


def test_header_names_columns_and_series_keep_their_order():
    plot = PlotData()
    text = ("boot ok!\r\n1 2\r\nspeed load\r\n3 4\r\nthree words here\r\n5 6\r\n"
            "extra:9\r\nnot numbers at all?\r\n6")
    assert plot.feed(text, now=10.0) == 4  # the last line is not complete yet
    # "three words here" heads no columns: three names before two numbers.
    assert plot.labels == ["value 1", "value 2", "speed", "load", "extra"]
    assert list(plot.series("speed")) == [(1, 3.0), (2, 5.0)]
    assert plot.feed(" 7\n", now=12.5) == 1
    assert list(plot.series("load"))[-1] == (4, 7.0)
    assert [sample.time for sample in plot.samples] == [0.0, 0.0, 0.0, 0.0, 2.5]


def test_many_series_window_pause_clear_and_export():
    plot = PlotData(window=500)
    labels = [f"s{n}" for n in range(12)]
    for t in range(600):
        plot.feed(" ".join(f"{label}:{t * n}" for n, label in enumerate(labels)) + "\n", t / 10)
    assert plot.labels == labels
    assert all(len(plot.series(label)) == 500 for label in labels)
    assert plot.series("s3")[0] == (100, 300.0)
    plot.paused = True
    assert plot.feed("s0:1\n", 99) == 0 and len(plot.samples) == 500
    plot.paused = False
    plot.set_window(2000)
    plot.feed("s0:1.25 s12:7\n", 60.0)
    rows = list(csv.reader(io.StringIO(plot.csv())))
    assert rows[0] == ["time", *labels, "s12"]
    assert rows[1] == ["10.000", *(str(100 * n) for n in range(12)), ""]
    assert rows[-1] == ["60.000", "1.25", *[""] * 11, "7"]
    assert len(rows) == 502
    plot.clear()
    assert plot.labels == [] and plot.csv() == "time\n"
    plot.feed("q:1\n", 100.0)
    assert list(plot.series("q")) == [(0, 1.0)]


@pytest.mark.parametrize("cut", [None, 100, 5000, 9000], ids=["one-read", "early", "late",
                                                              "past-the-limit"])
def test_a_line_longer_than_the_limit_is_no_sample_however_it_arrives(cut):
    """Neither as a whole nor from the part of it that was kept."""
    plot = PlotData()
    long_line = " ".join(str(n) for n in range(3000))  # about 14,000 characters
    assert len(long_line) > MAX_LINE
    text = f"a:1\r\n{long_line}\r\na:2\r\n"
    pieces = [text] if cut is None else [text[:cut], text[cut:]]
    for piece in pieces:
        plot.feed(piece, 0.0)
    assert plot.labels == ["a"]
    assert [sample.values for sample in plot.samples] == [(("a", 1.0),), (("a", 2.0),)]
