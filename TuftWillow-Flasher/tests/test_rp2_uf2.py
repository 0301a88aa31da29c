"""RP2040 and RP2350 boards: picotool (a stand-in that keeps a flash image) and the BOOTSEL
drive (a folder with INFO_UF2.TXT)."""
from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

from avr_board import Sketch
from engine_support import FAKES, Events, ports  # noqa: F401 - a fixture
from formats_support import UF2_FAMILY, uf2_block, uf2_data
from tuftwillow import engine, methods, rp2, touch
from tuftwillow.devices import Device
from tuftwillow.errors import DeviceChanged, NotVerified

METHOD = "rp2"
RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"
RP2040, RP2350_ARM = 0xE48BFF56, 0xE48BFF59
PICO = Device("/dev/ttyACM0", "Board CDC", 0x2E8A, 0x000A, "E66118604B1F", "1-5")
CODE = bytes(range(256)) * 40
INFO = {"RP2040": "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n",
        "RP2350": "UF2 Bootloader v1.0\nModel: Raspberry Pi RP2350\nBoard-ID: RP2350\n"}


class Pico:
    """The fake picotool on PATH and the board it plays."""

    def __init__(self, root: Path, env: pytest.MonkeyPatch) -> None:
        self.root = root
        self.env = env
        env.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
        for name in list(os.environ):
            if name.startswith("FAKE_PICOTOOL_"):
                env.delenv(name)
        env.setenv("FAKE_PICOTOOL_FLASH", str(root / "flash.img"))
        env.setenv("FAKE_PICOTOOL_CALLS", str(root / "picotool.calls"))

    def set(self, name: str, value: str) -> None:
        self.env.setenv(f"FAKE_PICOTOOL_{name}", value)

    def flash(self, address: int, length: int) -> bytes:
        data = (self.root / "flash.img").read_bytes()
        return data[address - rp2.XIP_BASE:address - rp2.XIP_BASE + length]

    @property
    def commands(self) -> list[str]:
        path = self.root / "picotool.calls"
        lines = path.read_text().splitlines() if path.exists() else []
        return [json.loads(line)[0] for line in lines]


@pytest.fixture
def pico(tmp_path, monkeypatch) -> Pico:
    root = tmp_path / "pico"
    root.mkdir()
    return Pico(root, monkeypatch)


def drive(tmp_path: Path, chip: str) -> Path:
    folder = tmp_path / "RPI-RP2"
    folder.mkdir()
    (folder / "INFO_UF2.TXT").write_text(INFO[chip])
    (folder / "INDEX.HTM").write_text("<html></html>")
    return folder


def job(tmp_path, target: str, family: int = RP2040, data: bytes = CODE[:3000],
        address: int = rp2.XIP_BASE, device: Device | None = None, hooks=None):
    image = tmp_path / "blink.uf2"
    image.write_bytes(uf2_data(address, data, family=family))
    plan = methods.make_plan(METHOD, image, device, target)
    events = Events()
    events.hooks.update(hooks or {})
    return plan, events, lambda: engine.execute(plan, engine.Runner(events))


def test_picotool_writes_reads_back_each_range_and_starts_the_program(tmp_path, pico):
    _, events, run = job(tmp_path, "picotool")
    assert run() == RESULT
    assert pico.flash(rp2.XIP_BASE, 3000) == CODE[:3000]
    assert pico.commands == ["version", "info", "load", "save", "reboot"]
    assert "Confirmed MCU: RP2040 (2048 KiB flash)" in events.log


def test_an_image_with_a_gap_is_read_back_range_by_range(tmp_path, pico):
    far = rp2.XIP_BASE + 0x100000
    blocks = [(rp2.XIP_BASE, 0), (rp2.XIP_BASE + 256, 1), (far, 2)]
    image = tmp_path / "gaps.uf2"
    image.write_bytes(b"".join(uf2_block(target, 256, number, 3, flags=UF2_FAMILY, family=RP2040)
                               for target, number in blocks))
    plan = methods.make_plan(METHOD, image, None, "picotool")
    assert [c.phase for c in plan.commands if c.phase.startswith("Read back")] == [
        "Read back 0x10000000", "Read back 0x10100000"]
    assert engine.execute(plan, engine.Runner(Events())) == RESULT
    assert pico.flash(far, 256) == b"\xa5" * 256 and pico.commands.count("save") == 2


@pytest.mark.parametrize("settings, family, address, length, message", [
    ({"CHIP": "RP2040"}, RP2350_ARM, rp2.XIP_BASE, 3000,
     "^This image is for RP2350; the board is RP2040$"),
    ({"CHIP": "RP2350"}, RP2040, rp2.XIP_BASE, 3000,
     "^This image is for RP2040; the board is RP2350$"),
    ({"SIZE": "64K"}, RP2040, rp2.XIP_BASE + 0xF000, 8192,
     "^The image reaches 0x10011000, beyond the board's 64 KiB of flash"),
])
def test_a_board_that_does_not_suit_the_image_is_not_written(tmp_path, pico, settings,
                                                             family, address, length, message):
    for name, value in settings.items():
        pico.set(name, value)
    _, events, run = job(tmp_path, "picotool", family, bytes(length), address)
    with pytest.raises(NotVerified, match=message):
        run()
    assert "load" not in pico.commands
    assert events.phases[-1] == "Identify the board"


def test_a_corrupt_read_back_is_caught(tmp_path, pico):
    pico.set("CORRUPT", "1")
    _, events, run = job(tmp_path, "picotool")
    with pytest.raises(NotVerified, match="^Read-back differs from original firmware at "
                                          "0x10000000$"):
        run()
    assert "reboot" not in pico.commands


def test_without_picotool_the_drive_gets_the_image_unconfirmed(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    folder = drive(tmp_path, "RP2040")
    monkeypatch.setattr(rp2, "drive_places", lambda: [folder, tmp_path])
    plan, events, run = job(tmp_path, "")
    assert plan.target == "BOOTSEL drive" and not plan.verified
    assert run() == "Uploaded; verification not confirmed by this product"
    assert (folder / "firmware.uf2").read_bytes() == plan.source.read_bytes()
    assert events.phases == ["Copy onto the BOOTSEL drive"]


def test_a_drive_of_the_other_chip_gets_nothing(tmp_path, pico):
    folder = drive(tmp_path, "RP2350")
    _, _, run = job(tmp_path, str(folder))
    with pytest.raises(NotVerified, match="^This image is for RP2040; the board is RP2350$"):
        run()
    assert not (folder / "firmware.uf2").exists()


def test_a_running_board_is_touched_into_bootsel_mode(tmp_path, pico, ports):
    gate = tmp_path / "bootsel"
    pico.set("BOOTSEL", str(gate))
    sketch = Sketch(gate.touch)
    try:
        board = Device(sketch.path, "Board CDC", 0x2E8A, 0x000A, "E661", "1-5")
        ports.present = [board]
        _, events, run = job(tmp_path, "picotool", device=board)
        assert run() == RESULT
    finally:
        sketch.close()
    assert events.phases[:3] == ["Tool version", "Start BOOTSEL mode", "Identify the board"]


def test_a_board_that_never_shows_its_drive(tmp_path, ports, monkeypatch):
    monkeypatch.setattr(touch, "WAIT", 1.0)
    monkeypatch.setattr(rp2, "drive_places", lambda: [])
    sketch = Sketch(lambda: None)
    try:
        board = Device(sketch.path, "Board CDC", 0x2E8A, 0x000A, "E661", "1-5")
        ports.present = [board]
        _, _, run = job(tmp_path, "drive", device=board)
        with pytest.raises(DeviceChanged, match="^The BOOTSEL drive did not appear within"):
            run()
    finally:
        sketch.close()
