"""Planning an Arm write through a debug probe: what is refused before anything runs, which
tool is chosen, and how a chip names itself from its registers."""
from __future__ import annotations

import re
import shutil
import struct

import pytest

from builds_support import arm_elf, run
from formats_support import hex_image
from tuftwillow import armprobe, formats, tools
from tuftwillow.armprobe import (BIN_ADDRESS, CUBE_STM32_ONLY, ENTER_PART, NO_TOOL,
                                 NOT_IDENTIFIED, PROTECTED, SELECT_PROBE, WRONG_CHIP, Chip,
                                 identified, part)
from tuftwillow.devices import CMSIS_DAP, J_LINK, ST_LINK, Device
from tuftwillow.errors import NotVerified, PlanError
from tuftwillow.methods import arm, make_plan, method_for_image, preflight

STLINK = Device("/dev/ttyACM0", "STM32 STLink", 0x0483, 0x374B, "066D", probe=ST_LINK)
DAPLINK = Device("", "Arm DAPLink CMSIS-DAP", serial="0240", probe=CMSIS_DAP)
JLINK = Device("", "SEGGER J-Link", serial="000260", probe=J_LINK)
PORT = Device("/dev/ttyUSB0", "CP2102", 0x10C4, 0xEA60, "0001")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    (folder / "fw.bin").write_bytes(bytes(range(64)))
    shutil.copy("/bin/true", folder / "host.elf")  # an ELF for this machine, not for Arm
    if shutil.which("arm-none-eabi-gcc"):
        arm_elf(folder)
    return folder


@pytest.fixture
def installed(monkeypatch):
    """Which probe tools `tools.resolve` finds; the test fills the set."""
    found: set[str] = set()
    monkeypatch.setattr(tools, "resolve", lambda name, overrides=None:
                        f"/opt/{name}" if name in found else None)
    return found


@pytest.mark.parametrize("source, device, target, address, tool, message", [
    ("fw.bin", None, "stm32f411ce", "0x08000000", "", SELECT_PROBE),
    ("fw.bin", PORT, "stm32f411ce", "0x08000000", "", SELECT_PROBE),
    ("host.elf", STLINK, "stm32f411ce", "", "", "This ELF image is not for Arm (ELF machine "),
    ("fw.bin", STLINK, "stm32f411ce", "", "", BIN_ADDRESS),
    ("fw.bin", STLINK, "stm32f411ce", "0x0800_0000", "",
     "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("fw.bin", STLINK, "", "0x08000000", "", ENTER_PART),
    ("fw.bin", STLINK, "stm32h743zi", "0x08000000", "",
     "stm32h743zi cannot be identified through a probe here; known are stm32f401, "),
    ("fw.bin", DAPLINK, "stm32f411ce", "0x08000000", "STM32", CUBE_STM32_ONLY),
    ("fw.bin", STLINK, "nrf52840", "0", "STM32", CUBE_STM32_ONLY),
    ("fw.bin", STLINK, "stm32f411ce", "0x08000000", "J-Flash",
     "Choose STM32, pyOCD, OpenOCD as the probe tool, or auto"),
])
def test_refused_before_anything_runs(files, installed, source, device, target, address, tool,
                                      message):
    installed.update(("STM32", "pyOCD", "OpenOCD"))
    with pytest.raises(PlanError) as caught:
        make_plan("arm-probe", files / source, device, target, address, values={"tool": tool})
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("found, device, target, chosen", [
    ({"STM32", "pyOCD", "OpenOCD"}, STLINK, "stm32f411ce", "STM32"),
    ({"STM32", "pyOCD", "OpenOCD"}, STLINK, "nrf52840", "pyOCD"),  # not an STM32 part
    ({"STM32", "pyOCD", "OpenOCD"}, DAPLINK, "stm32g071rb", "pyOCD"),  # not an ST-LINK
    ({"STM32", "OpenOCD"}, JLINK, "stm32f103c8", "OpenOCD"),
    ({"pyOCD", "OpenOCD"}, STLINK, "stm32f411ce", "pyOCD"),
    ({"OpenOCD"}, STLINK, "stm32f411ce", "OpenOCD"),
])
def test_tool_chosen_by_what_is_installed(installed, found, device, target, chosen):
    installed.update(found)
    for automatic in ("", "auto"):
        assert armprobe.choose_tool(part(target), device, automatic, arm.METHOD.tools) == (
            chosen, f"/opt/{chosen}")


def test_no_probe_tool_installed(installed):
    with pytest.raises(PlanError, match=f"^{re.escape(NO_TOOL)}$"):
        armprobe.choose_tool(part("stm32f411ce"), STLINK, "", arm.METHOD.tools)


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="no Arm toolchain")
def test_plan_reads_back_every_range_of_an_elf(files, installed):
    installed.add("OpenOCD")
    plan = make_plan("Arm debug probe", files / "fw.elf", STLINK, "STM32F411CE")
    assert (plan.target, plan.address) == ("stm32f411ce", None)
    assert [c.phase for c in plan.commands] == ["Tool version", "Identify the chip", "Program",
                                                "Read back", "Reset and run"]
    assert [c.writing for c in plan.commands] == [False, False, True, True, False]
    assert plan.commands[2].args[-1] == "program firmware.elf exit"


def registers(tmp_path, lock, ident, size):
    for name, data in zip(armprobe.IDENTIFY_FILES, (lock, ident, size)):
        if data is not None:
            (tmp_path / name).write_bytes(data)
    return tmp_path


def word(value):
    return struct.pack("<I", value)


@pytest.mark.parametrize("target, lock, ident, size, outcome", [
    ("stm32f411ce", word(0x0FFFAAED), word(0x10006431), struct.pack("<H", 512),
     Chip("STM32F411xC/E", 0x08000000, 512 * 1024)),
    ("stm32f411ce", word(0x0FFF55ED), word(0x10006431), struct.pack("<H", 512), PROTECTED),
    ("stm32f411ce", word(0x0FFFCCED), word(0x10006431), struct.pack("<H", 512), PROTECTED),
    ("stm32f411ce", word(0x0FFFAAED), word(0x10006421), struct.pack("<H", 512),
     WRONG_CHIP.format(found="STM32F446", expected="stm32f411ce")),
    ("stm32f411ce", word(0x0FFFAAED), word(0x10006999), struct.pack("<H", 512),
     WRONG_CHIP.format(found="a chip with id 0x999", expected="stm32f411ce")),
    ("stm32f411ce", word(0x0FFFAAED), word(0x10006431), b"\xff\xff", NOT_IDENTIFIED),
    ("stm32f411ce", word(0x0FFFAAED), None, struct.pack("<H", 512), NOT_IDENTIFIED),
    ("stm32f103c8", word(0x03FFFFFC), word(0x20036410), struct.pack("<H", 64),
     Chip("STM32F10x medium-density", 0x08000000, 64 * 1024)),
    ("stm32f103c8", word(0x03FFFFFE), word(0x20036410), struct.pack("<H", 64), PROTECTED),
    ("stm32g071rb", word(0xFFFFFEAA), word(0x10006460), struct.pack("<H", 128),
     Chip("STM32G07x/08x", 0x08000000, 128 * 1024)),
    ("nrf52840", word(0xFFFFFFFF), word(0x52840), struct.pack("<II", 4096, 256),
     Chip("nRF52840", 0, 1024 * 1024)),
    ("nrf52840", word(0xFFFFFF00), word(0x52840), struct.pack("<II", 4096, 256), PROTECTED),
    ("nrf52840", word(0xFFFFFFFF), word(0x52840), b"\xff" * 8, NOT_IDENTIFIED),
], ids=lambda value: value if isinstance(value, str) and len(value) < 16 else None)
def test_chip_named_by_its_registers(tmp_path, target, lock, ident, size, outcome):
    work = registers(tmp_path, lock, ident, size)
    if isinstance(outcome, Chip):
        assert identified(part(target), work) == outcome
    else:
        with pytest.raises(NotVerified, match=f"^{re.escape(outcome)}$"):
            identified(part(target), work)


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="no Arm toolchain")
@pytest.mark.parametrize("name, chosen", [("fw.elf", "arm-probe"), ("fw.hex", "arm-probe"),
                                          ("host.elf", None), ("avr.hex", "avr")])
def test_an_arm_elf_or_hex_selects_the_method(files, name, chosen):
    if name == "fw.hex":
        run("arm-none-eabi-objcopy", "-O", "ihex", files / "fw.elf", files / name)
    elif name == "avr.hex":  # low in memory, as an AVR's program is
        (files / name).write_text(":0400000001020304F2\n:00000001FF\n")
    found = method_for_image(formats.inspect_file(files / name))
    assert (found.id if found is not None else None) == chosen


# The first words of a program at flash address 0: an Arm part's stack pointer and reset
# handler (an nRF52's), or an AVR's interrupt vectors, each a jmp.
def arm_start(base: int, stack: int = 0x20040000, reset: int = 0xD1) -> bytes:
    return struct.pack("<8I", stack, base + reset, *[base + 0xF9] * 6) + bytes(range(256)) * 2


AVR_START = bytes.fromhex("0c9434000c9446000c9446000c944600") * 4 + bytes(range(100))


@pytest.mark.parametrize("start, data, chosen", [
    (0, arm_start(0), "arm-probe"), (0x1000, arm_start(0x1000), "arm-probe"),
    (0, AVR_START, "avr"), (0, AVR_START[::-1], "avr"),  # nothing in it says Arm: it fits an AVR
    (0, arm_start(0, reset=0xD0), "avr"),  # no Thumb reset handler
    (0, arm_start(0, reset=0x80001), "avr"),  # reset beyond the image
    (0, arm_start(0, stack=0x0C944600), "avr"),  # no stack in RAM
], ids=["nrf52-at-0", "arm-at-0x1000", "avr-gcc", "unknown", "even-reset", "reset-outside",
        "stack-outside-ram"])
def test_a_hex_low_in_memory_selects_the_method_its_first_words_show(tmp_path, start, data,
                                                                      chosen):
    source = tmp_path / "fw.hex"
    source.write_bytes(hex_image([(start, data)]))
    assert method_for_image(formats.inspect_file(source)).id == chosen
    if chosen == "arm-probe":  # and the AVR method, chosen by hand, says which one does
        with pytest.raises(PlanError, match="^AVR .* does not program this image; choose "
                                            "Arm debug probe$"):
            preflight("avr", source, STLINK, {}, False, {})


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="no Arm toolchain")
@pytest.mark.parametrize("name, address", [("fw.elf", ""), ("fw.hex", ""),
                                           ("fw.bin", "0x08000000")])
def test_the_preflight_plans_every_image_the_method_writes(files, installed, name, address):
    # A BIN selects Espressif BIN by itself, but the user may choose the probe for it.
    installed.add("OpenOCD")
    if name == "fw.hex":
        run("arm-none-eabi-objcopy", "-O", "ihex", files / "fw.elf", files / name)
    plan = preflight("arm-probe", files / name, STLINK,
                     {"target": "stm32f411ce", "address": address}, trusted=False)
    assert (plan.method, plan.target) == ("Arm debug probe", "stm32f411ce")
