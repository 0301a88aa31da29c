"""The Serial Monitor's plot and crash decoding, fed by a board on a real pseudo-terminal
while the text view goes on."""
from __future__ import annotations

import csv
import gc
import io
import random
import subprocess
import threading
import tkinter as tk
from tkinter import ttk

import pytest

from tuftwillow import elflines
from tuftwillow import panic as panic_module
from tuftwillow.panic import MISMATCH
from tuftwillow.report import INTERNAL
from tuftwillow.plot import COLUMN
from tuftwillow.ui.crashwatch import NO_ELF
from tuftwillow.ui.monitor import DECODED_HEADER
from tuftwillow.ui import plotview
from tuftwillow.ui.plotview import PlotView, _column_starts, _thinned
from tuftwillow.ui.widgets import px

from pages_support import app, board, button, dialogs, store, text_of, wait_for, walk  # noqa: F401

CRASHING = """
volatile int sink;
int __attribute__((noinline)) crash(volatile int *p) { *(volatile int *)0 = *p; return 0; }
int app_main(void) { sink = 3; return crash(&sink); }
void _start(void) { app_main(); for (;;) {} }
"""


@pytest.fixture
def page(app, board):
    """The Serial Monitor open on the board."""
    monitor = app.pages["Serial Monitor"]
    app.context.devices = [board.device]
    monitor.serial_port.set(board.device.label)
    button(monitor, "Open").invoke()
    assert monitor.serial is not None
    yield monitor
    monitor.disconnect()


def sent(page, board, data: bytes, until) -> None:
    board.write(data)
    wait_for(until, lambda: (page.poll_serial(), page.update()))


def test_plot_takes_both_line_shapes_and_leaves_text_to_the_view(page, board, dialogs, tmp_path):
    page.plotting.set(True)
    page.plot_toggled()
    plot = page.plot.data
    wide = " ".join(f"ch{n}:{n * 1.5}" for n in range(12))
    text = ("Booting...\r\ntemp hum\r\n21.5 40\r\n22 41,\r\n"
            f"not a number 1\r\n{wide}\r\n{wide.replace(' ', ',')}\r\n")
    sent(page, board, text.encode(), lambda: len(plot.samples) == 4)
    assert plot.labels == ["temp", "hum"] + [f"ch{n}" for n in range(12)]
    assert list(plot.series("hum")) == [(0, 40.0), (1, 41.0)]
    assert list(plot.series("ch11")) == [(2, 16.5), (3, 16.5)]
    assert "not a number 1" in text_of(page.serial_log)  # the text view shows everything

    button(page.plot, "Clear plot").invoke()
    sent(page, board, b"a b c\r\n1 2 3 4\r\n", lambda: len(plot.samples) == 1)
    assert plot.labels == ["temp", "hum", COLUMN.format(n=3), COLUMN.format(n=4)]
    button(page.plot, "Clear plot").invoke()
    sent(page, board, b"a b c d\r\n1 2 3 4\r\n", lambda: len(plot.samples) == 1)
    assert plot.labels == ["a", "b", "c", "d"]
    page.plot.paused.set(True)
    page.plot.pause_changed()
    sent(page, board, b"5 6 7 8\r\nafter pause\r\n",
         lambda: "after pause" in text_of(page.serial_log))
    assert len(plot.samples) == 1
    page.plot.paused.set(False)
    page.plot.pause_changed()
    sent(page, board, b"9 10 11 12\r\n", lambda: len(plot.samples) == 2)

    target = tmp_path / "plot.csv"
    dialogs.files.append(str(target))
    button(page.plot, "Export CSV").invoke()
    rows = list(csv.reader(io.StringIO(target.read_text("utf-8"))))
    assert rows[0] == ["time", "a", "b", "c", "d"]
    assert [row[1:] for row in rows[1:]] == [["1", "2", "3", "4"], ["9", "10", "11", "12"]]
    assert 0.0 == float(rows[1][0]) <= float(rows[2][0])


@pytest.fixture(scope="module")
def crashing_elf(tmp_path_factory):
    folder = tmp_path_factory.mktemp("crashing")
    (folder / "main.c").write_text(CRASHING)
    elf = folder / "crashing.elf"
    subprocess.run(["xtensa-lx106-elf-gcc", "-mlongcalls", "-g", "-O1", "-nostdlib",
                    "-Wl,-Ttext=0x400d0020", "-o", str(elf), "main.c"], cwd=folder, check=True,
                   capture_output=True, timeout=120)
    done = subprocess.run(["xtensa-lx106-elf-nm", str(elf)], check=True, capture_output=True,
                          text=True)
    crash = next(int(row.split()[0], 16) for row in done.stdout.splitlines()
                 if row.endswith(" crash"))
    return elf, crash


def panic(pc: int) -> bytes:
    return ("Guru Meditation Error: Core  0 panic'ed (StoreProhibited). Exception was "
            f"unhandled.\r\n\r\nCore  0 register dump:\r\nPC      : {pc:#010x}  PS      : "
            f"0x00060830\r\n\r\nBacktrace: {pc:#010x}:0x3ffb2580 0x40088f2d:0x3ffb25c0\r\n\r\n"
            "Rebooting...\r\n").encode()


def decoded(page) -> list[str]:
    lines = text_of(page.serial_log).splitlines()
    return lines[lines.index(DECODED_HEADER) + 1:] if DECODED_HEADER in lines else []


def test_a_panic_is_decoded_after_it_against_the_flashed_build(app, page, board, crashing_elf):
    elf, crash = crashing_elf
    app.context.announce("job-source", str(elf), "")  # the last job flashed this ELF
    sent(page, board, panic(crash)[:50], lambda: "Guru" in text_of(page.serial_log))
    sent(page, board, panic(crash)[50:], lambda: decoded(page) != [])
    wait_for(lambda: len(decoded(page)) == 2, app.update)
    assert decoded(page)[0].startswith(f"#0 0x{crash:08x} in crash at {elf.parent}/main.c:")
    assert decoded(page)[1] == "#1 0x40088f2d in ?? "
    # the worker ends with its work: no thread stays on holding the page
    wait_for(lambda: "crash decoder" not in {t.name for t in threading.enumerate()}, app.update)


def test_without_an_elf_the_user_chooses_one_and_the_panic_is_decoded_again(
        app, page, board, dialogs, crashing_elf):
    elf, crash = crashing_elf
    sent(page, board, panic(crash), lambda: NO_ELF in text_of(page.serial_log))
    shown = text_of(page.serial_log)
    assert shown.index("Rebooting...") < shown.index(NO_ELF)  # said after the report
    dialogs.files.append(str(elf))
    button(page, "Decode with ELF\u2026").invoke()
    wait_for(lambda: text_of(page.serial_log).count(DECODED_HEADER) == 2, app.update)
    assert text_of(page.serial_log).rstrip().splitlines()[-2].startswith(f"#0 0x{crash:08x} in crash")


def test_without_the_library_the_panic_stays_as_it_came_and_it_is_said_once(
        app, page, board, monkeypatch):
    monkeypatch.setattr(elflines, "available", lambda: False)
    sent(page, board, panic(0x400D0100) * 2,
         lambda: text_of(page.serial_log).count("Rebooting...") == 2)
    assert text_of(page.serial_log).count(elflines.MISSING_LIBRARY) == 1
    shown = text_of(page.serial_log)
    assert shown.index("Rebooting...") < shown.index(elflines.MISSING_LIBRARY)



def point_by_point(points, start, span, columns):
    """The thinning the plot had first, one point at a time: what the plot must still draw."""
    if len(points) <= 2 * columns:
        return list(points)
    out = []
    column, low, high = -1, None, None
    for point in points:
        here = int((point[0] - start) / span * (columns - 1))
        if here != column:
            if low is not None:
                out += sorted((low, high)) if low is not high else [low]
            column, low, high = here, point, point
        elif point[1] < low[1]:
            low = point
        elif point[1] > high[1]:
            high = point
    if low is not None:
        out += sorted((low, high)) if low is not high else [low]
    return out


@pytest.mark.parametrize("seed", range(12))
def test_thinning_keeps_the_lowest_and_highest_point_of_every_column(seed):
    """Against the point-by-point reference, on series with gaps, flat runs, repeated values,
    spikes, and windows narrower and wider than the plot."""
    rng = random.Random(seed)
    columns = rng.choice([1, 2, 7, 300, 997, 1600])
    start = rng.choice([0, 5, 123457])
    count = rng.choice([columns, 2 * columns + 1, 5000, 10000])
    times = sorted(rng.sample(range(start, start + count * rng.choice([1, 2, 3])), count))
    # The series may begin after and end before the others: the frame's span is wider.
    first, last = times[0] - rng.choice([0, 40]), times[-1] + rng.choice([0, 17])
    span = max(last - first, 1)
    values = [float(rng.choice([rng.randint(-3, 3), rng.uniform(-1e6, 1e6), 0.0]))
              for _ in times]
    points = list(zip(times, values))
    bounds = _column_starts(first, span, columns, last)
    assert list(_thinned(tuple(times), tuple(values), bounds, columns)) == \
        point_by_point(points, first, span, columns)


def test_a_frame_worked_out_in_slices_changes_the_canvas_once_and_as_a_redraw_would(
        app, monkeypatch):
    top = tk.Toplevel(app)
    top.geometry("500x400")
    view = PlotView(top, app.context)
    view.pack(fill="both", expand=True)
    view.feed("".join(" ".join(f"s{n}:{(k * (n + 1)) % 17}" for n in range(6)) + "\r\n"
                      for k in range(3000)))
    top.update()
    view.redraw()
    canvas = view.canvas

    def shown():
        return [(canvas.type(item), canvas.coords(item)) for item in canvas.find_all()]

    drawn = shown()
    view.feed("s0:99\r\n")
    monkeypatch.setattr(plotview, "SLICE_S", -1.0)  # a slice per series
    frame = view.drawn()
    for _slice in range(6):
        next(frame)
        assert shown() == drawn  # the last frame stays whole while the next is worked out
    assert next(frame, None) is None
    assert shown() != drawn
    sliced = shown()
    view.redraw()
    assert shown() == sliced
    top.destroy()
    del view, canvas
    gc.collect()


@pytest.mark.parametrize("count, size", [(120, "640x420"), (40, "400x300"), (120, "300x200")])
def test_a_plot_of_very_many_series_keeps_its_lines_inside_and_in_sight(app, count, size):
    """However many series came, the legend leaves the lines at least half the plot's height
    and says how many series it could not list."""
    top = tk.Toplevel(app)
    top.geometry(size)
    view = PlotView(top, app.context)
    view.pack(fill="both", expand=True)
    view.feed("".join(" ".join(f"s{n}:{(n + k) % 7}" for n in range(count)) + "\r\n"
                      for k in range(3)))
    top.update()
    view.redraw()
    canvas = view.canvas
    height = canvas.winfo_height()
    ys = [y for item in canvas.find_all() if canvas.type(item) == "line"
          for y in canvas.coords(item)[1::2]]
    assert ys and 0 <= min(ys) and max(ys) <= height
    assert max(ys) - min(ys) >= height / 2 - px(view, 16)
    texts = [canvas.itemcget(item, "text") for item in canvas.find_all()
             if canvas.type(item) == "text"]
    listed = [text for text in texts if text.startswith("s")]
    more = [text for text in texts if text.startswith("+")]
    assert more == ([f"+{count - len(listed)} more"] if listed else [])
    top.destroy()
    del view, canvas
    gc.collect()  # its Tk variables go on this thread, not on a worker that collects later


def test_a_panic_decoded_in_hex_display_leaves_every_byte_in_one_row(
        app, page, board, crashing_elf):
    """The decoded lines end the open row: bytes after them start a row of their own."""
    elf, crash = crashing_elf
    app.context.announce("job-source", str(elf), "")
    page.hexmode.set(True)
    report = panic(crash) + b"abc"
    sent(page, board, report, lambda: decoded(page) != [])
    wait_for(lambda: len(decoded(page)) == 2, app.update)
    sent(page, board, b"defg", lambda: "|defg|" in text_of(page.serial_log))
    rows = [line for line in text_of(page.serial_log).splitlines() if line.endswith("|")]
    offsets = [int(row.split()[0], 16) for row in rows]
    assert offsets == sorted(set(offsets))  # no row shown twice
    assert rows[-1].startswith(f"{len(report):08x}  64 65 66 67 ")


def test_a_decode_that_fails_inside_leaves_the_decoder_working(
        app, page, board, crashing_elf, monkeypatch):
    elf, crash = crashing_elf
    app.context.announce("job-source", str(elf), "")
    failing = [RuntimeError("a fault of the decoder")]
    real = panic_module.decoded_lines

    def decode(*args):
        if failing:
            raise failing.pop()
        return real(*args)

    monkeypatch.setattr(panic_module, "decoded_lines", decode)
    sent(page, board, panic(crash), lambda: INTERNAL in text_of(page.serial_log))
    sent(page, board, panic(crash), lambda: len(decoded(page)) >= 3)
    wait_for(lambda: f"#0 0x{crash:08x} in crash" in text_of(page.serial_log), app.update)
    assert "a fault of the decoder" in app.context.faults.path.read_text()


def test_a_line_cut_off_by_the_port_closing_is_not_continued_in_the_plot(app, page, board):
    """What arrives after the port opened again starts a line of its own, in the plot as in
    the text view."""
    page.plotting.set(True)
    page.plot_toggled()
    plot = page.plot.data
    sent(page, board, b"x:1 y:2\r\nx:3 y:", lambda: "x:3 y:" in text_of(page.serial_log))
    button(page, "Close").invoke()
    button(page, "Open").invoke()
    sent(page, board, b"x:5 y:6\r\n", lambda: "x:5 y:6" in text_of(page.serial_log))
    assert [sample.values for sample in plot.samples] == [(("x", 1.0), ("y", 2.0)),
                                                         (("x", 5.0), ("y", 6.0))]


def test_a_project_built_by_the_job_decodes_against_the_elf_the_job_made(
        app, page, board, crashing_elf, tmp_path):
    """The job started before its build wrote the ELF: the ELF is looked for when a crash
    comes, not when the job starts."""
    elf, crash = crashing_elf
    project = tmp_path / "weather"
    project.mkdir()
    (project / "platformio.ini").write_text("[env:esp32dev]\nplatform = espressif32\n")
    app.context.announce("job-source", str(project), "esp32dev")
    app.update()
    built = project / ".pio" / "build" / "esp32dev" / "firmware.elf"
    built.parent.mkdir(parents=True)
    built.write_bytes(elf.read_bytes())  # what the job's build wrote
    sent(page, board, panic(crash), lambda: decoded(page) != [])
    wait_for(lambda: len(decoded(page)) == 2, app.update)
    assert decoded(page)[0].startswith(f"#0 0x{crash:08x} in crash at ")


def test_the_last_jobs_elf_comes_before_one_chosen_earlier_and_a_later_choice_wins(
        app, page, board, dialogs, crashing_elf, tmp_path):
    elf, crash = crashing_elf
    chosen = tmp_path / "chosen.elf"
    chosen.write_bytes(elf.read_bytes())
    report = panic(crash).replace(b"Rebooting", b"ELF file SHA256: 0000000000000000\r\n\r\nRebooting")

    def named() -> list[str]:
        return [line for line in text_of(page.serial_log).splitlines()
                if line.startswith("This board runs a different build than ")]

    dialogs.files.append(str(chosen))
    button(page, "Decode with ELF\u2026").invoke()  # for a board flashed elsewhere
    app.context.announce("job-source", str(elf), "")  # then a job flashes this build
    app.update()
    sent(page, board, report, lambda: len(named()) == 1)
    assert named() == [MISMATCH.format(elf=elf.name)]
    dialogs.files.append(str(chosen))
    button(page, "Decode with ELF\u2026").invoke()  # the user's choice after the job
    wait_for(lambda: len(named()) == 2, app.update)
    assert named()[1] == MISMATCH.format(elf=chosen.name)


def captions_apart(root: tk.Misc) -> list[str]:
    """The captions below `root` that a narrow row put on another line than their field."""
    apart = []
    for frame in walk(root):
        controls = [w for w in frame.winfo_children() if isinstance(w, ttk.Widget)]
        for caption, field in zip(controls, controls[1:]):
            if (isinstance(caption, ttk.Label) and isinstance(field, (ttk.Entry, ttk.Combobox))
                    and caption.pack_info().get("in") != field.pack_info().get("in")):
                apart.append(caption.cget("text"))
    return apart


def test_a_narrow_row_keeps_each_caption_beside_its_field(app, page):
    app.show("Serial Monitor")
    app.deiconify()
    page.plotting.set(True)
    page.plot_toggled()
    apart = set()
    for width in range(*app.wm_minsize()[:1], app.wm_minsize()[0] + 700, 15):
        app.geometry(f"{width}x{app.wm_minsize()[1]}")
        app.update()
        apart.update(captions_apart(page))
    assert apart == set()
