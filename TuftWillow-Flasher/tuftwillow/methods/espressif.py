"""Espressif boards through esptool 5: one raw image or a whole ESP-IDF build, written,
read back and compared; a board's whole flash saved or erased."""
from __future__ import annotations

import os
import re
import subprocess
from collections.abc import Mapping
from pathlib import Path

from tuftwillow import autodetect, formats
from tuftwillow.devices import Device
from tuftwillow.engine import (ADDRESS_SPACE, READBACK, SAVED, Board, Command, Plan, Region,
                               Role, Runner, parse_address, require)
from tuftwillow.errors import FlasherError, NotVerified, PlanError
from tuftwillow.findings import Findings
from tuftwillow.methods.record import ADDRESS, TARGET, Derived, Field, Method, Request

TOOL = "Espressif"
SECTOR = 4096
IDENTIFY_TIMEOUT = 45
RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"
SAVE_RESULT = "Flash saved to {output}: {size} bytes, SHA-256 {sha256}"
ERASE_RESULT = "Flash erased"
WHERE_PLACED = ("The images of an ESP-IDF build go where its flasher_args.json places them; "
                "leave the address as it gives it")
SET_CAPTION = "Chip · every image goes where flasher_args.json places it"
NO_ADDRESS = ("No verified flash address found. "
              "Enter the address from the firmware build configuration.")

_CHIP_NAME = re.compile(r"esp(?:32(?:[a-z][0-9]+)?|8266)")
_CAPACITY = re.compile(r"Detected flash size:\s*(\d+)\s*(KB|MB|GB)\b", re.IGNORECASE)
_VERSION5 = re.compile(r"\besptool(?:\.py)?\s+v?5\.\d+", re.IGNORECASE)
_UNITS = {"KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}
# What esptool's write-flash takes for the manifest's flash settings.
_SETTING = {"--flash-mode": re.compile(r"qio|qout|dio|dout|keep"),
            "--flash-freq": re.compile(r"\d+m|keep"),
            "--flash-size": re.compile(r"\d+(?:KB|MB)|detect|keep")}


def esp_capacity(text: str) -> int:
    """The flash capacity that esptool detected, in bytes."""
    match = _CAPACITY.search(text)
    if match is None:
        raise NotVerified("Flash size not confirmed by esptool; write blocked")
    return int(match.group(1)) * _UNITS[match.group(2).upper()]


def esp_version(text: str) -> bool:
    """Whether esptool's version output shows the supported major version 5."""
    return _VERSION5.search(text) is not None


def _version_check(output: str, _plan: Plan, _board: Board, _runner: Runner) -> None:
    if not esp_version(output):
        raise NotVerified("Only esptool 5.x is supported by this adapter")


def _identify_check(output: str, plan: Plan, board: Board, runner: Runner) -> None:
    board.capacity = esp_capacity(output)
    _sized_for(plan, board.capacity)
    board.mac = autodetect.esp_mac(output)
    chip = autodetect.esp_chip(output)
    if plan.target == "auto" and not chip:
        raise NotVerified("Exact chip could not be confirmed; write blocked")
    if chip and plan.target not in ("auto", chip):
        raise NotVerified("Detected chip does not match the selected target")
    if chip:
        board.chip = chip
        runner.line(f"Confirmed MCU: {chip}")
        if plan.target == "auto":  # later commands name the chip that answered
            board.rewrite = lambda args: _named(args, chip)


def _sized_for(plan: Plan, capacity: int) -> None:
    """A build made for more flash than the chip has would not start from it."""
    sizes = [command.args[i + 1] for command in plan.commands if command.role is Role.PROGRAM
             for i, arg in enumerate(command.args[:-1]) if arg == "--flash-size"]
    match = re.fullmatch(r"(\d+)(KB|MB)", sizes[0]) if sizes else None
    if match and int(match.group(1)) * _UNITS[match.group(2)] > capacity:
        raise NotVerified(f"The build is made for {sizes[0]} of flash; the chip has "
                          f"{capacity >> 10}KB; write blocked")


def _named(args: tuple[str, ...], chip: str) -> tuple[str, ...]:
    return tuple(chip if arg == "auto" and i and args[i - 1] == "--chip" else arg
                 for i, arg in enumerate(args))


def _chip(text: str) -> str:
    chip = text or "auto"
    if chip != "auto" and not _CHIP_NAME.fullmatch(chip):
        raise PlanError("Enter the exact esptool chip name, e.g. esp32c5")
    return chip


def _opening(esptool: str, chip: str, port: str) -> tuple[tuple[str, ...], tuple[Command, ...]]:
    """The command head and the version and identification every esptool job starts with."""
    head = (esptool, "--chip", chip, "--port", port)
    return head, (
        Command("Tool version", (esptool, "version"), timeout=15, role=Role.VERSION,
                check=_version_check),
        Command("Identify and read flash capacity", (*head, "flash-id"), timeout=45,
                role=Role.IDENTIFY, check=_identify_check),
    )


def _raw(path: Path) -> formats.Image:
    image = formats.inspect_file(path)
    if image.kind != "BIN":
        raise PlanError("Espressif adapter accepts raw BIN only")
    return image


def _region(address: int, path: Path, image: formats.Image) -> Region:
    if address % SECTOR:
        raise PlanError("For this adapter use a 4 KiB aligned flash address")
    if address + image.size > ADDRESS_SPACE:
        raise PlanError("Image exceeds address space")
    return Region(address, path, image.size, image.sha256)


def _plan(method: Method, request: Request) -> Plan:
    if request.device is None:
        raise PlanError("Select an explicitly identified serial port")
    build = _several(request.source)
    if build is None:
        return _single(method, request)
    return _image_set(method, request, build)


def _several(source: Path) -> autodetect.EspBuild | None:
    """The ESP-IDF build the source stands for, when it places more than the chosen image:
    a manifest that lists only the chosen file just gives its address."""
    build = autodetect.esp_build(str(source))
    if build is None or (len(build.images) == 1 and not source.is_dir()
                         and source.name != autodetect.MANIFEST):
        return None
    return build


def _single(method: Method, request: Request) -> Plan:
    path = request.source
    image = _raw(path)
    chip = method.value(request, TARGET)
    region = _region(parse_address(request.values.get(ADDRESS, "")), path, image)
    placed = autodetect.metadata_address(str(path))
    if placed and int(placed, 16) != region.address:
        raise PlanError(WHERE_PLACED)
    esptool = request.tool(TOOL)
    head, opening = _opening(esptool, chip, request.device.port)
    commands = (
        *opening,
        Command("Program", (*head, "write-flash", hex(region.address), str(path)), writing=True,
                role=Role.PROGRAM),
        Command("Read back", (*head, "read-flash", hex(region.address), str(region.size),
                              READBACK), writing=True, role=Role.READ_BACK, region=0),
    )
    return Plan(method.label, path, request.device, chip, region.address, commands, (region,),
                method.result, verified=True, sector=SECTOR)


def _image_set(method: Method, request: Request, build: autodetect.EspBuild) -> Plan:
    """Every image of the build in one write, each read back on its own."""
    chip = method.value(request, TARGET)
    typed = request.values.get(ADDRESS, "")
    chosen = [address for address, image in build.images
              if os.path.realpath(image) == os.path.realpath(request.source)]
    if typed and (len(chosen) != 1 or parse_address(typed) != chosen[0]):
        raise PlanError(WHERE_PLACED)
    if build.encrypted:
        raise PlanError(f"flasher_args.json marks {build.encrypted[0]} for flash encryption, "
                        "which this adapter does not write")
    files = [(address, Path(image).resolve()) for address, image in build.images]
    regions = tuple(_region(address, path, _raw(path)) for address, path in files)
    for first, second in zip(regions, regions[1:]):
        if first.address + -(-first.size // SECTOR) * SECTOR > second.address:
            raise PlanError(f"Images overlap: {first.name} and {second.name}")
    options: list[str] = []
    for option, value in build.settings:
        if not _SETTING[option].fullmatch(value):
            raise PlanError(f"flasher_args.json gives {option} an unknown value: {value}")
        options += [option, value]
    esptool = request.tool(TOOL)
    head, opening = _opening(esptool, chip, request.device.port)
    pairs = [arg for region in regions for arg in (hex(region.address), str(region.path))]
    commands = (
        *opening,
        Command("Program", (*head, "write-flash", *options, *pairs), writing=True,
                role=Role.PROGRAM),
        *(Command(f"Read back {region.name}", (*head, "read-flash", hex(region.address),
                                                str(region.size), READBACK),
                  writing=True, role=Role.READ_BACK, region=index)
          for index, region in enumerate(regions)),
    )
    result = f"{method.result}: " + ", ".join(region.name for region in regions)
    return Plan(method.label, Path(build.folder).resolve(), request.device, chip, None,
                commands, regions, result, verified=True, sector=SECTOR)


def _derive(source: Path, _findings: Findings) -> Derived:
    build = autodetect.esp_build(str(source))
    chip = build.chip if build is not None and _CHIP_NAME.fullmatch(build.chip) else "auto"
    if _several(source) is not None:
        return Derived({TARGET: chip, ADDRESS: ""}, fixed=frozenset({ADDRESS}), caption=SET_CAPTION)
    return Derived({TARGET: chip, ADDRESS: autodetect.metadata_address(str(source))})


def _identify(device: Device, overrides: Mapping[str, str] | None) -> str:
    """The chip on the port as esptool names it, asked before a board job is confirmed;
    "" when it does not answer. The job itself confirms the chip again."""
    try:
        esptool = require(TOOL, overrides)
        done = subprocess.run([esptool, "--port", device.port, "flash-id"],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=IDENTIFY_TIMEOUT, creationflags=autodetect.NO_WINDOW)
    except (FlasherError, OSError, subprocess.SubprocessError):
        return ""
    chip = autodetect.esp_chip(done.stdout.decode("utf-8", "replace"))
    return chip if done.returncode == 0 else ""


def _named_chip(chip: str, device: Device) -> str:
    if not chip:
        raise PlanError(f"No Espressif chip answered on {device.port}")
    return _chip(chip)


def _save_plan(method: Method, device: Device, chip: str, output: Path,
               overrides: Mapping[str, str] | None) -> Plan:
    if output.is_dir() or not output.parent.is_dir():
        raise PlanError(f"The flash cannot be saved as {output}: choose a file in a folder "
                        "that exists")
    chip = _named_chip(chip, device)
    head, opening = _opening(require(TOOL, overrides), chip, device.port)
    commands = (*opening, Command("Save flash", (*head, "read-flash", "0", "ALL", SAVED),
                                  timeout=1800, role=Role.SAVE))
    return Plan(method.label, Path(device.port), device, chip, None, commands,
                result=SAVE_RESULT, verified=True, output=output)


def _erase_plan(method: Method, device: Device, chip: str,
                overrides: Mapping[str, str] | None) -> Plan:
    chip = _named_chip(chip, device)
    head, opening = _opening(require(TOOL, overrides), chip, device.port)
    commands = (*opening, Command("Erase flash", (*head, "erase-flash"), timeout=600,
                                  writing=True, role=Role.ERASE))
    return Plan(method.label, Path(device.port), device, chip, None, commands,
                result=ERASE_RESULT, verified=True)


METHOD = Method(
    "espressif", "Espressif BIN", _plan, RESULT, caption="Chip / Flash address",
    images=("BIN", autodetect.BUILD_KIND), offer="a raw BIN",
    fields=(Field(TARGET, "Chip", default="auto", check=_chip),
            Field(ADDRESS, "Flash address", required=NO_ADDRESS)),
    derive=_derive, tools=(TOOL,), needs_trust=False, verified=True,
    identify=_identify, save=_save_plan, erase=_erase_plan)
