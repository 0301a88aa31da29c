"""AVR boards: the real avrdude against a bootloader on a pty that keeps a flash memory."""
from __future__ import annotations

import dataclasses
import random
import time
import shutil

import pytest

from avr_board import Board, Sketch
from engine_support import Events, ports  # noqa: F401 - a fixture
from formats_support import hex_image
from tuftwillow import avr, engine, methods, touch
from tuftwillow.devices import Device
from tuftwillow.errors import Cancelled, DeviceChanged, NotVerified, PlanError

pytestmark = pytest.mark.skipif(shutil.which("avrdude") is None, reason="needs avrdude")

METHOD = "avr"
RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"
UNO = (0x2341, 0x0043)


def code(length: int, seed: int = 1) -> bytes:
    chance = random.Random(seed)
    return bytes(chance.randrange(256) for _ in range(length))


@pytest.fixture
def listed(ports):
    ports.present = []
    return ports


@pytest.fixture
def boards():
    made: list[Board | Sketch] = []
    yield made
    for board in made:
        board.close()


def plug(boards, listed, target: str, part: str, usb=UNO) -> Board:
    """A board that speaks the target's bootloader protocol, with the part's signature."""
    chip = avr.PARTS[part]
    board = Board(avr.target(target).programmer, chip.signature, chip.flash)
    boards.append(board)
    listed.present.append(Device(board.path, "USB serial", *usb, "F1E2", "1-2"))
    return board


def job(tmp_path, device: Device, target: str, chunks, hooks=None):
    image = tmp_path / "sketch.hex"
    image.write_bytes(hex_image(chunks))
    plan = methods.make_plan(METHOD, image, device, target)
    events = Events()
    events.hooks.update(hooks or {})
    return plan, events, lambda: engine.execute(plan, engine.Runner(events))


# (target, board's part, image chunks, the moment the board starts reading back wrong)
CASES = {
    "verified write": ("uno", "atmega328p", [(0, code(900)), (0x7000, code(200, 2))]),
    "Mega 2560 above 128 KiB": ("mega2560", "atmega2560", [(0, code(300)),
                                                          (0x30100, code(600, 3))]),
    "Nano, old bootloader": ("nano-old", "atmega328p", [(0, code(2000))]),
}


@pytest.mark.parametrize("target, part, chunks", CASES.values(), ids=CASES)
def test_a_write_is_read_back_and_compared(tmp_path, listed, boards, target, part, chunks):
    board = plug(boards, listed, target, part)
    plan, events, run = job(tmp_path, listed.present[0], target, chunks)
    assert run() == RESULT
    for start, data in chunks:
        assert board.image(start, len(data)) == data
    assert events.phases == ["Tool version", "Identify the board", "Program", "Read back"]
    assert f"Confirmed MCU: {avr.target(target).part.label}" in events.log


@pytest.mark.parametrize("target, part, message", [
    ("uno", "atmega168", "This board is ATmega168, not ATmega328P"),
    ("mega2560", "atmega328p", "This board is ATmega328P, not ATmega2560"),
])
def test_a_wrong_signature_stops_before_writing(tmp_path, listed, boards, target, part,
                                                 message):
    board = plug(boards, listed, target, part)
    _, events, run = job(tmp_path, listed.present[0], target, [(0, code(400))])
    with pytest.raises(NotVerified, match=f"^{message}$"):
        run()
    assert board.pages_written == 0
    assert events.phases[-1] == "Identify the board"


def test_an_image_too_large_is_refused_before_anything_runs(tmp_path, listed, boards):
    board = plug(boards, listed, "uno", "atmega328p")
    with pytest.raises(PlanError, match="needs 32,257 bytes.*has 32,256 below its bootloader"):
        job(tmp_path, listed.present[0], "uno", [(0, code(100)), (32256, b"\x01")])
    assert board.sessions == 0


def test_a_corrupt_read_back_is_caught(tmp_path, listed, boards):
    board = plug(boards, listed, "uno", "atmega328p")
    # avrdude's own verify during the write sees good data; the read-back then does not
    hooks = {"Read back": lambda: setattr(board, "corrupt", 0x105)}
    _, events, run = job(tmp_path, listed.present[0], "uno", [(0, code(700))], hooks)
    with pytest.raises(NotVerified, match="^Read-back differs from original firmware at 0x105$"):
        run()
    assert events.phases[-1] == "Read back"


def test_eeprom_data_is_not_written_to_flash(tmp_path, listed, boards):
    plug(boards, listed, "uno", "atmega328p")
    eeprom = tmp_path / "sketch.eep"
    eeprom.write_bytes(hex_image([(0, b"\x01\x02")]))
    with pytest.raises(PlanError, match=r"^An \.eep file holds EEPROM data"):
        methods.make_plan(METHOD, eeprom, listed.present[0], "uno")


def test_the_image_is_the_confirmed_one(tmp_path, listed, boards):
    board = plug(boards, listed, "uno", "atmega328p")
    plan, _, run = job(tmp_path, listed.present[0], "uno", [(0, code(300))])
    plan.source.write_bytes(hex_image([(0, code(300, 9))]))
    with pytest.raises(NotVerified, match="Image changed after preflight"):
        run()
    assert board.sessions == 0


def test_a_leonardo_is_touched_for_each_bootloader_session(tmp_path, listed, boards):
    """Its bootloader ends with each avrdude run (AVR109's exit command) and starts the
    sketch again, whose port must be touched once more."""
    chip = avr.PARTS["atmega32u4"]
    flash = bytearray(b"\xff" * chip.flash)
    sketch_port = Device("", "Arduino Leonardo", 0x2341, 0x8036, "", "1-3")
    started: list[Board] = []

    def bootloader() -> None:
        board = Board("avr109", chip.signature, chip.flash, flash,
                      on_exit=lambda: listed.present.__setitem__(0, sketch_port))
        started.append(board)
        boards.append(board)
        listed.present[0] = Device(board.path, "Arduino Leonardo", 0x2341, 0x0036, "", "1-3")

    sketch = Sketch(bootloader)
    boards.append(sketch)
    sketch_port = dataclasses.replace(sketch_port, port=sketch.path)
    listed.present.append(sketch_port)
    chunks = [(0, code(1500))]
    _, events, run = job(tmp_path, sketch_port, "leonardo", chunks)
    assert run() == RESULT
    assert flash[:1500] == chunks[0][1] and sketch.touches == 3
    touch = "Start the bootloader"
    assert events.phases == ["Tool version", touch, "Identify the board", touch, "Program",
                             touch, "Read back"]
    assert f"Bootloader port: {started[-1].path}" in events.log


def test_no_bootloader_port_after_the_touch(tmp_path, listed, boards, monkeypatch):
    monkeypatch.setattr(touch, "WAIT", 1.0)
    sketch = Sketch(lambda: None)
    boards.append(sketch)
    listed.present.append(Device(sketch.path, "Arduino Leonardo", 0x2341, 0x8036, "", "1-3"))
    _, events, run = job(tmp_path, listed.present[0], "leonardo", [(0, code(100))])
    with pytest.raises(DeviceChanged, match="^The bootloader's port did not appear"):
        run()
    assert sketch.touched.is_set()
    assert events.phases[-1] == "Start the bootloader"


def test_a_cancel_ends_the_wait_for_the_bootloader(tmp_path, listed, boards):
    sketch = Sketch(lambda: None)  # touched, but no bootloader comes up
    boards.append(sketch)
    listed.present.append(Device(sketch.path, "Arduino Leonardo", 0x2341, 0x8036, "", "1-3"))
    plan, events, _ = job(tmp_path, listed.present[0], "leonardo", [(0, code(100))])
    runner = engine.Runner(events)
    events.hooks["Start the bootloader"] = runner.cancel.set
    started = time.monotonic()
    with pytest.raises(Cancelled):
        engine.execute(plan, runner)
    assert time.monotonic() - started < touch.WAIT


@pytest.mark.parametrize("usb, message", [
    (UNO, "looks like an Arduino Uno / Nano"),
    ((0x2341, 0x8036), "looks like an Arduino Leonardo / Micro"),
    ((0x1A86, 0x7523), "Choose a board preset or an AVR part"),
])
def test_a_board_is_only_proposed_never_chosen(tmp_path, listed, boards, usb, message):
    plug(boards, listed, "uno", "atmega328p", usb)
    with pytest.raises(PlanError, match=message):
        job(tmp_path, listed.present[0], "", [(0, code(100))])
