"""Arm chips through a debug probe, end to end against the fake STM32CubeProgrammer, pyOCD and
OpenOCD, which keep a flash image and report a chip, so read-back is real."""
from __future__ import annotations

import os
import shutil
import threading
from pathlib import Path

import pytest

from builds_support import arm_elf, run
from engine_support import FAKES, Events
from tuftwillow import devices
from tuftwillow.methods import make_plan
from tuftwillow.armprobe import (NO_PROBE, NO_TARGET, OUTSIDE, PROBE_BUSY, PROTECTED, RESULT,
                                 WRONG_CHIP)
from tuftwillow.contents import READ_BACK_DIFFERS
from tuftwillow.devices import ST_LINK, Device
from tuftwillow.engine import Runner, execute
from tuftwillow.errors import NotVerified

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-objcopy"),
                                reason="gcc-arm-none-eabi is not installed")

SERIAL = "066DFF485550755187121723"
PROBE = Device("/dev/ttyACM0", "STM32 STLink", 0x0483, 0x374B, SERIAL, "1-2", probe=ST_LINK)
TOOLS = ("STM32", "pyOCD", "OpenOCD")
CALLED = {"STM32": "STM32_Programmer_CLI", "pyOCD": "pyocd", "OpenOCD": "openocd"}
CHANGED = "Selected device disconnected or changed; reselect it."
G071_FLASH = OUTSIDE.format(start="0x08000000", end="0x08020000")


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    """The same firmware as ELF (two flash ranges), Intel HEX and raw BIN (the first range)."""
    folder = tmp_path_factory.mktemp("arm")
    elf = arm_elf(folder)
    run("arm-none-eabi-objcopy", "-O", "ihex", elf, folder / "fw.hex")
    run("arm-none-eabi-objcopy", "-O", "binary", "-R", ".far", elf, folder / "fw.bin")
    return folder


@pytest.fixture
def bench(tmp_path, monkeypatch):
    """The fakes first on PATH, one probe on its serial port until it is pulled out."""
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    for name in list(os.environ):
        if name.startswith("FAKE_PROBE_"):
            monkeypatch.delenv(name)
    gone = tmp_path / "unplugged"
    for name, value in (("FLASH", tmp_path / "flash.img"), ("GONE", gone),
                        ("CALLS", tmp_path / "calls")):
        monkeypatch.setenv(f"FAKE_PROBE_{name}", str(value))
    monkeypatch.setattr(devices, "discover", lambda: [] if gone.exists() else [PROBE])
    return tmp_path


def calls(bench: Path) -> list[list[str]]:
    import json
    path = bench / "calls"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def flash(bench: Path) -> bytes:
    path = bench / "flash.img"
    return path.read_bytes() if path.exists() else b""


# One row per case: (name, fake settings, source, target, result for each tool or for all).
# STM32CubeProgrammer's wording is not known here, so its fake words nothing the product
# could recognise: it stops with the tool's status and keeps its line in the log.
CASES = [
    ("elf", {}, "fw.elf", "stm32f411ce", RESULT),
    ("hex", {}, "fw.hex", "stm32f411ce", RESULT),
    ("bin", {}, "fw.bin", "stm32f411ce", RESULT),
    ("wrong chip", {"CHIP": "stm32f407vg"}, "fw.elf", "stm32f411ce",
     WRONG_CHIP.format(found="STM32F405/407/415/417", expected="stm32f411ce")),
    ("beyond flash", {"CHIP": "stm32g071rb"}, "fw.elf", "stm32g071rb", G071_FLASH),
    ("corrupt read-back", {"CORRUPT": "1"}, "fw.hex", "stm32f411ce",
     READ_BACK_DIFFERS.format(address=0x08000000)),
    ("no probe", {"PULL": "1"}, "fw.elf", "stm32f411ce",
     {"STM32": "Identify the chip: tool exit code 1", "pyOCD": NO_PROBE, "OpenOCD": NO_PROBE}),
    ("probe held", {"ERROR": "busy"}, "fw.elf", "stm32f411ce",
     {"STM32": "Identify the chip: tool exit code 1", "pyOCD": PROBE_BUSY,
      "OpenOCD": PROBE_BUSY}),
    ("no target", {"ERROR": "no-target"}, "fw.elf", "stm32f411ce",
     {"STM32": "Identify the chip: tool exit code 1", "pyOCD": NO_TARGET,
      "OpenOCD": NO_TARGET}),
    ("protected", {"ERROR": "protected"}, "fw.bin", "stm32f411ce", PROTECTED),
    ("unplugged before write", {"UNPLUG": "1"}, "fw.bin", "stm32f411ce", CHANGED),
]
# The tool's own line that stays in the job log when a case fails in its words.
TOOL_LINES = {
    ("no probe", "pyOCD"): "No connected debug probes", ("no probe", "OpenOCD"): "open failed",
    ("probe held", "pyOCD"): "No connected debug probes",
    ("probe held", "OpenOCD"): "Error: open failed",
    ("no target", "pyOCD"): "SWD/JTAG communication failure (No ACK)",
    ("no target", "OpenOCD"): "init mode failed (unable to connect to the target)",
}


@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("name, settings, source, target, expected", CASES,
                         ids=[case[0] for case in CASES])
def test_one_plan_shape_for_every_tool(bench, firmware, monkeypatch, tool, name, settings,
                                       source, target, expected):
    pull = settings.get("PULL")
    for key, value in settings.items():
        monkeypatch.setenv(f"FAKE_PROBE_{key}", value)
    address = "0x08000000" if source.endswith(".bin") else ""
    plan = make_plan("arm-probe", firmware / source, PROBE, target, address,
                     values={"tool": tool})
    events = Events()
    if pull:  # pulled out once the tool's version has been read
        events.hooks["Identify the chip"] = lambda: (bench / "unplugged").touch()
    try:
        result = execute(plan, Runner(events))
    except Exception as exc:  # noqa: BLE001 - the message is what the user sees
        result = str(exc)

    assert result == (expected[tool] if isinstance(expected, dict) else expected)
    ran = [call[1:] for call in calls(bench)]
    assert {call[0] for call in calls(bench)} == {CALLED[tool]}
    if result == RESULT:
        assert events.phases == ["Tool version", "Identify the chip", "Program", "Read back",
                                 "Reset and run"]
        image = (firmware / "fw.bin").read_bytes()
        assert flash(bench)[:len(image)] == image
        if source != "fw.bin":  # the table far up in flash is written and read back too
            assert flash(bench)[0x20000:0x2000A] == b"tuftwillow"
        assert "Confirmed MCU: STM32F411xC/E, 512 KiB flash at 0x08000000" in events.log
        assert not any(str(firmware) in arg for call in ran for arg in call)
    elif name != "corrupt read-back":
        assert "Program" not in events.phases and flash(bench) == b""
    if (name, tool) in TOOL_LINES:
        assert TOOL_LINES[name, tool] in events.log
    elif result.endswith("tool exit code 1"):
        assert "fake STM32_Programmer_CLI: no-" in events.log


def test_every_range_is_read_back_on_its_own(bench, firmware):
    plan = make_plan("arm-probe", firmware / "fw.elf", PROBE, "stm32f411ce",
                     values={"tool": "OpenOCD"})
    assert execute(plan, Runner(Events())) == RESULT
    read_back = [call for call in calls(bench) if any("readback-" in arg for arg in call)]
    dumps = [arg for arg in read_back[0] if arg.startswith("dump_image readback-")]
    assert dumps[0].startswith("dump_image readback-0.bin 0x08000000 ")
    assert dumps[1] == "dump_image readback-1.bin 0x08020000 11"


def test_a_fifo_in_the_images_place_stops_the_job_at_once(bench, firmware, tmp_path):
    source = tmp_path / "fw.elf"
    shutil.copy(firmware / "fw.elf", source)
    plan = make_plan("arm-probe", source, PROBE, "stm32f411ce", values={"tool": "OpenOCD"})
    source.unlink()
    os.mkfifo(source)  # reading it would wait for a writer for ever
    outcome = []

    def attempt() -> None:
        try:
            execute(plan, Runner(Events()))
        except NotVerified as exc:
            outcome.append(str(exc))

    worker = threading.Thread(target=attempt, daemon=True)
    worker.start()
    worker.join(30)
    assert outcome == ["Image changed after preflight"] and calls(bench) == []
