"""Raspberry Pi RP2040 and RP2350 boards from UF2 images: with picotool (chip and flash
confirmed, written, each range read back and compared, then the program started), or by
copying onto the board's BOOTSEL drive, which cannot be read back."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

from tuftwillow import autodetect, contents, devices, formats, rp2, tools
from tuftwillow.devices import Device
from tuftwillow.engine import (READBACK, Command, Plan, Region, Role, Runner, in_work_folder,
                               stage)
from tuftwillow.errors import NotVerified, PlanError
from tuftwillow.findings import Findings
from tuftwillow.methods import bootloader
from tuftwillow.methods.record import TARGET, Derived, Field, Method, Request

TOOL = "Pico"
PICOTOOL = "picotool"
DRIVE = "BOOTSEL drive"
RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"
IDENTIFY_TIMEOUT = 30
READBACK_NAME = "readback"


def _route(text: str) -> str:
    """picotool, the BOOTSEL drive found when the job runs, or a drive's folder."""
    folded = text.casefold()
    if folded == PICOTOOL:
        return PICOTOOL
    if folded in (DRIVE.casefold(), "drive"):
        return DRIVE
    return str(rp2.drive_target(text)) if text else ""


def _image(path: Path) -> tuple[formats.Image, list[contents.Segment]]:
    image = formats.inspect_file(path)
    if image.kind != "UF2" or not rp2.serves(image.family):
        raise PlanError("This method programs UF2 images for RP2040 or RP2350")
    return image, contents.segments("UF2", path.read_bytes())


def _plan(method: Method, request: Request) -> Plan:
    # Another board's port has no part in this job: a board in BOOTSEL mode has no port.
    device = request.device if request.device is not None and request.device.vid == rp2.VID \
        else None
    image, found = _image(request.source)
    route = _chosen_route(method, request)
    picotool = tools.resolve(TOOL, request.overrides)
    if route == PICOTOOL and picotool is None:
        request.tool(TOOL)  # fails with where to set it up
    region = Region(rp2.XIP_BASE, request.source, image.size, image.sha256)
    touch = (Command("Start BOOTSEL mode", ("1200-baud touch", device.port), timeout=15,
                     role=Role.TOUCH),) if rp2.running(device) else ()
    if route != PICOTOOL:
        command = Command("Copy onto the BOOTSEL drive", ("copy", str(request.source), route),
                          writing=True, role=Role.COPY)
        return Plan(method.label, request.source, device, route, rp2.XIP_BASE,
                    (*touch, command), (region,), rp2.DRIVE_RESULT,
                    reaches="" if device else _reaching(route),
                    executor=_execute)
    reads = tuple(
        Command(f"Read back 0x{start:08x}", (picotool, "save", "-r", hex(start),
                                             hex(start + len(data)), f"{READBACK}-{index}.bin"),
                timeout=300, writing=True, role=Role.READ_BACK)
        for index, (start, data) in enumerate(found))
    commands = (
        Command("Tool version", (picotool, "version"), timeout=15, role=Role.VERSION),
        *touch,
        Command("Identify the board", (picotool, "info", "-d"), timeout=IDENTIFY_TIMEOUT,
                role=Role.IDENTIFY),
        Command("Program", (picotool, "load", "-t", "uf2", str(request.source)), writing=True,
                role=Role.PROGRAM),
        *reads,
        Command("Start the program", (picotool, "reboot"), timeout=30, role=Role.RESET),
    )
    return Plan(method.label, request.source, device, PICOTOOL, rp2.XIP_BASE, commands,
                (region,), RESULT, verified=True,
                reaches="" if device else _reaching(route),
                executor=_execute)


def _chosen_route(method: Method, request: Request) -> str:
    """The route typed, else picotool when it is installed, else the BOOTSEL drive."""
    route = method.value(request, TARGET)
    if route:
        return route
    return PICOTOOL if tools.resolve(TOOL, request.overrides) else DRIVE


def _reaching(route: str) -> str:
    """What a job without a running board's port reaches on its route."""
    if route == PICOTOOL:
        return "Raspberry Pi board in BOOTSEL mode"
    return DRIVE if route == DRIVE else f"{DRIVE} {route}"


def _reaches(method: Method, request: Request) -> str:
    return _reaching(_chosen_route(method, request))


def _execute(plan: Plan, runner: Runner) -> str:
    return in_work_folder(plan, runner, _carry_out)


def _carry_out(plan: Plan, runner: Runner, work: Path) -> str:
    (staged,) = stage(plan, work)
    image = formats.inspect_file(staged)
    found = contents.segments("UF2", staged.read_bytes())
    name = bootloader.renamed(staged, work)
    device: Device | None = plan.device
    reads = 0
    for command in plan.commands:
        if command.role is Role.TOUCH:
            _bootsel(plan, device, command, runner)
            device = None  # in BOOTSEL mode the board has no serial port
            continue
        if command.role is Role.COPY:
            _copy(work / name, image, command, runner)
            continue
        if command.writing and device is not None:
            devices.ensure_present(device)
        output = bootloader.run(runner, command, work,
                                {str(plan.source): name, READBACK: READBACK_NAME})
        if command.role is Role.VERSION:
            rp2.version(output)
        elif command.role is Role.IDENTIFY:
            chip = rp2.info(output)
            rp2.check_family(image.family, chip.name)
            rp2.check_flash(found, chip.flash)
            runner.line(f"Confirmed MCU: {chip.name} ({chip.flash // 1024} KiB flash)")
        elif command.role is Role.READ_BACK:
            _compare(found, command, work / f"{READBACK_NAME}-{reads}.bin")
            reads += 1
    return plan.result


def _compare(found: list[contents.Segment], command: Command, saved: Path) -> None:
    start, end = (int(arg, 16) for arg in command.args[3:5])
    try:
        held = saved.read_bytes()
    except OSError as exc:
        raise NotVerified("Read-back not confirmed: picotool wrote no file") from exc
    contents.compare(contents.within(found, start, end),
                     lambda at, length: held[at - start:at - start + length])


def _bootsel(plan: Plan, device: Device, command: Command, runner: Runner) -> None:
    if plan.target == PICOTOOL:
        picotool = next(c.args[0] for c in plan.commands if c.role is Role.VERSION)
        bootloader.touched(device, command, runner, "the board in BOOTSEL mode",
                           lambda: True if _answers(picotool) else None)
    else:
        bootloader.touched(device, command, runner, "the BOOTSEL drive",
                           lambda: _drive(plan.target) or None)


def _answers(picotool: str) -> bool:
    try:
        done = subprocess.run([picotool, "info", "-d"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10,
                              creationflags=autodetect.NO_WINDOW)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


def _drive(target: str) -> Path | None:
    """The drive to copy onto: the one named, else the only one mounted."""
    if target != DRIVE:
        return Path(target) if rp2.drive_chip(target) else None
    found = rp2.drives()
    return found[0][0] if len(found) == 1 else None


def _copy(staged: Path, image: formats.Image, command: Command, runner: Runner) -> None:
    bootloader.announce(runner, command)
    target = command.args[2]
    drive = _drive(target)
    if drive is None:
        several = target == DRIVE and len(rp2.drives()) > 1
        raise NotVerified("Several BOOTSEL drives are mounted; name the one to use"
                          if several else "No BOOTSEL drive of an RP2040 or RP2350 was found")
    chip = rp2.drive_chip(drive)
    rp2.check_family(image.family, chip)
    runner.line(f"BOOTSEL drive of an {chip}: {drive}")
    destination = drive / "firmware.uf2"
    try:
        with open(staged, "rb") as source, open(destination, "wb") as out:
            shutil.copyfileobj(source, out)
            out.flush()
            os.fsync(out.fileno())
    except OSError as exc:
        # The board restarts once it has the last block; its drive may go before the close.
        if os.path.isdir(drive):
            raise NotVerified(f"Copying onto {drive} failed: {exc.strerror or exc}") from exc
        runner.line("The drive went away as the board restarted")
        return
    runner.line(f"Copied {image.size} bytes of image data to {destination}")


def _derive(_source: Path, _findings: Findings) -> Derived:
    offered = [PICOTOOL, DRIVE, *(str(path) for path, _ in rp2.drives())]
    return Derived(choices={TARGET: tuple(offered)})


METHOD = Method(
    "rp2", "Raspberry Pi UF2", _plan, RESULT,
    caption="picotool, BOOTSEL drive or the drive's folder (empty: picotool when installed)",
    images=("UF2",), accepts=lambda image: rp2.serves(image.family),
    offer="an RP2040 or RP2350 UF2", fields=(Field(TARGET, "Route", check=_route),),
    derive=_derive, tools=(TOOL,), optional_tools=frozenset({TOOL}), through=rp2.running,
    reaches=_reaches, needs_trust=False, verified=True)
