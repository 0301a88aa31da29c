"""Real toolchain output: an Arm firmware built here, as ELF, Intel HEX and raw binary."""
from __future__ import annotations

import shutil

import pytest

from tuftwillow import formats

from builds_support import arm_elf, run

TOOLS = ("arm-none-eabi-gcc", "arm-none-eabi-objcopy")
pytestmark = pytest.mark.skipif(not all(map(shutil.which, TOOLS)),
                                reason="gcc-arm-none-eabi is not installed")


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arm")
    elf = arm_elf(folder)
    run("arm-none-eabi-objcopy", "-O", "ihex", str(elf), str(folder / "fw.hex"))
    run("arm-none-eabi-objcopy", "-O", "binary", "--gap-fill", "0xff", "-R", ".far", str(elf),
        str(folder / "fw.bin"))
    return folder


def test_elf_and_hex_agree(firmware):
    elf = formats.inspect_file(firmware / "fw.elf")
    hexed = formats.inspect_file(firmware / "fw.hex")
    assert (elf.kind, hexed.kind) == ("ELF", "HEX")
    assert elf.detail == "ELF machine 40"
    assert hexed.ranges == elf.ranges and hexed.size == elf.size
    assert len(elf.ranges) == 2
    assert elf.ranges[0][0] == 0x08000000 and elf.ranges[1][0] == 0x08020000


def test_binary_is_raw(firmware):
    raw = formats.inspect_file(firmware / "fw.bin")
    assert (raw.kind, raw.ranges) == ("BIN", ())
    assert raw.size == (firmware / "fw.bin").stat().st_size
