"""What the AVR and Raspberry Pi methods share in carrying out their plans: steps that run no
tool (the 1200-baud touch, copying onto a drive), placeholders filled when a command runs,
and the device that a touch replaces."""
from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping
from pathlib import Path

from tuftwillow import touch
from tuftwillow.devices import Device
from tuftwillow.engine import Command, Runner
from tuftwillow.errors import Cancelled, DeviceChanged



def announce(runner: Runner, command: Command, *lines: str) -> None:
    """Start a step that runs no tool: its phase, then its own lines in the log."""
    if runner.cancel.is_set():
        raise Cancelled("Operation cancelled before next phase")
    runner.emit("phase", command)
    for line in lines:
        runner.line(line)


def bootloader_port(device: Device, command: Command, runner: Runner) -> Device:
    """Touch the running board's port; give the port its bootloader comes up on."""
    announce(runner, command, f"1200-baud touch on {device.port}; waiting up to "
                              f"{touch.WAIT:.0f} s for the bootloader's port")
    found = touch.new_port(device, cancel=runner.cancel)
    runner.line(f"Bootloader port: {found.label}")
    return found


def touched(device: Device, command: Command, runner: Runner, what: str,
            found: Callable[[], object | None]) -> None:
    """Touch the running board's port and wait for `found` to see its bootloader."""
    announce(runner, command, f"1200-baud touch on {device.port}; waiting up to "
                              f"{touch.WAIT:.0f} s for {what}")
    touch.touch(device.port)
    if touch.wait_for(found, cancel=runner.cancel) is None:
        raise DeviceChanged(f"{what[0].upper()}{what[1:]} did not appear within "
                            f"{touch.WAIT:.0f} s of the 1200-baud touch")


def run(runner: Runner, command: Command, work: Path, values: Mapping[str, str]) -> str:
    """Run a tool command in the work folder with its placeholders filled in."""
    args = tuple(_filled(arg, values) for arg in command.args)
    return runner.run(dataclasses.replace(command, args=args, cwd=str(work)))


def _filled(arg: str, values: Mapping[str, str]) -> str:
    for key, value in values.items():
        arg = arg.replace(key, value)
    return arg


def renamed(staged: Path, work: Path) -> str:
    """The private copy under a plain name in the work folder, as a tool run there is given
    it: tools that take a file inside a longer argument (AVRDUDE's -U) then never meet a
    drive letter's colon, a space or a colon in the user's file name."""
    name = "firmware" + staged.suffix.lower()
    staged.rename(work / name)
    return name
