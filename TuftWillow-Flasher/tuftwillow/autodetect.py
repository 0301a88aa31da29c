"""Hints about connected boards: never proof, and they never fail."""

from __future__ import annotations

import ntpath
import os
import posixpath
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from .errors import ToolPathError

# Analysing a file reads a build's manifest at most: the tools, the process machinery and
# the devices are loaded by the hints that need them, and typing is for the type checker
# only (it reads TYPE_CHECKING as true).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .devices import Device

ARDUINO_TIMEOUT = 12.0
MAX_MANIFEST = 1_000_000
MANIFEST = "flasher_args.json"
BUILD_KIND = "ESP-IDF build"  # what analysis calls the images a manifest places

HINTS = {
    0x303A: "Espressif USB interface (chip not yet confirmed)",
    0x2341: "Arduino USB interface (board not yet confirmed)",
    0x2A03: "Arduino USB interface (board not yet confirmed)",
    0x0483: "STMicroelectronics USB interface (target not yet confirmed)",
    0x10C4: "USB-to-serial bridge (MCU unknown)",
    0x1A86: "USB-to-serial bridge (MCU unknown)",
    0x0403: "USB-to-serial bridge (MCU unknown)",
}
UNKNOWN_INTERFACE = "Serial interface (MCU unknown)"

FQBN = re.compile(r"[\w.-]+:[\w.-]+:[\w.-]+")
ADDRESS = re.compile(r"0x[0-9a-fA-F]+")
CHIP = re.compile(
    r"(?:Chip type\s*:\s*|Chip is\s+|Connected to\s+)(ESP8266|ESP32(?:-[A-Z][0-9]+)?)\b",
    re.IGNORECASE,
)
# esptool's "MAC:" label line (the factory MAC, six or eight octets); "BASE MAC:" on some chips.
MAC = re.compile(r"^\s*(?:BASE )?MAC\s*:\s*((?:[0-9a-f]{2}:){5}[0-9a-f]{2}(?::[0-9a-f]{2}){0,2})\b",
                 re.IGNORECASE | re.MULTILINE)

# Keeps the Arduino CLI from flashing a console window up from the windowless app.
NO_WINDOW = 0x08000000 if os.name == "nt" else 0  # CREATE_NO_WINDOW


def interface_hint(device: Device) -> str:
    """What kind of USB interface this is: a Raspberry Pi board by its USB identity, any
    other by the vendor id alone."""
    from tuftwillow import rp2  # only for devices: analysing a file must start quickly

    return rp2.board_name(device) or HINTS.get(device.vid, UNKNOWN_INTERFACE)


def unique_device(devices: Sequence[Device]) -> Device | None:
    """The one USB device in the list, if there is exactly one."""
    usb = [device for device in devices if device.vid is not None and device.pid is not None]
    return usb[0] if len(usb) == 1 else None


def arduino_board(document: Any, port: str) -> str:
    """The single FQBN that `arduino-cli board list` proposes for the port, else ""."""
    # Newer CLIs wrap the list in an object; older ones print the bare list.
    entries = document.get("detected_ports", []) if isinstance(document, dict) else document
    if not isinstance(entries, list):
        return ""
    try:
        boards = {fqbn for entry in entries for fqbn in _entry_boards(entry, port.casefold())}
    except TypeError:  # a value of the wrong kind: the whole lookup gives no board
        return ""
    return next(iter(boards)) if len(boards) == 1 else ""


def _entry_boards(entry: Any, port: str) -> list[str]:
    if not isinstance(entry, dict):
        return []
    address = _typed(entry.get("port", {}), dict).get("address", "")
    if _typed(address, str).casefold() != port:
        return []
    matching = entry.get("matching_boards", [])
    if matching in ("", {}):
        matching = []
    fqbns = [_typed(_typed(board, dict).get("fqbn", ""), str) for board in _typed(matching, list)]
    # An FQBN with board options is a user choice, not a detected board.
    return [fqbn for fqbn in fqbns if FQBN.fullmatch(fqbn)]


def _typed(value: Any, kind: type) -> Any:
    if not isinstance(value, kind):
        raise TypeError(kind)
    return value


def detect_arduino(port: str, overrides: Mapping[str, str] | None = None,
                   timeout: float = ARDUINO_TIMEOUT) -> str:
    """Ask the Arduino CLI which board sits on the port; "" on any failure."""
    import json
    import subprocess

    from . import tools

    try:
        executable = tools.resolve("Arduino", overrides)
    except ToolPathError:
        return ""
    if not executable:
        return ""
    try:
        # run() kills the CLI when the time limit passes.
        done = subprocess.run(
            [executable, "board", "list", "--format", "json"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
            creationflags=NO_WINDOW,
        )
    except (OSError, subprocess.SubprocessError):
        return ""
    if done.returncode != 0:
        return ""
    # Deeply nested JSON ends in RecursionError rather than a parse error.
    try:
        document = json.loads(done.stdout)
    except (ValueError, RecursionError):
        return ""
    return arduino_board(document, port)


def _manifest(folder: str) -> dict:
    """The ESP-IDF flasher_args.json in the folder; {} when absent.

    Fails with OSError, ValueError or TypeError on a manifest that cannot be used."""
    manifest = os.path.join(folder, MANIFEST)
    if not os.path.isfile(manifest) or os.path.getsize(manifest) > MAX_MANIFEST:
        return {}
    with open(manifest, "rb") as stream:
        data = stream.read(MAX_MANIFEST + 1)
    if len(data) > MAX_MANIFEST:
        return {}
    import json

    # Plain utf-8 on purpose: a BOM makes the manifest invalid.
    return _typed(json.loads(data.decode("utf-8")), dict)


def _manifest_files(folder: str) -> dict[str, str]:
    """The flash_files map of the ESP-IDF flasher_args.json in the folder; {} when absent."""
    files = _typed(_manifest(folder).get("flash_files", {}), dict)
    return {address: _typed(name, str) for address, name in files.items()}


def _same_file(a: str, b: str) -> bool:
    from . import tools

    same = ntpath.normcase if tools.WINDOWS else posixpath.normcase
    return same(os.path.realpath(a)) == same(os.path.realpath(b))


def metadata_address(path: str) -> str:
    """The flash address that an ESP-IDF flasher_args.json beside the file gives for it."""
    try:
        folder = os.path.dirname(os.path.realpath(path))
        addresses = [address for address, name in _manifest_files(folder).items()
                     if _same_file(os.path.join(folder, name), path)
                     and ADDRESS.fullmatch(address)]
    except (OSError, ValueError, RecursionError, TypeError):
        return ""
    return addresses[0] if len(addresses) == 1 else ""


def build_images(path: str) -> list[tuple[int, str]]:
    """(address, path) of every image of the ESP-IDF build that `esp_build` finds for the
    path; empty when there is none."""
    found = esp_build(path)
    return [] if found is None else list(found.images)


def _images(folder: str) -> list[tuple[int, str]]:
    files = _manifest_files(folder)
    return sorted((int(address, 16), os.path.join(folder, name))
                  for address, name in files.items() if ADDRESS.fullmatch(address))


@dataclass(frozen=True)
class EspBuild:
    """An ESP-IDF build as its flasher_args.json describes it."""

    folder: str
    images: tuple[tuple[int, str], ...]  # (address, path), lowest address first
    chip: str = ""  # extra_esptool_args.chip
    # flash_settings as esptool's write-flash options take them: (option, value) pairs
    settings: tuple[tuple[str, str], ...] = ()
    encrypted: tuple[str, ...] = ()  # files the manifest marks for flash encryption


_SETTINGS = (("flash_mode", "--flash-mode"), ("flash_freq", "--flash-freq"),
             ("flash_size", "--flash-size"))


def esp_build(path: str) -> EspBuild | None:
    """The ESP-IDF build that a build folder (or the folder "build" in it), its
    flasher_args.json, or an image its flash_files lists belongs to; None otherwise."""
    try:
        if os.path.isdir(path):
            places = [path, os.path.join(path, "build")]
        elif os.path.basename(path) == MANIFEST:
            places = [os.path.dirname(os.path.realpath(path))]
        else:
            found = [folder for folder in _image_folders(path)
                     if any(_same_file(image, path) for _a, image in _images(folder))]
            places = found[:1]
        for folder in places:
            images = _images(folder)
            if images:
                return _described(folder, images)
    except (OSError, ValueError, RecursionError, TypeError):
        pass
    return None


def _image_folders(path: str) -> list[str]:
    """The file's folder and the two above it: the bootloader and the partition table sit
    in subfolders of the build."""
    folder = os.path.dirname(os.path.realpath(path))
    folders = [folder]
    for _level in range(2):
        folder = os.path.dirname(folder)
        folders.append(folder)
    return folders


def _described(folder: str, images: list[tuple[int, str]]) -> EspBuild:
    document = _manifest(folder)
    extra = document.get("extra_esptool_args", {})
    chip = extra.get("chip", "") if isinstance(extra, dict) else ""
    flash = document.get("flash_settings", {})
    flash = flash if isinstance(flash, dict) else {}
    settings = tuple((option, str(flash[key])) for key, option in _SETTINGS
                     if isinstance(flash.get(key), str) and flash[key])
    # One object per image names its file and whether it is to be written encrypted.
    encrypted = tuple(str(entry.get("file")) for entry in document.values()
                      if isinstance(entry, dict) and entry.get("encrypted") in ("true", True))
    return EspBuild(folder, tuple(images), chip if isinstance(chip, str) else "", settings,
                    encrypted)


def esp_chip(output: str) -> str:
    """The --chip name from esptool's identification line, or ""."""
    match = CHIP.search(output)
    return match.group(1).lower().replace("-", "") if match else ""


def esp_mac(output: str) -> str:
    """The board's MAC address as esptool printed it, in lower case, or ""."""
    match = MAC.search(output)
    return match.group(1).lower() if match else ""
