"""The simulated probe, chip and flash that the fake openocd, pyocd and STM32_Programmer_CLI
share; each fake only translates its own command line and wording.

Environment variables:
    FAKE_PROBE_FLASH     file holding the chip's flash from its base; unwritten bytes read 0xFF.
                         Without it no probe is connected.
    FAKE_PROBE_CHIP      the chip on the probe (default stm32f411ce; see CHIPS)
    FAKE_PROBE_SERIAL    the probe's serial number (default 066DFF485550755187121723)
    FAKE_PROBE_KIND      "stlink" (default) or "cmsis-dap": what the probe is
    FAKE_PROBE_ERROR     "no-probe" or "busy" (the probe cannot be opened), "no-target" (the
                         probe answers, the chip does not), "protected" (read-out protection
                         set: flash cannot be read, the option register says so)
    FAKE_PROBE_GONE      a file: while it exists the probe is unplugged
    FAKE_PROBE_UNPLUG    when set, the probe is unplugged (FAKE_PROBE_GONE made) right after a
                         run that read the chip's identification
    FAKE_PROBE_CORRUPT   when set, every flash read returns its first byte inverted
    FAKE_PROBE_CALLS     file to which every run appends [tool, *arguments] as a JSON line
"""
import binascii
import json
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

SERIAL = "066DFF485550755187121723"


def _words(pairs):
    """Register contents as a byte map: {address: value} little-endian words."""
    found = {}
    for address, (value, size) in pairs.items():
        for index, byte in enumerate(value.to_bytes(size, "little")):
            found[address + index] = byte
    return found


# name: (flash base, flash bytes, id register address, registers, registers when protected,
#        the name pyOCD's connect line gives)
CHIPS = {
    "stm32f411ce": (0x08000000, 512 * 1024, 0xE0042000,
                    {0xE0042000: (0x10006431, 4), 0x1FFF7A22: (512, 2),
                     0x40023C14: (0x0FFFAAED, 4)},
                    {0x40023C14: (0x0FFF55ED, 4)}, "STM32F411CEUx"),
    "stm32f407vg": (0x08000000, 1024 * 1024, 0xE0042000,
                    {0xE0042000: (0x10076413, 4), 0x1FFF7A22: (1024, 2),
                     0x40023C14: (0x0FFFAAED, 4)},
                    {0x40023C14: (0x0FFF55ED, 4)}, "STM32F407VGTx"),
    "stm32g071rb": (0x08000000, 128 * 1024, 0x40015800,
                    {0x40015800: (0x10006460, 4), 0x1FFF75E0: (128, 2),
                     0x40022020: (0xFFFFFEAA, 4)},
                    {0x40022020: (0xFFFFFEBB, 4)}, "STM32G071RBTx"),
    "nrf52840": (0x00000000, 1024 * 1024, 0x10000100,
                 {0x10000100: (0x52840, 4), 0x10000010: (4096, 4), 0x10000014: (256, 4),
                  0x10001208: (0xFFFFFFFF, 4)},
                 {0x10001208: (0xFFFFFF00, 4)}, "nRF52840_xxAA"),
}


class Unavailable(Exception):
    """The probe cannot be used: reason is "no-probe", "no-target" or "memory"."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def record(tool, argv):
    calls = os.environ.get("FAKE_PROBE_CALLS")
    if calls:
        with open(calls, "a", encoding="utf-8") as handle:
            handle.write(json.dumps([tool, *argv]) + "\n")


class Bench:
    def __init__(self):
        self.name = os.environ.get("FAKE_PROBE_CHIP", "stm32f411ce")
        self.base, self.size, self.id_at, registers, locked, self.title = CHIPS[self.name]
        self.error = os.environ.get("FAKE_PROBE_ERROR", "")
        self.registers = _words({**registers, **(locked if self.error == "protected" else {})})
        self.serial = os.environ.get("FAKE_PROBE_SERIAL", SERIAL)
        self.kind = os.environ.get("FAKE_PROBE_KIND", "stlink")
        self.flash_file = Path(os.environ.get("FAKE_PROBE_FLASH", os.devnull))
        self.read_id = False

    @property
    def plugged(self):
        gone = os.environ.get("FAKE_PROBE_GONE")
        return "FAKE_PROBE_FLASH" in os.environ and not (gone and os.path.exists(gone))

    def listed(self):
        """The probe as a tool's listing shows it, or nothing while it is unplugged."""
        return [] if not self.plugged or self.error == "no-probe" else [self.serial]

    def open(self, serial):
        """Open the probe with this serial number ("" takes any) and reach the chip."""
        if not self.plugged or self.error in ("no-probe", "busy"):
            raise Unavailable("no-probe")
        if serial and serial != self.serial:
            raise Unavailable("no-probe")
        if self.error == "no-target":
            raise Unavailable("no-target")

    def flash(self):
        data = self.flash_file.read_bytes() if self.flash_file.exists() else b""
        return bytearray(data.ljust(self.size, b"\xff")[:self.size])

    def read(self, address, length):
        if self.base <= address and address + length <= self.base + self.size:
            if self.error == "protected":
                raise Unavailable("memory")
            data = bytearray(self.flash()[address - self.base:address - self.base + length])
            if os.environ.get("FAKE_PROBE_CORRUPT") and data:
                data[0] ^= 0xFF
            return bytes(data)
        wanted = range(address, address + length)
        if not all(at in self.registers for at in wanted):
            raise Unavailable("memory")
        self.read_id = self.read_id or address == self.id_at
        return bytes(self.registers[at] for at in wanted)

    def write(self, pieces):
        """Write (address, bytes) pieces; any byte outside the flash fails the whole write."""
        if any(start < self.base or start + len(data) > self.base + self.size
               for start, data in pieces):
            raise Unavailable("memory")
        flash = self.flash()
        for start, data in pieces:
            flash[start - self.base:start - self.base + len(data)] = data
        self.flash_file.write_bytes(bytes(flash))
        return sum(len(data) for _, data in pieces)

    def finish(self):
        """After a run: the probe is pulled out once the chip has been identified."""
        gone = os.environ.get("FAKE_PROBE_GONE")
        if self.read_id and os.environ.get("FAKE_PROBE_UNPLUG") and gone:
            Path(gone).touch()


def pieces(path, address=None):
    """The data of a firmware file as (address, bytes): a BIN at `address`, an ELF by way
    of objcopy's Intel HEX, a HEX as its records say."""
    path = Path(path)
    data = path.read_bytes()
    if address is not None:
        return [(address, data)]
    if data.startswith(b"\x7fELF"):
        with tempfile.TemporaryDirectory() as folder:
            converted = Path(folder) / "image.hex"
            subprocess.run(["arm-none-eabi-objcopy", "-O", "ihex", str(path), str(converted)],
                           check=True)
            return pieces(converted)
    found, upper = [], 0
    for line in data.decode("ascii").split():
        raw = binascii.unhexlify(line.lstrip(":"))
        count, offset, kind = raw[0], struct.unpack(">H", raw[1:3])[0], raw[3]
        body = raw[4:4 + count]
        if kind == 0:
            found.append((upper + offset, body))
        elif kind == 4:
            upper = struct.unpack(">H", body)[0] << 16
        elif kind == 2:
            upper = struct.unpack(">H", body)[0] << 4
    return found


def say(*lines, stream=sys.stderr):
    for line in lines:
        print(line, file=stream, flush=True)
