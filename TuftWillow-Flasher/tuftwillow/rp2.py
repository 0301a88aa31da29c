"""Raspberry Pi RP2040 and RP2350 boards: UF2 families, picotool's answers, BOOTSEL drives.

A board in BOOTSEL mode is programmed with picotool, which can also read it back, or by
copying the UF2 onto the drive it shows, which cannot be read back.
"""
from __future__ import annotations

import os
import re
import string
from dataclasses import dataclass
from pathlib import Path

from tuftwillow import contents, tools
from tuftwillow.devices import Device
from tuftwillow.errors import NotVerified, PlanError

VID = 0x2E8A
XIP_BASE = 0x10000000
RP2040 = "RP2040"
RP2350 = "RP2350"

ABSOLUTE = 0xE48BFF57
FAMILIES = {
    0xE48BFF56: (RP2040,),
    ABSOLUTE: (RP2040, RP2350),
    0xE48BFF59: (RP2350,),
    0xE48BFF5A: (RP2350,),
    0xE48BFF5B: (RP2350,),
}

# USB product ids: (chip, in BOOTSEL mode)
PRODUCTS = {0x0003: (RP2040, True), 0x000F: (RP2350, True),
            0x000A: (RP2040, False), 0x0009: (RP2350, False)}
DEBUG_PROBE = 0x000C  # a CMSIS-DAP probe, no board of its own

INFO_FILE = "INFO_UF2.TXT"
REMOVABLE = 2  # GetDriveTypeW's DRIVE_REMOVABLE
DRIVE_BOARDS = {"RPI-RP2": RP2040, "RP2350": RP2350}
DRIVE_RESULT = "Uploaded; verification not confirmed by this product"

_TYPE = re.compile(r"^\s*type:\s*(RP2040|RP2350)", re.MULTILINE)
_FLASH = re.compile(r"^\s*flash size:\s*(\d+)\s*([KM])", re.MULTILINE)
_VERSION = re.compile(r"picotool v(\d+)\.(\d+)")
_BOARD_ID = re.compile(r"^Board-ID:\s*(\S+)", re.MULTILINE)


def serves(family: int | None) -> bool:
    return family in FAMILIES


def board_name(device: Device) -> str:
    """"Raspberry Pi RP2040" and the like from the USB identity, "" for other devices; a
    board whose program has a product id of its own (MicroPython's) is still a Raspberry Pi's."""
    if device.vid != VID or device.pid == DEBUG_PROBE:
        return ""
    if device.pid not in PRODUCTS:
        return "Raspberry Pi board (MCU unknown)"
    chip, bootsel = PRODUCTS[device.pid]
    return f"Raspberry Pi {chip}" + (" in BOOTSEL mode" if bootsel else "")


def running(device: Device | None) -> bool:
    """A board running its program with a USB serial port: the touch puts it in BOOTSEL."""
    return device is not None and device.vid == VID and not PRODUCTS.get(device.pid,
                                                                          ("", True))[1]


def version(output: str) -> None:
    match = _VERSION.search(output)
    if match is None or int(match.group(1)) < 2:
        raise NotVerified("picotool 2 or later is needed; its version was not confirmed")


@dataclass(frozen=True)
class Chip:
    name: str
    flash: int  # bytes


def info(output: str) -> Chip:
    """The chip and flash size that `picotool info -d` shows for the board."""
    kind = _TYPE.findall(output)
    size = _FLASH.search(output)
    if len(kind) != 1 or size is None:
        if len(kind) > 1:
            raise NotVerified("Several boards are in BOOTSEL mode; leave only one connected")
        raise NotVerified("The board's chip and flash size were not confirmed; nothing was "
                          "written")
    factor = 1024 if size.group(2) == "K" else 1 << 20
    return Chip(kind[0], int(size.group(1)) * factor)


def check_family(family: int | None, chip: str) -> None:
    if chip not in FAMILIES.get(family, ()):
        made = "/".join(FAMILIES.get(family, ("another chip",)))
        raise NotVerified(f"This image is for {made}; the board is {chip}")


def check_flash(found: list[contents.Segment], flash: int) -> None:
    """Every byte must land in the board's flash."""
    for start, data in found:
        if start < XIP_BASE or start + len(data) > XIP_BASE + flash:
            raise NotVerified(f"The image reaches 0x{start + len(data):08x}, beyond the "
                              f"board's {flash // 1024} KiB of flash at 0x{XIP_BASE:08x}")


def drive_chip(folder: str | os.PathLike[str]) -> str:
    """The chip whose BOOTSEL drive this folder is, by its INFO_UF2.TXT; "" if none."""
    try:
        text = (Path(folder) / INFO_FILE).read_text(encoding="ascii", errors="replace")
    except OSError:
        return ""
    match = _BOARD_ID.search(text)
    return DRIVE_BOARDS.get(match.group(1), "") if match else ""


def drive_places() -> list[Path]:
    """Folders where a removable drive may be mounted, on this system."""
    if tools.WINDOWS:
        return _removable_drives()
    user = os.environ.get("USER", "")
    roots = [Path("/Volumes"), Path("/media") / user, Path("/run/media") / user, Path("/media")]
    places = []
    for root in roots:
        try:
            places += sorted(entry for entry in root.iterdir() if entry.is_dir())
        except OSError:
            continue
    return list(dict.fromkeys(places))  # without a user name two roots are one


def _removable_drives() -> list[Path]:
    """Windows: the drive letters in use whose drive is removable, as a BOOTSEL drive is;
    the others (fixed disks, network shares) are never looked into."""
    import ctypes

    kernel = ctypes.windll.kernel32  # type: ignore[attr-defined]
    used = kernel.GetLogicalDrives()
    roots = [f"{letter}:\\" for index, letter in enumerate(string.ascii_uppercase)
             if used >> index & 1]
    return [Path(root) for root in roots if kernel.GetDriveTypeW(root) == REMOVABLE]


def drives(places: list[Path] | None = None) -> list[tuple[Path, str]]:
    """Mounted BOOTSEL drives with their chips."""
    found = []
    for place in drive_places() if places is None else places:
        chip = drive_chip(place)
        if chip:
            found.append((place, chip))
    return found


def drive_target(text: str) -> Path:
    """A drive folder the user named, refused unless it is a BOOTSEL drive."""
    path = Path(os.path.expanduser(text))
    if not drive_chip(path):
        raise PlanError(f"{path} is not a BOOTSEL drive (no {INFO_FILE} of an RP2040 or "
                        "RP2350)")
    return path
