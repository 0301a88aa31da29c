"""AVR boards programmed through their serial bootloader with AVRDUDE.

A target is a board preset (part, programmer, baud rate, room below the bootloader and
whether a 1200-baud touch starts the bootloader) or an explicit part. AVRDUDE checks the
signature itself only when asked to write, so the identify phase reads it with `-F` and the
check against the part is ours.
"""
from __future__ import annotations

import re
from dataclasses import dataclass

from tuftwillow import contents, formats
from tuftwillow.devices import Device
from tuftwillow.errors import NotVerified, PlanError

AVR_MACHINE = 83  # ELF e_machine of AVR
DATA_SPACE = 0x800000  # avr-gcc's ELF addresses from here on are RAM, EEPROM, fuses


@dataclass(frozen=True)
class Part:
    name: str  # as AVRDUDE's -p takes it
    id: str  # AVRDUDE's short id
    label: str
    signature: bytes
    flash: int


@dataclass(frozen=True)
class Preset:
    key: str
    label: str
    part: Part
    programmer: str
    baud: int
    room: int  # bytes of flash below the bootloader
    touch: bool = False  # the bootloader starts after a 1200-baud touch, on a new port


PARTS = {part.name: part for part in (
    Part("atmega328p", "m328p", "ATmega328P", bytes.fromhex("1e950f"), 32768),
    Part("atmega2560", "m2560", "ATmega2560", bytes.fromhex("1e9801"), 262144),
    Part("atmega32u4", "m32u4", "ATmega32U4", bytes.fromhex("1e9587"), 32768),
    Part("atmega168", "m168", "ATmega168", bytes.fromhex("1e9406"), 16384),
)}
_P = PARTS

PRESETS = (
    Preset("uno", "Arduino Uno / Nano", _P["atmega328p"], "arduino", 115200, 32256),
    Preset("nano-old", "Arduino Nano (old bootloader)", _P["atmega328p"], "arduino", 57600,
           30720),
    Preset("pro-mini-5v", "Arduino Pro Mini 5 V", _P["atmega328p"], "arduino", 57600, 30720),
    Preset("pro-mini-3v3", "Arduino Pro Mini 3.3 V", _P["atmega328p"], "arduino", 57600,
           30720),
    Preset("mega2560", "Arduino Mega 2560", _P["atmega2560"], "wiring", 115200, 253952),
    Preset("leonardo", "Arduino Leonardo / Micro", _P["atmega32u4"], "avr109", 57600, 28672,
           touch=True),
)
_BY_KEY = {preset.key: preset for preset in PRESETS}

# An explicit part is taken as a bootloader board of its kind: the smallest bootloader of
# that kind is kept free.
_PART_BOARDS = {
    "atmega328p": ("arduino", 115200, 32256, False),
    "atmega168": ("arduino", 19200, 14336, False),
    "atmega2560": ("wiring", 115200, 253952, False),
    "atmega32u4": ("avr109", 57600, 28672, True),
}

# USB identities whose board is known; the preset is only ever proposed from them.
PROPOSALS = {
    (0x2341, 0x0043): "uno", (0x2341, 0x0001): "uno", (0x2A03, 0x0043): "uno",
    (0x2341, 0x0010): "mega2560", (0x2341, 0x0042): "mega2560", (0x2A03, 0x0042): "mega2560",
    (0x2341, 0x8036): "leonardo", (0x2341, 0x0036): "leonardo",
    (0x2341, 0x8037): "leonardo", (0x2341, 0x0037): "leonardo",
}

CHOOSE = ("Choose a board preset or an AVR part: "
          + ", ".join(preset.key for preset in PRESETS) + " or " + ", ".join(PARTS))

_SIGNATURE = re.compile(r"device signature = 0x([0-9a-f]{6})", re.IGNORECASE)
_VERSION = re.compile(r"avrdude version (\d+)\.(\d+)", re.IGNORECASE)


def target(text: str) -> Preset:
    """The preset a target text names, by key, label or part name (case ignored)."""
    wanted = text.strip().casefold()
    for preset in PRESETS:
        if wanted in (preset.key, preset.label.casefold()):
            return preset
    part = PARTS.get(wanted)
    if part is None:
        raise PlanError(CHOOSE)
    programmer, baud, room, touch = _PART_BOARDS[part.name]
    return Preset(part.name, part.label, part, programmer, baud, room, touch)


def proposal(device: Device | None) -> Preset | None:
    """The preset that the device's USB identity suggests; shown, never chosen unseen."""
    if device is None:
        return None
    key = PROPOSALS.get((device.vid, device.pid))
    return _BY_KEY[key] if key else None


def serves(image: formats.Image) -> bool:
    """An ELF for AVR, or a HEX that fits the program memory of the largest part (an Arm
    image's HEX lies far above it, or starts with an Arm vector table)."""
    if image.kind == "ELF":
        return image.machine == AVR_MACHINE
    largest = max(part.flash for part in PARTS.values())
    return (image.kind == "HEX" and image.machine is None
            and all(end <= largest for _, end in image.ranges))


def flash_segments(image: formats.Image, data: bytes) -> list[contents.Segment]:
    """What the image puts in program memory; an ELF's RAM and EEPROM parts are not it."""
    return contents.within(contents.segments(image.kind, data), 0, DATA_SPACE)


def check_fit(found: list[contents.Segment], preset: Preset) -> None:
    end = max((start + len(data) for start, data in found), default=0)
    if end > preset.room:
        raise PlanError(f"The image needs {end:,} bytes of flash; the {preset.label} has "
                        f"{preset.room:,} below its bootloader")


def file_format(image: formats.Image) -> str:
    return "e" if image.kind == "ELF" else "i"


def version(output: str) -> tuple[int, int]:
    match = _VERSION.search(output)
    if match is None or int(match.group(1)) < 7:
        raise NotVerified("AVRDUDE 7 or later is needed; its version was not confirmed")
    return int(match.group(1)), int(match.group(2))


def signature(output: str) -> bytes:
    match = _SIGNATURE.search(output)
    if match is None:
        raise NotVerified("The board's signature could not be read; nothing was written")
    return bytes.fromhex(match.group(1))


def check_signature(found: bytes, part: Part) -> None:
    if found != part.signature:
        known = next((p.label for p in PARTS.values() if p.signature == found), None)
        name = known or "signature " + found.hex(" ").upper()
        raise NotVerified(f"This board is {name}, not {part.label}")


def arguments(avrdude: str, preset: Preset, port: str) -> tuple[str, ...]:
    # -D: a bootloader writes page by page and cannot erase the whole chip.
    return (avrdude, "-c", preset.programmer, "-p", preset.part.id, "-P", port,
            "-b", str(preset.baud), "-D")
