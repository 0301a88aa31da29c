"""Passive inventory of serial ports and the identity check before device use."""

from __future__ import annotations

from dataclasses import dataclass

from tuftwillow.errors import DeviceChanged, DeviceError

MISSING_SERIAL = "PySerial is missing. Install requirements.txt to enable device discovery."
CHANGED = "Selected device disconnected or changed; reselect it."

# The rates a serial monitor offers; any whole number in the range may be typed.
BAUD_RATES = (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 74880, 115200, 230400, 460800,
              921600, 1000000, 2000000)
BAUD_RANGE = range(50, 12_000_000 + 1)


@dataclass(frozen=True)
class Device:
    port: str
    description: str
    vid: int | None = None
    pid: int | None = None
    serial: str = ""
    location: str = ""

    @property
    def identity(self) -> tuple[str, int | None, int | None, str, str]:
        # The description may change between enumerations of one device, so it is left out.
        return (self.port, self.vid, self.pid, self.serial, self.location)

    @property
    def label(self) -> str:
        text = f"{self.port} · {self.description}"
        if self.vid is not None and self.pid is not None:
            text += f" · {self.vid:04X}:{self.pid:04X}"
        return text


def baud_rate(text: str) -> int | None:
    """The baud rate a text gives: decimal digits only, surrounding spaces allowed."""
    text = text.strip()
    # isdecimal() alone would also take other scripts' digits, which int() then reads; the
    # length bound keeps int() clear of its limit on huge digit strings
    if not (text.isascii() and text.isdecimal()) or len(text) > 12:
        return None
    value = int(text)
    return value if value in BAUD_RANGE else None


def discover() -> list[Device]:
    """All serial ports, USB or not, sorted by port name."""
    try:
        # Imported here so the application still starts without pyserial.
        import serial.tools.list_ports as list_ports
    except ImportError:
        raise DeviceError(MISSING_SERIAL) from None
    found = [
        Device(
            port=info.device,
            description=info.description or "Serial device",
            vid=info.vid,
            pid=info.pid,
            serial=info.serial_number or "",
            location=info.location or "",
        )
        for info in list_ports.comports()
    ]
    return sorted(found, key=lambda device: device.port)


def ensure_present(device: Device) -> None:
    """Fail unless the very same physical device still sits on its port."""
    if not any(current.identity == device.identity for current in discover()):
        raise DeviceChanged(CHANGED)
