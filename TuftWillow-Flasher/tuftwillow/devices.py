"""Passive inventory of serial ports and the identity check before device use."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Mapping
from dataclasses import dataclass

from tuftwillow import tools
from tuftwillow.errors import DeviceChanged, DeviceError, ToolPathError

MISSING_SERIAL = "PySerial is missing. Install requirements.txt to enable device discovery."
CHANGED = "Selected device disconnected or changed; reselect it."

# The rates a serial monitor offers; any whole number in the range may be typed.
BAUD_RATES = (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 74880, 115200, 230400, 460800,
              921600, 1000000, 2000000)
BAUD_RANGE = range(50, 12_000_000 + 1)

# Debug probes by their USB ids; CMSIS-DAP probes come from many makers and are known by
# the product string the standard asks them to carry.
ST_LINK = "ST-LINK"
CMSIS_DAP = "CMSIS-DAP"
J_LINK = "J-Link"
ST_VID = 0x0483
ST_LINK_PIDS = frozenset({0x3748, 0x374B, 0x374E, 0x374F, 0x3753, 0x3754})
SEGGER_VID = 0x1366
PROBE_LISTER = "pyOCD"  # the installed tool that lists probes, serial port or not
LIST_TIMEOUT = 10
UNKNOWN_DESCRIPTION = "n/a"  # what the serial library reports for a port it knows nothing of
NO_VALUE = "\u2014"  # shown where nothing is known


@dataclass(frozen=True)
class Device:
    port: str
    description: str
    vid: int | None = None
    pid: int | None = None
    serial: str = ""
    location: str = ""
    probe: str = ""  # the debug-probe kind (ST_LINK, CMSIS_DAP, J_LINK), empty for a plain port

    @property
    def identity(self) -> tuple[str, int | None, int | None, str, str]:
        # The description may change between enumerations of one device, so it is left out.
        return (self.port, self.vid, self.pid, self.serial, self.location)

    @property
    def interface(self) -> str:
        """The description as shown: a dash when nothing is known."""
        if self.description in ("", UNKNOWN_DESCRIPTION):
            return NO_VALUE
        return self.description

    @property
    def label(self) -> str:
        text = f"{self.port or self.probe} · {self.interface}"
        if self.vid is not None and self.pid is not None:
            text += f" · {self.vid:04X}:{self.pid:04X}"
        if self.probe and self.serial:
            text += f" · {self.serial}"
        return text


def probe_kind(vid: int | None, pid: int | None, product: str = "") -> str:
    """The debug-probe kind that USB ids and the product string show, or ""."""
    if vid == ST_VID and pid in ST_LINK_PIDS:
        return ST_LINK
    if vid == SEGGER_VID:
        return J_LINK
    if CMSIS_DAP.casefold() in (product or "").casefold():
        return CMSIS_DAP
    return ""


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
            # a probe's serial port also stands for the probe: one entry, by one identity
            probe=probe_kind(info.vid, info.pid,
                             getattr(info, "product", None) or info.description or ""),
        )
        for info in list_ports.comports()
    ]
    return sorted(found, key=lambda device: device.port)


def _listed_kind(vendor: str, product: str) -> str:
    text = f"{vendor} {product}".casefold()
    if CMSIS_DAP.casefold() in text:
        return CMSIS_DAP
    if "stlink" in text.replace("-", ""):
        return ST_LINK
    if "j-link" in text or "segger" in text:
        return J_LINK
    return ""


def listed_probes(lister: str | None) -> list[Device]:
    """Debug probes as the probe tool lists them, those without a serial port too; none
    without the tool or when it cannot answer."""
    if not lister:
        return []
    try:
        done = subprocess.run([lister, "json", "-p"], capture_output=True, timeout=LIST_TIMEOUT,
                              check=False)
        boards = json.loads(done.stdout.decode("utf-8", "replace")).get("boards", [])
    except (OSError, ValueError, AttributeError, subprocess.SubprocessError):
        return []
    found = []
    for board in boards if isinstance(boards, list) else []:
        if not isinstance(board, dict) or not isinstance(board.get("unique_id"), str):
            continue
        vendor = str(board.get("vendor_name") or "")
        product = str(board.get("product_name") or "")
        kind = _listed_kind(vendor, product)
        if kind and board["unique_id"]:
            description = " ".join(text for text in (vendor, product) if text)
            found.append(Device("", description, serial=board["unique_id"], probe=kind))
    return found


def probe_lister(overrides: Mapping[str, str] | None = None) -> str | None:
    """The probe tool's executable, if installed (an unusable tool path lists nothing)."""
    try:
        return tools.resolve(PROBE_LISTER, overrides)
    except ToolPathError:
        return None


def discover_all(lister: str | None, listed: list[Device] | None = None) -> list[Device]:
    """Serial ports, then the debug probes that have none: a probe with a serial port is
    listed once, by its port; the others by the serial number the tool gives. `listed`, when
    given, stands for the tool's last answer, and the tool is not asked."""
    try:
        ports = discover()
    except DeviceError:
        if not lister and not listed:
            raise
        ports = []  # the probes the tool lists are still found
    known = {device.serial for device in ports if device.probe and device.serial}
    if listed is None:
        listed = listed_probes(lister)
    extra = [probe for probe in listed if not probe.port and probe.serial not in known]
    return ports + sorted(extra, key=lambda probe: (probe.probe, probe.serial))


def ensure_present(device: Device, lister: str | None = None) -> None:
    """Fail unless the very same physical device still sits on its port; a probe without
    a port must still be listed with its serial number."""
    if device.port:
        present = any(current.identity == device.identity for current in discover())
    else:
        present = any(current.probe == device.probe and current.serial == device.serial
                      for current in listed_probes(lister or probe_lister()))
    if not present:
        raise DeviceChanged(CHANGED)
