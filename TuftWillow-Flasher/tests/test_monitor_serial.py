"""Serial monitor over a real pseudo-terminal: bytes travel through pyserial both ways."""

from __future__ import annotations

import dataclasses
import datetime
import hashlib
import os
import re
import sys
import threading
import time
import tkinter.font as tkfont
from pathlib import Path

import pytest

from tuftwillow import devices, jobs
from tuftwillow.engine import Command, Plan
from tuftwillow.methods import make_plan
from tuftwillow.serialmon import hex_row
from tuftwillow.ui import monitor as monitor_module

from pages_support import (app, board, button, dialogs, host, store, text_of,  # noqa: F401
                           wait_for, walk)

FAKES = Path(__file__).parent / "fakes"


def chosen(window, board):
    """The board listed and chosen on the Serial Monitor page."""
    window.context.devices = [board.device]
    window.pages["Serial Monitor"].serial_port.set(board.device.label)
    return window


@pytest.fixture
def monitor(host, board):
    """The Serial Monitor page on a window of its own."""
    window = chosen(host("Serial Monitor"), board)
    yield window
    window.pages["Serial Monitor"].disconnect()


@pytest.fixture
def window(app, board, monkeypatch):
    """The whole window, for a job on the Flash page that takes the monitor's port."""
    monkeypatch.setattr(devices, "discover", lambda: [board.device])
    yield chosen(app, board)
    app.pages["Serial Monitor"].disconnect()


def page_button(app, text):
    return button(app.pages["Serial Monitor"], text)


def tick(app, text):
    """Click the page's checkbutton with this text."""
    [check] = [w for w in walk(app.pages["Serial Monitor"])
               if w.winfo_class() == "TCheckbutton" and w.cget("text") == text]
    check.invoke()


def opened(app, board):
    page_button(app, "Open").invoke()
    assert app.pages["Serial Monitor"].serial is not None
    return f"\n[Open {board.device.port}]\n"


def test_open_and_close_write_their_lines_once(monitor, board, dialogs):
    head = opened(monitor, board)
    page_button(monitor, "Open").invoke()  # already open: nothing happens
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head

    page_button(monitor, "Close").invoke()
    page_button(monitor, "Close").invoke()  # nothing open: nothing appended
    assert monitor.pages["Serial Monitor"].serial is None
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head + "\n[Closed]\n"
    assert dialogs.boxes == []


@pytest.mark.parametrize("hexmode, reads, shown", [
    (True, [b"Hi\n"], hex_row(0, b"Hi\n")),
    (True, [b"\x00\xff", b"A"], hex_row(0, b"\x00\xffA")),  # the open row fills up
    (True, [b"\x1b[0m\r\n"], hex_row(0, b"\x1b[0m\r\n")),  # HEX shows the exact bytes
    (True, [b"0123456789abcdef", b"g"], hex_row(0, b"0123456789abcdef") + "\n" + hex_row(16, b"g")),
    (False, [b"Hi\n"], "Hi\n"),
    (False, ["é".encode()], "é"),
    (False, [b"\xc3", b"\xa9"], "é"),  # a character split across two reads decodes whole
    (False, [b"ok\xfe"], "ok\ufffd"),
    # a board that ends lines with CR LF, and a counter that redraws its line with CR
    (False, [b"boot\r\n", b"count 1\r", b"count 2\r", b"count 3\r\n"],
     "boot\ncount 3\n"),
    (False, [b"\x1b[32mready\x1b[0m\r", b"\n\x07> "], "ready\n> "),
])
def test_arriving_bytes_are_shown_as_a_terminal_would(monitor, board, hexmode, reads, shown):
    head = opened(monitor, board)
    monitor.pages["Serial Monitor"].hexmode.set(hexmode)
    page = monitor.pages["Serial Monitor"]
    for data in reads:
        # Each read taken by the view before the next is sent: half a character or a held
        # CR shows nothing yet.
        until = page.position + len(data)
        board.write(data)
        wait_for(lambda: page.position >= until, monitor.update)
    wait_for(lambda: text_of(monitor.pages["Serial Monitor"].serial_log) == head + shown, monitor.pages["Serial Monitor"].poll_serial)


def test_switching_hex_display_leaves_earlier_text(monitor, board):
    head = opened(monitor, board)
    received(monitor, board, b"ab")
    tick(monitor, "HEX display")  # off at start
    received(monitor, board, b"ab")
    # rows start on a line of their own, at the bytes' place in the stream
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head + "ab\n" + hex_row(2, b"ab")
    tick(monitor, "HEX display")
    received(monitor, board, b"cd")
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head + "ab\n" + hex_row(2, b"ab") + "\ncd"


@pytest.mark.parametrize("ending, written", [
    (None, b"AT\n"), ("None", b"AT"), ("LF", b"AT\n"), ("CR", b"AT\r"), ("CR LF", b"AT\r\n")],
    ids=["default-LF", "None", "LF", "CR", "CR-LF"])
def test_send_writes_exact_bytes_and_empties_the_entry(monitor, board, ending, written):
    head = opened(monitor, board)
    [choice] = [w for w in walk(monitor.pages["Serial Monitor"])
                if w.winfo_class() == "TCombobox" and w.cget("values") and "CR LF" in w.cget("values")]
    assert list(choice.cget("values")) == ["None", "LF", "CR", "CR LF"]
    if ending is not None:
        choice.set(ending)
    monitor.pages["Serial Monitor"].sendtext.set("AT")
    page_button(monitor, "Send").invoke()
    assert board.read(len(written)) == written
    assert board.idle() == b""
    assert monitor.pages["Serial Monitor"].sendtext.get() == ""
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head  # sent bytes are not echoed


def test_return_in_the_send_entry_sends(monitor, board):
    opened(monitor, board)
    monitor.pages["Serial Monitor"].sendtext.set("é")
    entry = next(w for w in page_button(monitor, "Send").master.winfo_children()
                 if w.winfo_class() == "TEntry")
    # Key events go to the focused widget, so the window must really be on screen.
    monitor.deiconify()
    monitor.show("Serial Monitor")
    wait_for(lambda: monitor.focus_get() is entry, lambda: (entry.focus_force(), monitor.update()))
    entry.event_generate("<Return>")
    assert board.read(3) == "é\n".encode()


def status(app):
    return app.pages["Serial Monitor"].serial_status.get()


def test_send_without_open_port_says_so_and_keeps_the_text(monitor, board):
    monitor.pages["Serial Monitor"].sendtext.set("AT")
    page_button(monitor, "Send").invoke()
    assert status(monitor) == "Open a serial port first"
    assert monitor.pages["Serial Monitor"].sendtext.get() == "AT"
    assert board.idle() == b""
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == ""
    opened(monitor, board)  # opening clears the notice
    assert status(monitor) == ""


def test_write_timeout_is_shown_and_the_port_stays_open(monitor, board):
    head = opened(monitor, board)
    # Nobody reads the far end, so the pty buffer fills and the 0.3 s write time-out hits.
    big = "x" * 1_000_000
    monitor.pages["Serial Monitor"].sendtext.set(big)
    page_button(monitor, "Send").invoke()
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head + "\nWrite timeout\n"
    assert monitor.pages["Serial Monitor"].sendtext.get() == big
    assert monitor.pages["Serial Monitor"].serial is not None


def test_an_unplugged_board_is_said_to_be_disconnected(monitor, board):
    head = opened(monitor, board)
    board.unplug()
    wait_for(lambda: monitor.pages["Serial Monitor"].serial is None, monitor.pages["Serial Monitor"].poll_serial)
    log = text_of(monitor.pages["Serial Monitor"].serial_log)
    assert log == head + f"\nThe board was disconnected ({board.device.port})\n"
    # The choice stays until discovery finds the device gone.
    assert monitor.pages["Serial Monitor"].serial_port.get() == board.device.label


BAUD = "Baud rate must be a whole number, for example 115200"


@pytest.mark.parametrize("choice, baud, message", [
    ("", "115200", "Select a serial port"),
    ("   ", "115200", "Select a serial port"),
    (None, "fast", BAUD),
    (None, "", BAUD),
    (None, "-9600", BAUD),
    (None, "9600.0", BAUD),
    (None, "115 200", BAUD),
    (None, "49", BAUD),
    (None, "12000001", BAUD),
    (None, "١١٥٢٠٠", BAUD),  # digits of another script are no baud rate either
    (None, "9" * 5000, BAUD),  # too long for int() to read
])
def test_open_failures_show_the_message_and_stay_closed(monitor, board, dialogs, choice, baud, message):
    if choice is not None:
        monitor.pages["Serial Monitor"].serial_port.set(choice)
    monitor.pages["Serial Monitor"].baud.set(baud)
    page_button(monitor, "Open").invoke()
    assert dialogs.boxes == [("showerror", "Serial Monitor", message)]
    assert monitor.pages["Serial Monitor"].serial is None
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == ""


@pytest.mark.parametrize("baud", ["50", " 74880 ", "12000000"])
def test_any_whole_baud_rate_in_range_opens(monitor, board, dialogs, baud):
    monitor.pages["Serial Monitor"].baud.set(baud)
    opened(monitor, board)
    assert monitor.pages["Serial Monitor"].serial.baudrate == int(baud)
    assert dialogs.boxes == []


def test_baud_list_offers_the_common_rates_and_stays_typeable(monitor):
    combo = monitor.pages["Serial Monitor"].baud_combo
    assert [int(v) for v in combo.cget("values")] == [
        300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 74880, 115200, 230400, 460800,
        921600, 1000000, 2000000]
    assert str(combo.cget("state")) == "normal"
    assert str(monitor.pages["Serial Monitor"].serial_combo.cget("state")) == "normal"


def test_typed_port_name_opens_like_a_listed_one(monitor, board, dialogs, tmp_path):
    monitor.context.devices = []  # the system does not list it
    link = tmp_path / "ttyBoard"
    link.symlink_to(board.device.port)
    monitor.pages["Serial Monitor"].serial_port.set(f" {link} ")
    page_button(monitor, "Open").invoke()
    assert dialogs.boxes == []
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == f"\n[Open {link}]\n"
    board.write(b"typed\n")
    wait_for(lambda: text_of(monitor.pages["Serial Monitor"].serial_log).endswith("typed\n"), monitor.pages["Serial Monitor"].poll_serial)
    monitor.pages["Serial Monitor"].sendtext.set("hi")
    page_button(monitor, "Send").invoke()
    assert board.read(3) == b"hi\n"


def test_listed_port_may_be_typed_by_its_name(monitor, board):
    monitor.pages["Serial Monitor"].serial_port.set(board.device.port)
    assert opened(monitor, board) == f"\n[Open {board.device.port}]\n"


def test_typed_name_that_is_no_port_shows_the_library_message(monitor, dialogs, tmp_path):
    monitor.pages["Serial Monitor"].serial_port.set(str(tmp_path / "ttyNothing"))
    page_button(monitor, "Open").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Serial Monitor")
    assert "ttyNothing" in message and "No such file or directory" in message
    assert monitor.pages["Serial Monitor"].serial is None


def test_missing_serial_library_is_reported(monitor, dialogs, monkeypatch):
    monkeypatch.setitem(sys.modules, "serial", None)  # makes the import fail
    page_button(monitor, "Open").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Serial Monitor") and "serial" in message
    assert monitor.pages["Serial Monitor"].serial is None


def test_open_port_error_is_shown_unchanged(monitor, board, dialogs, tmp_path):
    monitor.context.devices = [type(board.device)(port=str(tmp_path / "ttyGone"), description="gone")]
    monitor.pages["Serial Monitor"].serial_port.set(monitor.context.devices[0].label)
    page_button(monitor, "Open").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Serial Monitor")
    assert "ttyGone" in message and "No such file or directory" in message


def save_log(monitor, dialogs, target):
    target.write_text("old content that must go")
    dialogs.files.append(str(target))
    page_button(monitor, "Save log").invoke()
    return target.read_bytes()


def test_save_log_writes_what_arrived_as_it_arrived(monitor, board, dialogs, tmp_path):
    head = opened(monitor, board)
    arrived = "µ line\r\n10%\r20%\r\x1b[0mlast"
    board.write(arrived.encode())
    wait_for(lambda: text_of(monitor.pages["Serial Monitor"].serial_log).endswith("last"), monitor.pages["Serial Monitor"].poll_serial)
    page_button(monitor, "Close").invoke()
    saved = save_log(monitor, dialogs, tmp_path / "serial.txt")
    [asked] = dialogs.asked
    assert re.fullmatch(r"serial-\d{8}-\d{6}\.log", asked.pop("initialfile"))
    assert asked == {"parent": monitor, "title": "Save serial log", "defaultextension": ".txt"}
    assert saved == arrived.encode()  # the bytes as they came; the view's own words stay out
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == head + "µ line\nlast\n[Closed]\n"


def test_save_log_cancelled_or_failing(monitor, dialogs, tmp_path):
    page_button(monitor, "Save log").invoke()  # cancelled: nothing
    assert dialogs.boxes == []
    dialogs.files.append(str(tmp_path))  # a folder cannot be written as a file
    page_button(monitor, "Save log").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Save serial log") and "Is a directory" in message


def test_a_job_closes_the_monitor_before_its_first_phase(window, board, dialogs, tmp_path, monkeypatch):
    head = opened(window, board)
    port = window.pages["Serial Monitor"].serial
    seen = []

    def execute(plan, runner):
        seen.append((window.pages["Serial Monitor"].serial, port.is_open))
        return "Build done"

    monkeypatch.setattr(jobs, "execute", execute)
    plan = Plan("CMake build", tmp_path, None, "", None, (Command("Configure", ("cmake", "-S", "."),),))
    window.pages["Flash"].begin_job(plan)
    assert text_of(window.pages["Serial Monitor"].serial_log) == head + "\n[Closed]\n"
    page_button(window, "Open").invoke()
    assert dialogs.boxes == [("showwarning", "Busy", "Flash operation in progress")]
    wait_for(lambda: not window.context.busy, window.drain)
    assert seen == [(None, False)]


def received(monitor, board, data):
    """The board sends `data`; wait until the view has taken every byte of it and changed.
    The terminal may hand the bytes to the reader in several pieces."""
    page = monitor.pages["Serial Monitor"]
    before, until = text_of(page.serial_log), page.position + len(data)
    board.write(data)
    wait_for(lambda: page.position >= until and text_of(page.serial_log) != before,
             monitor.update)


def test_clear_empties_the_view_but_not_the_saved_log(monitor, board, dialogs, tmp_path):
    head = opened(monitor, board)
    received(monitor, board, b"boot 1\nhalf")
    page_button(monitor, "Clear").invoke()
    assert text_of(monitor.pages["Serial Monitor"].serial_log) == ""
    tick(monitor, "Timestamps")  # stamps are for the view only
    received(monitor, board, b" line\nnext\n")
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}  line\n\d\d:\d\d:\d\d\.\d{3} next\n",
                        text_of(monitor.pages["Serial Monitor"].serial_log))
    assert save_log(monitor, dialogs, tmp_path / "serial.txt") == b"boot 1\nhalf line\nnext\n"


STAMP = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{3}) ")


def test_timestamps_start_every_received_line_with_the_local_time(monitor, board):
    head = opened(monitor, board)
    tick(monitor, "Timestamps")
    before = datetime.datetime.now()
    received(monitor, board, b"one\r\n\r\ntwo\nthr")
    after = datetime.datetime.now()
    received(monitor, board, b"ee\r")
    received(monitor, board, b"\nfour")
    lines = text_of(monitor.pages["Serial Monitor"].serial_log)[len(head):].split("\n")
    assert [STAMP.sub("T ", line, count=1) for line in lines] == [
        "T one", "T ", "T two", "T three", "T four"]
    first = STAMP.match(lines[0])
    stamp = datetime.datetime.combine(before.date(), datetime.time(
        *map(int, first.groups()[:3]), int(first.group(4)) * 1000))
    assert before.replace(microsecond=before.microsecond // 1000 * 1000) <= stamp <= after
    tick(monitor, "Timestamps")  # off again: the line already begun gets nothing more
    received(monitor, board, b" more\nplain\n")
    assert text_of(monitor.pages["Serial Monitor"].serial_log).endswith(" four more\nplain\n")


@pytest.mark.parametrize("chunks, shown", [
    (["a\nb\n"], "T a\nT b\n"),
    (["a", "b\n", "c"], "T ab\nT c"),
    (["\n\n"], "T \nT \n"),
    (["a\r", "\nb"], "T a\r\nT b"),            # CR LF split across reads ends the line once
    (["1\r2\r3\n"], "T 1\rT 2\rT 3\n"),        # a redrawn line gets a stamp of its own
    (["\r\n"], "T \r\n"),
    (["a\r\r\n"], "T a\r\r\n"),
    (["x\x1b[32mok\x1b[0m\n"], "T x\x1b[32mok\x1b[0m\n"),
])
def test_line_starts_follow_the_stream_as_a_terminal_shows_it(chunks, shown):
    lines = monitor_module.LineStarts()
    assert "".join(lines.feed(chunk, "T ") for chunk in chunks) == shown


def test_hex_mode_stamps_each_read(monitor, board):
    head = opened(monitor, board)
    received(monitor, board, b"text")
    tick(monitor, "Timestamps")
    tick(monitor, "HEX display")
    received(monitor, board, b"\x01\x02")
    received(monitor, board, b"\xff")
    tail = text_of(monitor.pages["Serial Monitor"].serial_log)[len(head):]
    assert STAMP.sub("T ", tail) == "text\nT " + hex_row(4, b"\x01\x02\xff")  # one stamp a row


@pytest.fixture
def shown_monitor(monitor):
    """The monitor page really on screen: scrolling needs a view with a height."""
    monitor.deiconify()
    monitor.show("Serial Monitor")
    monitor.update()
    yield monitor
    monitor.withdraw()


def at_end(view):
    view.update()
    return view.dlineinfo("end-1c") is not None


def hint(app):
    app.update()
    return app.pages["Serial Monitor"].serial_hint.get()


def scroll_up_by_bar(app):
    app.tk.call(app.pages["Serial Monitor"].serial_bar.cget("command"), "moveto", 0)


def scroll_up_by_wheel(app):
    view = app.pages["Serial Monitor"].serial_log
    for _ in range(40):
        view.event_generate("<Button-4>", x=20, y=20)


@pytest.mark.parametrize("scroll_up", [scroll_up_by_bar, scroll_up_by_wheel])
def test_scrolling_up_pauses_following_and_the_end_resumes_it(shown_monitor, board, scroll_up):
    app, view = shown_monitor, shown_monitor.pages["Serial Monitor"].serial_log
    opened(app, board)
    received(app, board, b"".join(b"line %d\n" % n for n in range(300)))
    assert at_end(view) and hint(app) == ""

    scroll_up(app)
    app.update()
    top = view.index("@0,0")
    assert not at_end(view)
    assert hint(app) == "Paused — scroll to the end to follow"
    for n in range(3):  # more arrives, and the view stays where the user reads
        received(app, board, b"more %d\n" % n)
        assert view.index("@0,0") == top and not at_end(view)
    assert hint(app) == "Paused — scroll to the end to follow"

    app.tk.call(app.pages["Serial Monitor"].serial_bar.cget("command"), "moveto", 1)
    app.update()
    assert hint(app) == ""
    received(app, board, b"after\n")
    assert at_end(view) and text_of(view).endswith("more 2\nafter\n")


def test_clear_resumes_following(shown_monitor, board):
    app = shown_monitor
    opened(app, board)
    received(app, board, b"x\n" * 200)
    scroll_up_by_bar(app)
    assert hint(app) != ""
    page_button(app, "Clear").invoke()
    assert hint(app) == ""
    received(app, board, b"y\n" * 200)
    assert at_end(app.pages["Serial Monitor"].serial_log)


def test_a_smaller_window_keeps_following(shown_monitor, board):
    app = shown_monitor
    opened(app, board)
    received(app, board, b"z\n" * 200)
    width, height = app.winfo_width(), app.winfo_height()
    app.geometry(f"{width}x{height - 120}")
    app.update()
    assert at_end(app.pages["Serial Monitor"].serial_log) and hint(app) == ""
    app.geometry(f"{width}x{height}")


def espressif_plan(board, tmp_path, monkeypatch):
    monkeypatch.setenv("FAKE_ESPTOOL_FLASH", str(tmp_path / "flash.bin"))
    image = tmp_path / "app.bin"
    image.write_bytes(bytes(range(256)) * 8)
    return make_plan("Espressif BIN", image, board.device, "auto", "0x10000",
                     {"Espressif": str(FAKES / "esptool")})


def test_a_job_reopens_the_monitor_it_closed(window, board, tmp_path, monkeypatch):
    window.pages["Serial Monitor"].baud.set("57600")
    head = opened(window, board)
    window.pages["Serial Monitor"].baud.set("9600")  # a later edit does not change the port the job took
    window.pages["Flash"].begin_job(espressif_plan(board, tmp_path, monkeypatch))
    assert window.pages["Serial Monitor"].serial is None
    wait_for(lambda: not window.context.busy, window.update, timeout=60)
    assert window.pages["Flash"].status.get() == "Programmed and explicitly verified (byte-for-byte read-back)"
    wait_for(lambda: window.pages["Serial Monitor"].serial is not None, window.update)
    assert (window.pages["Serial Monitor"].serial.port, window.pages["Serial Monitor"].serial.baudrate) == (board.device.port, 57600)
    assert text_of(window.pages["Serial Monitor"].serial_log) == head + "\n[Closed]\n\n[Reopened after job]\n"
    received(window, board, b"boot\n")
    assert text_of(window.pages["Serial Monitor"].serial_log).endswith("[Reopened after job]\nboot\n")


def test_reopen_waits_for_the_port_to_come_back(window, board, tmp_path, monkeypatch):
    link = tmp_path / "ttyBoard"
    link.symlink_to(board.device.port)
    window.pages["Serial Monitor"].serial_port.set(str(link))
    opened(window, board)

    def reset():  # the board resets and is away for a second
        link.unlink()
        threading.Timer(1.0, link.symlink_to, args=(board.device.port,)).start()

    build_job(window, tmp_path, monkeypatch, during=reset)
    assert window.pages["Serial Monitor"].serial is None
    wait_for(lambda: window.pages["Serial Monitor"].serial is not None, window.update)
    assert text_of(window.pages["Serial Monitor"].serial_log).endswith("\n[Closed]\n\n[Reopened after job]\n")


def build_job(monitor, tmp_path, monkeypatch, during=lambda: None):
    """A quick scripted job; `during` runs while it is busy."""
    def execute(plan, runner):
        during()
        return "Build done"

    monkeypatch.setattr(jobs, "execute", execute)
    monitor.pages["Flash"].begin_job(Plan("CMake build", tmp_path, None, "", None,
                           (Command("Configure", ("cmake", "-S", "."),),)))
    wait_for(lambda: not monitor.context.busy, monitor.update)


def pump(app, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        app.update()
        time.sleep(0.02)


@pytest.mark.parametrize("open_before", [True, False])
def test_no_reopen_when_the_port_stays_away_or_was_not_open(window, board, tmp_path, monkeypatch,
                                                            open_before):
    monkeypatch.setattr(monitor_module, "REOPEN_SECONDS", 0.6)
    if open_before:
        opened(window, board)
    build_job(window, tmp_path, monkeypatch, during=board.unplug if open_before else lambda: None)
    pump(window, 1.0)
    assert window.pages["Serial Monitor"].serial is None and window.pages["Serial Monitor"].reopen is None
    assert "[Reopened after job]" not in text_of(window.pages["Serial Monitor"].serial_log)


def test_a_port_opened_by_hand_ends_the_wait(window, board, tmp_path, monkeypatch):
    opened(window, board)
    build_job(window, tmp_path, monkeypatch, during=board.unplug)
    assert window.pages["Serial Monitor"].reopen is not None  # still waiting for the board
    master, slave = os.openpty()
    try:
        window.pages["Serial Monitor"].serial_port.set(os.ttyname(slave))
        page_button(window, "Open").invoke()
        assert window.pages["Serial Monitor"].reopen is None
        pump(window, 0.5)
        assert window.pages["Serial Monitor"].serial.port == os.ttyname(slave)
        assert "[Reopened after job]" not in text_of(window.pages["Serial Monitor"].serial_log)
    finally:
        window.pages["Serial Monitor"].disconnect()
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("first_shown", [True, False])
def test_text_that_arrives_on_another_page_is_followed(monitor, board, first_shown):
    monitor.deiconify()
    if first_shown:
        monitor.show("Serial Monitor")
        monitor.update()
    monitor.show("Devices")
    opened(monitor, board)
    received(monitor, board, b"w\n" * 300)
    monitor.show("Serial Monitor")
    assert at_end(monitor.pages["Serial Monitor"].serial_log) and hint(monitor) == ""
    received(monitor, board, b"v\n" * 10)
    assert at_end(monitor.pages["Serial Monitor"].serial_log) and hint(monitor) == ""
    monitor.withdraw()


def test_a_redrawn_line_keeps_one_stamp_in_the_view(monitor, board, dialogs, tmp_path):
    head = opened(monitor, board)
    tick(monitor, "Timestamps")
    for chunk in (b"1%\r", b"50%\r", b"99%\r\n"):
        received(monitor, board, chunk)
    assert STAMP.sub("T ", text_of(monitor.pages["Serial Monitor"].serial_log)[len(head):]) == "T 99%\n"
    assert save_log(monitor, dialogs, tmp_path / "serial.txt") == b"1%\r50%\r99%\r\n"


def test_a_read_right_after_a_scroll_does_not_undo_it(shown_monitor, board):
    app, view = shown_monitor, shown_monitor.pages["Serial Monitor"].serial_log
    opened(app, board)
    received(app, board, b"".join(b"line %d\n" % n for n in range(300)))
    page = app.pages["Serial Monitor"]
    held = page.capture.size + len(b"late\n")
    board.write(b"late\n")
    wait_for(lambda: page.capture.size >= held, lambda: None)  # read, but not yet shown
    view.yview_scroll(-10, "units")  # the view has not yet told anyone it moved
    top = view.index("@0,0")
    app.pages["Serial Monitor"].poll_serial()
    assert text_of(view).endswith("late\n")
    assert view.index("@0,0") == top and not at_end(view)
    assert hint(app) == "Paused — scroll to the end to follow"


# --- a fast board, a board that goes away, the Flash page's board --------------------------

def test_a_flood_arrives_complete_in_the_saved_log(monitor, board, dialogs, tmp_path):
    page = monitor.pages["Serial Monitor"]
    opened(monitor, board)
    data = os.urandom(20 << 20)

    def send():
        view = memoryview(data)
        while view:
            view = view[os.write(board.master, view[:65536]):]
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    wait_for(lambda: page.capture.size == len(data), monitor.update, timeout=60)
    wait_for(lambda: page.position == len(data), monitor.update, timeout=30)  # the view caught up
    saved = save_log(monitor, dialogs, tmp_path / "flood.bin")
    assert len(saved) == len(data)
    assert hashlib.sha256(saved).digest() == hashlib.sha256(data).digest()


def test_invalid_utf8_is_saved_as_it_came(monitor, board, dialogs, tmp_path):
    opened(monitor, board)
    received(monitor, board, b"\xff\xfe\x80 ok\n")
    assert text_of(monitor.pages["Serial Monitor"].serial_log).endswith("\ufffd\ufffd\ufffd ok\n")
    page_button(monitor, "Close").invoke()
    assert save_log(monitor, dialogs, tmp_path / "serial.txt") == b"\xff\xfe\x80 ok\n"


def returning(monitor, board, **identity):
    """The board comes back on a new pseudo-terminal, listed with the given identity."""
    master, slave = os.openpty()
    board.master, board.slave = master, slave  # the fixture closes these
    device = dataclasses.replace(board.device, port=os.ttyname(slave), **identity)
    monitor.context.devices = [device]
    monitor.context.announce("device-list")
    return device


@pytest.mark.parametrize(("identity", "reopened"), [({}, True), ({"serial": "OTHER"}, False)],
                         ids=["same-board", "another-board"])
def test_an_unplugged_board_is_opened_again_when_it_returns(monitor, board, identity, reopened):
    page = monitor.pages["Serial Monitor"]
    head = opened(monitor, board)
    os.close(board.slave)  # the fixture's own hold of the old terminal
    board.unplug()
    wait_for(lambda: page.serial is None, monitor.update)
    gone = head + f"\nThe board was disconnected ({board.device.port})\n"
    assert text_of(page.serial_log) == gone
    monitor.context.devices = []  # a scan finds it gone
    monitor.context.announce("device-list")
    device = returning(monitor, board, **identity)
    if reopened:
        assert page.serial is not None and page.serial.port == device.port
        assert page.serial_port.get() == device.label
        assert text_of(page.serial_log) == gone + "\n[Reconnected]\n"
        received(monitor, board, b"back\n")
        assert text_of(page.serial_log).endswith("[Reconnected]\nback\n")
    else:
        assert page.serial is None and text_of(page.serial_log) == gone


@pytest.mark.parametrize("end", ["a minute later", "Close"])
def test_the_wait_for_a_board_ends_after_a_minute_or_on_close(monitor, board, monkeypatch, end):
    page = monitor.pages["Serial Monitor"]
    opened(monitor, board)
    os.close(board.slave)
    board.unplug()
    wait_for(lambda: page.serial is None, monitor.update)
    shown = text_of(page.serial_log)
    if end == "Close":
        page_button(monitor, "Close").invoke()
    else:
        now = time.monotonic()
        monkeypatch.setattr(monitor_module.time, "monotonic", lambda: now + 61)
    returning(monitor, board)
    assert page.serial is None and page.away is None and text_of(page.serial_log) == shown


def test_with_no_port_chosen_the_flash_pages_board_is_taken(window, board):
    window.pages["Serial Monitor"].serial_port.set("")
    window.context.devices = [board.device]
    window.pages["Flash"].use_device(board.device)
    window.show("Serial Monitor")
    assert window.pages["Serial Monitor"].serial_port.get() == board.device.label
    window.pages["Serial Monitor"].serial_port.set("/dev/typed")  # a choice of its own stays
    window.show("Flash")
    window.show("Serial Monitor")
    assert window.pages["Serial Monitor"].serial_port.get() == "/dev/typed"


def test_a_stamped_line_that_wraps_goes_on_under_its_text(monitor, board):
    page = monitor.pages["Serial Monitor"]
    opened(monitor, board)
    tick(monitor, "Timestamps")
    received(monitor, board, b"x" * 400 + b"\n")
    indent = int(page.serial_log.tag_cget(monitor_module.STAMPED, "lmargin2"))
    stamp_width = tkfont.Font(font=page.serial_log.cget("font")).measure("00:00:00.000 ")
    assert indent == stamp_width > 0
    start = page.serial_log.search("xxx", "1.0")
    assert monitor_module.STAMPED in page.serial_log.tag_names(start)


def test_hex_rows_after_left_out_bytes_keep_their_stream_offsets(monitor, board):
    page = monitor.pages["Serial Monitor"]
    head = opened(monitor, board)
    tick(monitor, "HEX display")
    page.inbox = page.reader.inbox(limit=20)  # a view that keeps only the newest 20 bytes
    data = bytes(range(100))
    board.write(data)
    wait_for(lambda: page.capture.size == 100, lambda: None)  # the view takes them at once
    page.poll_serial()
    assert text_of(page.serial_log) == (head + "\n[80 bytes not shown; Save log keeps every byte]\n"
                                        + hex_row(80, data[80:96]) + "\n" + hex_row(96, data[96:]))


def test_a_board_a_scan_missed_before_its_port_failed_is_still_known_again(monitor, board):
    page = monitor.pages["Serial Monitor"]
    opened(monitor, board)
    monitor.context.devices = []  # the scan saw the board go before the port said so
    monitor.context.announce("device-list")
    os.close(board.slave)
    board.unplug()
    wait_for(lambda: page.serial is None, monitor.update)
    device = returning(monitor, board)
    assert page.serial is not None and page.serial.port == device.port
