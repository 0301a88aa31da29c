"""Serial monitor over a real pseudo-terminal: bytes travel through pyserial both ways."""

from __future__ import annotations

import re
import sys

import pytest

from tuftwillow import devices
from tuftwillow.engine import Command, Plan
from tuftwillow import jobs

from pages_support import app, board, button, dialogs, store, text_of, wait_for, walk  # noqa: F401


@pytest.fixture
def monitor(app, board, monkeypatch):
    """The window with the board listed and chosen on the Serial Monitor page."""
    monkeypatch.setattr(devices, "discover", lambda: [board.device])
    app.devices = [board.device]
    app.serial_port.set(board.device.label)
    yield app
    app.disconnect()


def page_button(app, text):
    return button(app.pages["Serial Monitor"], text)


def tick(app, text):
    """Click the page's checkbutton with this text."""
    [check] = [w for w in walk(app.pages["Serial Monitor"])
               if w.winfo_class() == "TCheckbutton" and w.cget("text") == text]
    check.invoke()


def opened(app, board):
    page_button(app, "Open").invoke()
    assert app.serial is not None
    return f"\n[Open {board.device.port}]\n"


def test_open_and_close_write_their_lines_once(monitor, board, dialogs):
    head = opened(monitor, board)
    page_button(monitor, "Open").invoke()  # already open: nothing happens
    assert text_of(monitor.serial_log) == head

    page_button(monitor, "Close").invoke()
    page_button(monitor, "Close").invoke()  # nothing open: nothing appended
    assert monitor.serial is None
    assert text_of(monitor.serial_log) == head + "\n[Closed]\n"
    assert dialogs.boxes == []


@pytest.mark.parametrize("hexmode, reads, shown", [
    (True, [b"Hi\n"], "48 69 0a\n"),
    (True, [b"\x00\xff", b"A"], "00 ff\n41\n"),
    (True, [b"\x1b[0m\r\n"], "1b 5b 30 6d 0d 0a\n"),  # HEX shows the exact bytes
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
    monitor.hexmode.set(hexmode)
    for data in reads:
        before = text_of(monitor.serial_log)
        board.write(data)
        try:
            wait_for(lambda: text_of(monitor.serial_log) != before, monitor.poll_serial, 0.5)
        except AssertionError:
            pass  # a read that changes nothing visible (half a character, a held CR)
    wait_for(lambda: text_of(monitor.serial_log) == head + shown, monitor.poll_serial)


def test_switching_hex_display_leaves_earlier_text(monitor, board):
    head = opened(monitor, board)
    board.write(b"ab")
    wait_for(lambda: text_of(monitor.serial_log) != head, monitor.poll_serial)
    tick(monitor, "HEX display")  # off at start
    board.write(b"ab")
    wait_for(lambda: text_of(monitor.serial_log) != head + "ab", monitor.poll_serial)
    assert text_of(monitor.serial_log) == head + "ab\n61 62\n"  # a hex line stands alone


@pytest.mark.parametrize("clicks, written", [(0, b"AT\n"), (1, b"AT")])
def test_send_writes_exact_bytes_and_empties_the_entry(monitor, board, clicks, written):
    head = opened(monitor, board)
    for _ in range(clicks):
        tick(monitor, "Append newline")  # on at start
    monitor.sendtext.set("AT")
    page_button(monitor, "Send").invoke()
    assert board.read(len(written)) == written
    assert board.idle() == b""
    assert monitor.sendtext.get() == ""
    assert text_of(monitor.serial_log) == head  # sent bytes are not echoed


def test_return_in_the_send_entry_sends(monitor, board):
    opened(monitor, board)
    monitor.sendtext.set("é")
    entry = next(w for w in page_button(monitor, "Send").master.winfo_children()
                 if w.winfo_class() == "TEntry")
    # Key events go to the focused widget, so the window must really be on screen.
    monitor.deiconify()
    monitor.show("Serial Monitor")
    wait_for(lambda: monitor.focus_get() is entry, lambda: (entry.focus_force(), monitor.update()))
    entry.event_generate("<Return>")
    assert board.read(3) == "é\n".encode()


def test_send_without_open_port_keeps_the_text(monitor, board):
    monitor.sendtext.set("AT")
    page_button(monitor, "Send").invoke()
    assert monitor.sendtext.get() == "AT"
    assert board.idle() == b""


def test_write_timeout_is_shown_and_the_port_stays_open(monitor, board):
    head = opened(monitor, board)
    # Nobody reads the far end, so the pty buffer fills and the 0.3 s write time-out hits.
    big = "x" * 1_000_000
    monitor.sendtext.set(big)
    page_button(monitor, "Send").invoke()
    assert text_of(monitor.serial_log) == head + "\nWrite timeout\n"
    assert monitor.sendtext.get() == big
    assert monitor.serial is not None


def test_read_failure_shows_message_and_closes(monitor, board):
    head = opened(monitor, board)
    board.unplug()
    wait_for(lambda: monitor.serial is None, monitor.poll_serial)
    log = text_of(monitor.serial_log)
    assert log.startswith(head + "\n")
    assert log.endswith("\n\n[Closed]\n")
    message = log[len(head) + 1:-len("\n\n[Closed]\n")]
    assert message and "\n" not in message
    # The choice stays until discovery finds the device gone.
    assert monitor.serial_port.get() == board.device.label


@pytest.mark.parametrize("choice, baud, message", [
    ("", "115200", "Select a serial port"),
    ("COM99 · gone", "115200", "Select a serial port"),
    (None, "fast", "invalid literal for int() with base 10: 'fast'"),
    (None, "-9600", "Not a valid baudrate: -9600"),
])
def test_open_failures_show_the_message_and_stay_closed(monitor, board, dialogs, choice, baud, message):
    if choice is not None:
        monitor.serial_port.set(choice)
    monitor.baud.set(baud)
    page_button(monitor, "Open").invoke()
    assert dialogs.boxes == [("showerror", "Serial Monitor", message)]
    assert monitor.serial is None
    assert text_of(monitor.serial_log) == ""


def test_missing_serial_library_is_reported(monitor, dialogs, monkeypatch):
    monkeypatch.setitem(sys.modules, "serial", None)  # makes the import fail
    page_button(monitor, "Open").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Serial Monitor") and "serial" in message
    assert monitor.serial is None


def test_open_port_error_is_shown_unchanged(monitor, board, dialogs, tmp_path):
    monitor.devices = [type(board.device)(port=str(tmp_path / "ttyGone"), description="gone")]
    monitor.serial_port.set(monitor.devices[0].label)
    page_button(monitor, "Open").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Serial Monitor")
    assert "ttyGone" in message and "No such file or directory" in message


def test_save_log_writes_what_arrived_as_it_arrived(monitor, board, dialogs, tmp_path):
    head = opened(monitor, board)
    arrived = "µ line\r\n10%\r20%\r\x1b[0mlast"
    board.write(arrived.encode())
    wait_for(lambda: text_of(monitor.serial_log).endswith("last"), monitor.poll_serial)
    page_button(monitor, "Close").invoke()
    target = tmp_path / "serial.txt"
    target.write_text("old content that must go")
    dialogs.files.append(str(target))
    page_button(monitor, "Save log").invoke()
    [asked] = dialogs.asked
    assert re.fullmatch(r"serial-\d{8}-\d{6}\.log", asked.pop("initialfile"))
    assert asked == {"parent": monitor, "title": "Save serial log", "defaultextension": ".txt"}
    assert target.read_bytes() == (head + arrived + "\n[Closed]\n").encode()
    assert text_of(monitor.serial_log) == head + "µ line\nlast\n[Closed]\n"


def test_save_log_cancelled_or_failing(monitor, dialogs, tmp_path):
    page_button(monitor, "Save log").invoke()  # cancelled: nothing
    assert dialogs.boxes == []
    dialogs.files.append(str(tmp_path))  # a folder cannot be written as a file
    page_button(monitor, "Save log").invoke()
    [(kind, title, message)] = dialogs.boxes
    assert (kind, title) == ("showerror", "Save serial log") and "Is a directory" in message


def test_a_job_closes_the_monitor_before_its_first_phase(monitor, board, dialogs, tmp_path, monkeypatch):
    head = opened(monitor, board)
    port = monitor.serial
    seen = []

    def execute(plan, runner):
        seen.append((monitor.serial, port.is_open))
        return "Build done"

    monkeypatch.setattr(jobs, "execute", execute)
    plan = Plan("CMake build", tmp_path, None, "", None, (Command("Configure", ("cmake", "-S", "."),),))
    monitor.begin_job(plan)
    assert text_of(monitor.serial_log) == head + "\n[Closed]\n"
    page_button(monitor, "Open").invoke()
    assert dialogs.boxes == [("showwarning", "Busy", "Flash operation in progress")]
    wait_for(lambda: not monitor.busy, monitor.drain)
    assert seen == [(None, False)]
