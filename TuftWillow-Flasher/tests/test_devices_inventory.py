import sys
from types import SimpleNamespace

import pytest
import serial.tools.list_ports

from tuftwillow.devices import Device, discover, ensure_present
from tuftwillow.errors import DeviceChanged, DeviceError

MISSING = "PySerial is missing. Install requirements.txt to enable device discovery."
CHANGED = "Selected device disconnected or changed; reselect it."


def port(device, description="", vid=None, pid=None, serial_number=None, location=None):
    return SimpleNamespace(device=device, description=description, vid=vid, pid=pid,
                           serial_number=serial_number, location=location)


@pytest.fixture
def ports(monkeypatch):
    """What the enumeration lists; tests fill it."""
    listed = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: list(listed))
    return listed


@pytest.mark.parametrize("device, label", [
    (Device("COM9", "USB UART", 0x303A, 0x1001), "COM9 · USB UART · 303A:1001"),
    (Device("COM3", "FT232R", 0x0403, 0x6001, "A1"), "COM3 · FT232R · 0403:6001"),
    (Device("COM4", "Odd", 0x1, 0x12345), "COM4 · Odd · 0001:12345"),
    (Device("COM1", "Communications Port"), "COM1 · Communications Port"),
    (Device("COM5", "Half", 0x2341), "COM5 · Half"),
])
def test_label(device, label):
    assert device.label == label


def test_discover_lists_every_port_sorted_by_name(ports):
    ports += [
        port("COM9", "USB UART", 0x303A, 0x1001, "F4:12", "1-1.2"),
        port("COM10", None),
        port("COM1", ""),
    ]
    assert discover() == [
        Device("COM1", "Serial device"),
        Device("COM10", "Serial device"),
        Device("COM9", "USB UART", 0x303A, 0x1001, "F4:12", "1-1.2"),
    ]


def test_discover_may_find_nothing(ports):
    assert discover() == []


@pytest.mark.parametrize("blocked", ["serial", "serial.tools.list_ports"])
def test_discover_without_pyserial(monkeypatch, blocked):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(DeviceError, match=f"^{MISSING}$"):
        discover()


CHOSEN = Device("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12", "1-1.2")


@pytest.mark.parametrize("now_listed, present", [
    (port("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12", "1-1.2"), True),
    (port("COM9", "USB Serial Device (COM9)", 0x303A, 0x1001, "F4:12", "1-1.2"), True),
    (port("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:13", "1-1.2"), False),
    (port("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12", "1-1.3"), False),
    (port("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1002, "F4:12", "1-1.2"), False),
    (port("COM9", "USB JTAG/serial debug unit"), False),
    (port("COM8", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12", "1-1.2"), False),
])
def test_ensure_present_compares_identity(ports, now_listed, present):
    ports += [port("COM1", "Communications Port"), now_listed]
    if present:
        ensure_present(CHOSEN)
    else:
        with pytest.raises(DeviceChanged, match=f"^{CHANGED}$"):
            ensure_present(CHOSEN)


def test_ensure_present_passes_discovery_failure_through(monkeypatch):
    monkeypatch.setitem(sys.modules, "serial.tools.list_ports", None)
    with pytest.raises(DeviceError, match=f"^{MISSING}$"):
        ensure_present(CHOSEN)
