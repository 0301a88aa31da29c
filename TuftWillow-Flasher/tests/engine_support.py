"""Helpers for the engine tests: event recording, process checks, fake tools and ports."""
from __future__ import annotations

import json
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from tuftwillow import devices
from tuftwillow.devices import Device

FAKES = Path(__file__).resolve().parent / "fakes"
PY = sys.executable

BOARD = Device("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1001, "D0:CF:13:E0:12:34", "1-4")


class Events:
    """An emit callback that keeps every event with the moment it came."""

    def __init__(self) -> None:
        self.items: list[tuple[str, str, float]] = []
        self.hooks: dict[str, object] = {}

    def __call__(self, kind: str, value) -> None:
        if kind == "phase":  # kept by its text: the tests follow the phases by name
            value = value.phase
        self.items.append((kind, value, time.monotonic()))
        hook = self.hooks.get(value) if kind == "phase" else None
        if hook is not None:
            hook()

    @property
    def pairs(self) -> list[tuple[str, str]]:
        return [(kind, value) for kind, value, _ in self.items]

    @property
    def phases(self) -> list[str]:
        return [value for kind, value, _ in self.items if kind == "phase"]

    @property
    def log(self) -> str:
        return "".join(value for kind, value, _ in self.items if kind == "log")


def alive(pid: int) -> bool:
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
            state = handle.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def wait_dead(pids: list[int], seconds: float = 5.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(alive(pid) for pid in pids):
            return True
        time.sleep(0.02)
    return False


@dataclass
class Ports:
    """Stands in for the serial enumeration: the test sets what is plugged in."""
    present: list[Device] = field(default_factory=lambda: [BOARD])
    calls: int = 0

    def discover(self) -> list[Device]:
        self.calls += 1
        return list(self.present)


@dataclass
class Bench:
    """The fake tools on PATH and the files through which they report."""
    root: Path
    env: pytest.MonkeyPatch

    @property
    def flash(self) -> Path:
        return self.root / "flash.img"

    def calls(self, tool: str) -> list[list[str]]:
        path = self.root / f"{tool}.calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]

    def set(self, name: str, value: str) -> None:
        self.env.setenv(name, value)


@pytest.fixture
def ports(monkeypatch) -> Ports:
    fake = Ports()
    monkeypatch.setattr(devices, "discover", fake.discover)
    return fake


@pytest.fixture
def bench(tmp_path, monkeypatch) -> Bench:
    """Fake esptool, arduino-cli and pio first on PATH, each logging its calls."""
    root = tmp_path / "bench"
    root.mkdir()
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    for name in list(os.environ):
        if name.startswith(("FAKE_ESPTOOL_", "FAKE_ARDUINO_", "FAKE_PIO_")):
            monkeypatch.delenv(name)
    monkeypatch.setenv("FAKE_ESPTOOL_FLASH", str(root / "flash.img"))
    monkeypatch.setenv("FAKE_ESPTOOL_CALLS", str(root / "esptool.calls"))
    monkeypatch.setenv("FAKE_ARDUINO_CALLS", str(root / "arduino-cli.calls"))
    monkeypatch.setenv("FAKE_PIO_CALLS", str(root / "pio.calls"))
    return Bench(root, monkeypatch)


# An ESP-IDF build as idf.py leaves it: images in subfolders, placed by flasher_args.json.
IDF_IMAGES = {  # address: (file relative to the build folder, size)
    0x0: ("bootloader/bootloader.bin", 0x5200),
    0x8000: ("partition_table/partition-table.bin", 0xC00),
    0x10000: ("hello.bin", 0x2A010),
    0x110000: ("storage.bin", 0x3000),
}


def idf_build(root: Path, images: dict | None = None, chip: str = "esp32c5",
              settings: dict | None = None, encrypted: str = "false") -> Path:
    """A build folder with its images (distinct bytes each) and flasher_args.json."""
    images = IDF_IMAGES if images is None else images
    root.mkdir(parents=True, exist_ok=True)
    for number, (address, (name, size)) in enumerate(images.items()):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        # 0xE9 opens an Espressif image; the rest differs between images and offsets
        path.write_bytes(bytes([0xE9]) + bytes((i * 7 + number * 31) & 0xFF for i in range(size - 1)))
    manifest = {
        "write_flash_args": ["--flash-mode", "dio", "--flash-size", "4MB", "--flash-freq", "80m"],
        "flash_settings": settings if settings is not None else {
            "flash_mode": "dio", "flash_size": "4MB", "flash_freq": "80m"},
        "flash_files": {hex(address): name for address, (name, _size) in images.items()},
        "extra_esptool_args": {"after": "hard-reset", "before": "default-reset", "stub": True,
                               "chip": chip},
        # the app's own object, as the manifest has one per image
        "app": {"offset": "0x10000", "file": "hello.bin", "encrypted": encrypted},
    }
    (root / "flasher_args.json").write_text(json.dumps(manifest), encoding="utf-8")
    return root
