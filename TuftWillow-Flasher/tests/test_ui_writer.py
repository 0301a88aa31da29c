"""The text views' writer on a real Tk text view: line ends, redraws, escape sequences and
control characters as a terminal shows them, and the views' line bound."""
import codecs

import pytest

from pages_support import app, dialogs, store, text_of  # noqa: F401
from terminal_support import SCREENS
from tuftwillow.terminal import LINE_LIMIT
from tuftwillow.ui import widgets
from tuftwillow.ui.widgets import KEEP_LINES, MAX_LINES, Writer, textview


@pytest.fixture
def view(app):
    return textview(app.pages["Firmware Tools"])


@pytest.mark.parametrize(("chunks", "shown"), SCREENS)
def test_view_shows_what_a_terminal_would(view, chunks, shown):
    writer = Writer(view)
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    for chunk in chunks:
        writer.write(decoder.decode(chunk))
    assert text_of(view) == shown


def test_whole_lines_and_clearing(view):
    writer = Writer(view)
    writer.write("Writing  50%\r")
    writer.line("Confirmed MCU: esp32c5")  # the open line is ended, not replaced
    writer.line("second")
    assert text_of(view) == "Writing  50%\nConfirmed MCU: esp32c5\nsecond\n"
    writer.write("half")
    writer.clear()
    writer.write("\rfresh")
    assert text_of(view) == "fresh"


def test_redraws_after_the_line_bound_stay_on_the_last_line(view):
    writer = Writer(view)
    writer.write("".join(f"line {n}\n" for n in range(MAX_LINES + 10)))
    for percent in range(0, 101, 10):
        writer.write(f"{percent:3d}%\r")
    lines = text_of(view).split("\n")
    assert len(lines) <= KEEP_LINES + 1 + 10
    assert lines[-2:] == [f"line {MAX_LINES + 9}", "100%"]


@pytest.mark.parametrize("every_line", [False, True])
def test_output_without_line_ends_is_bounded_by_its_characters(view, monkeypatch, every_line):
    monkeypatch.setattr(widgets, "MAX_CHARS", 4 * LINE_LIMIT)  # few lines of LINE_LIMIT each
    monkeypatch.setattr(widgets, "KEEP_CHARS", 3 * LINE_LIMIT)
    writer = Writer(view, every_line=every_line)
    writer.follow = False  # scrolling an unmapped view lays it out a character a line
    written = "".join(f"{number:06d}" + "x" * 9_994 for number in range(20))
    for start in range(0, len(written), 10_000):
        writer.write(written[start:start + 10_000])
    shown = text_of(view).replace("\n", "")
    assert 2 * LINE_LIMIT <= len(shown) <= 4 * LINE_LIMIT
    assert written.endswith(shown)  # the newest output stays
