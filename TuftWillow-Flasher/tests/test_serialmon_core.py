"""The monitor's core over a real pseudo-terminal: the reader, the capture, HEX rows, line
endings and knowing a board again."""

from __future__ import annotations

import hashlib
import os
import threading
import time

import pytest

from tuftwillow import serialmon
from tuftwillow.devices import Device
from tuftwillow.serialmon import Capture, HexRows, LineEnding, PortReader, hex_row, line_bytes

serial = pytest.importorskip("serial")


@pytest.fixture
def pty():
    master, slave = os.openpty()
    port = serial.Serial(os.ttyname(slave), 115200, timeout=0)
    capture = Capture()
    reader = PortReader(port, capture)
    yield master, reader, capture
    reader.stop()
    capture.close()
    for fd in (master, slave):
        try:
            os.close(fd)
        except OSError:
            pass


def until(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:65536]):]


def test_a_flood_arrives_complete_and_a_slow_view_is_told_what_it_missed(pty, tmp_path):
    master, reader, capture = pty
    box = reader.inbox(limit=1 << 20)
    data = os.urandom(20 << 20)
    threading.Thread(target=write_all, args=(master, data), daemon=True).start()
    until(lambda: capture.size == len(data), 60)
    capture.save(tmp_path / "log.bin")
    saved = (tmp_path / "log.bin").read_bytes()
    assert len(saved) == len(data) and hashlib.sha256(saved).digest() == hashlib.sha256(data).digest()
    skipped, shown = box.take(len(data))
    assert skipped + len(shown) == len(data) and len(shown) == 1 << 20
    assert shown == data[-len(shown):]  # the newest are kept


def test_bytes_come_as_soon_as_they_arrive_to_every_view(pty, tmp_path):
    master, reader, capture = pty
    first, second = reader.inbox(), reader.inbox()
    os.write(master, b"\xff\xfe\x80 not UTF-8\r\n")
    until(lambda: capture.size == 15, 2)
    assert first.take(100) == second.take(100) == (0, b"\xff\xfe\x80 not UTF-8\r\n")
    capture.save(tmp_path / "log.txt")
    assert (tmp_path / "log.txt").read_bytes() == b"\xff\xfe\x80 not UTF-8\r\n"


def test_an_unplugged_board_ends_the_reader_with_the_port_message(pty):
    master, reader, _capture = pty
    os.close(master)
    until(lambda: not reader.alive, 5)
    assert reader.failure and "disconnected" in reader.failure


def test_stop_ends_the_reader_without_a_failure(pty):
    _master, reader, _capture = pty
    reader.stop()
    assert not reader.alive and reader.failure is None


@pytest.mark.parametrize(("chunks", "shown"), [
    ([b"Hello, world!\n\x00\xff"], [
        "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 ff  |Hello, world!...|"]),
    ([b"AB"], ["00000000  41 42                                             |AB|"]),
    ([b"0123456789abcdefXY"], [
        "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|",
        "00000010  58 59                                             |XY|"]),
], ids=["full-row", "short-row", "second-row"])
def test_hex_rows_show_offset_bytes_and_printable_characters(chunks, shown):
    rows = HexRows()
    text = "".join(rows.feed(chunk) for chunk in chunks)
    assert text.rstrip("\n").split("\n") == shown


def test_a_hex_row_that_fills_up_is_drawn_again():
    rows = HexRows(offset=0x20)
    assert rows.feed(b"abc") == hex_row(0x20, b"abc")
    assert rows.feed(b"d" * 13 + b"e") == "\r" + hex_row(0x20, b"abc" + b"d" * 13) + "\n" + hex_row(0x30, b"e")
    assert rows.end() == "\n" and rows.offset == 0x31
    assert rows.feed(b"z") == hex_row(0x31, b"z")


@pytest.mark.parametrize(("label", "sent"), [
    ("None", b"AT"), ("LF", b"AT\n"), ("CR", b"AT\r"), ("CR LF", b"AT\r\n")])
def test_each_line_ending_is_its_bytes(label, sent):
    assert line_bytes("AT", LineEnding.named(label)) == sent
    assert LineEnding.named("Append newline") is None


BOARD = Device("/dev/ttyACM0", "Board", 0x2341, 0x0043, "8503", "1-2")


@pytest.mark.parametrize(("listed", "back"), [
    (Device("/dev/ttyACM1", "Board", 0x2341, 0x0043, "8503", "1-3"), True),  # another port, same board
    (Device("/dev/ttyACM0", "Board", 0x2341, 0x0043, "9999", "1-2"), False),  # another board, same port
    (Device("/dev/ttyACM0", "Board", 0x2341, 0x8043, "8503", "1-2"), False),  # other USB ids
], ids=["same-board-other-port", "other-serial", "other-ids"])
def test_a_board_is_known_again_by_its_usb_identity(listed, back):
    assert (serialmon.returned([listed], BOARD) == listed) is back


def test_without_a_serial_number_the_usb_socket_tells_and_a_plain_port_its_name():
    bare = Device("/dev/ttyUSB0", "CH340", 0x1A86, 0x7523, "", "1-4")
    assert serialmon.returned([Device("/dev/ttyUSB1", "CH340", 0x1A86, 0x7523, "", "1-4")], bare)
    assert serialmon.returned([Device("/dev/ttyUSB0", "CH340", 0x1A86, 0x7523, "", "1-5")], bare) is None
    plain = Device("/dev/ttyS0", "n/a")
    assert serialmon.returned([plain], plain) == plain


def test_an_inbox_keeps_the_newest_and_counts_what_it_dropped():
    box = serialmon.Inbox(limit=8)
    box.put(b"0123456789")
    box.put(b"ab")
    box.keep(3)
    assert box.take(100) == (9, b"9ab")
    assert box.take(100) == (0, b"")
