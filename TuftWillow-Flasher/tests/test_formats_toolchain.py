"""Real toolchain output: an Arm firmware built here, as ELF, Intel HEX and raw binary."""
from __future__ import annotations

import shutil
import subprocess

import pytest

from tuftwillow import formats

TOOLS = ("arm-none-eabi-gcc", "arm-none-eabi-objcopy")
pytestmark = pytest.mark.skipif(not all(map(shutil.which, TOOLS)),
                                reason="gcc-arm-none-eabi is not installed")

# Initialised data is linked to RAM but loaded from flash, so the ELF's
# physical addresses differ from its virtual ones; the table far up in flash
# makes a second range.
SOURCE = """
extern unsigned long _stack;
int counter = 42;
const char banner[] __attribute__((section(".far"))) = "tuftwillow";
void reset(void) { for (;;) counter += banner[counter & 7]; }
__attribute__((section(".vectors"))) void *const vectors[2] = {&_stack, reset};
"""
LINKER = """
MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 256K
         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 20K }
_stack = ORIGIN(RAM) + LENGTH(RAM);
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .far 0x08020000 : { KEEP(*(.far)) } > FLASH
  /DISCARD/ : { *(.comment) *(.ARM.attributes) }
}
"""


def run(*args: str) -> None:
    subprocess.run(args, check=True, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arm")
    (folder / "fw.c").write_text(SOURCE)
    (folder / "fw.ld").write_text(LINKER)
    elf = folder / "fw.elf"
    run("arm-none-eabi-gcc", "-mcpu=cortex-m0", "-mthumb", "-Os", "-nostdlib",
        "-T", str(folder / "fw.ld"), "-o", str(elf), str(folder / "fw.c"))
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
