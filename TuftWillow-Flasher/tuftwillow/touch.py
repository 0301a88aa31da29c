"""The 1200-baud touch that starts a board's bootloader, and the wait for what it brings up.

A board with native USB (Leonardo, Micro, a running RP2040) watches its own serial port:
opened at 1200 baud and closed again, it resets into its bootloader, which shows up as a new
port, a drive or a USB device of its own.
"""
from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import TypeVar

from tuftwillow import devices
from tuftwillow.devices import Device
from tuftwillow.errors import Cancelled, DeviceChanged, DeviceError

WAIT = 10.0  # seconds for the bootloader to appear
POLL = 0.1
HOLD = 0.05  # the board must see the rate before the line drops
T = TypeVar("T")

NO_PORT = "The bootloader's port did not appear within 10 s of the 1200-baud touch"


def touch(port: str) -> None:
    """Open the port at 1200 baud and close it again."""
    try:
        import serial  # imported here so the application still starts without pyserial
    except ImportError:
        raise DeviceError(devices.MISSING_SERIAL) from None
    try:
        with serial.Serial(port, 1200) as line:
            time.sleep(HOLD)
            try:
                line.dtr = False
            except (OSError, serial.SerialException):
                pass  # not every port has modem lines; the close drops DTR anyway
    except (OSError, ValueError, serial.SerialException) as exc:
        raise DeviceChanged(f"The 1200-baud touch could not open {port}: {exc}") from None


def wait_for(found: Callable[[], T | None], seconds: float | None = None,
             cancel: threading.Event | None = None) -> T | None:
    """Ask `found` until it gives something or the time (WAIT by default) is up; a cancel
    request ends the wait."""
    deadline = time.monotonic() + (WAIT if seconds is None else seconds)
    while True:
        if cancel is not None and cancel.is_set():
            raise Cancelled("Operation cancelled")
        value = found()
        if value is not None or time.monotonic() >= deadline:
            return value
        time.sleep(POLL)


def _present(device: Device) -> bool | None:
    return True if any(known.identity == device.identity for known in devices.discover()) \
        else None


def new_port(device: Device, seconds: float | None = None,
             cancel: threading.Event | None = None) -> Device:
    """Touch the device's port and give the bootloader's port: a new one, else the same
    name once it has gone away and come back. A board that has just left its bootloader
    is waited for until its port is back."""
    if wait_for(lambda: _present(device), seconds, cancel) is None:
        raise DeviceChanged(devices.CHANGED)
    before = {known.port for known in devices.discover()}
    touch(device.port)
    left = False

    def appeared() -> Device | None:
        nonlocal left
        now = devices.discover()
        fresh = [known for known in now if known.port not in before]
        if fresh:
            return fresh[0]
        same = next((known for known in now if known.port == device.port), None)
        if same is None:
            left = True
        elif left or same.identity != device.identity:
            return same
        return None

    port = wait_for(appeared, seconds, cancel)
    if port is None:
        raise DeviceChanged(NO_PORT)
    return port
