"""Firmware built here by real toolchains: an Arm image with a gap, an AVR image and
Intel HEX written by srec_cat."""
from __future__ import annotations

import subprocess
from pathlib import Path

# Initialised data is linked to RAM but loaded from flash, so the ELF's
# physical addresses differ from its virtual ones; the table far up in flash
# makes a second range.
ARM_SOURCE = """
extern unsigned long _stack;
int counter = 42;
const char banner[] __attribute__((section(".far"))) = "tuftwillow";
void reset(void) { for (;;) counter += banner[counter & 7]; }
__attribute__((section(".vectors"))) void *const vectors[2] = {&_stack, reset};
"""
ARM_LINKER = """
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
AVR_SOURCE = "volatile int counter = 3;\nint main(void) { for (;;) counter++; }\n"


def run(*args: str | Path) -> None:
    subprocess.run([str(arg) for arg in args], check=True, capture_output=True, timeout=120)


def arm_elf(folder: Path) -> Path:
    """fw.elf for a Cortex-M0: two flash ranges, at 0x08000000 and 0x08020000."""
    (folder / "fw.c").write_text(ARM_SOURCE)
    (folder / "fw.ld").write_text(ARM_LINKER)
    elf = folder / "fw.elf"
    run("arm-none-eabi-gcc", "-mcpu=cortex-m0", "-mthumb", "-Os", "-nostdlib",
        "-T", folder / "fw.ld", "-o", elf, folder / "fw.c")
    return elf


def avr_elf(folder: Path) -> Path:
    (folder / "avr.c").write_text(AVR_SOURCE)
    elf = folder / "avr.elf"
    run("avr-gcc", "-mmcu=atmega328p", "-Os", "-o", elf, folder / "avr.c")
    return elf


def srec_hex(folder: Path, data: bytes, address: int) -> Path:
    """`data` placed at `address` as Intel HEX by srec_cat."""
    raw = folder / "image.raw"
    raw.write_bytes(data)
    out = folder / "image.hex"
    run("srec_cat", raw, "-binary", "-offset", hex(address), "-o", out, "-intel")
    return out
