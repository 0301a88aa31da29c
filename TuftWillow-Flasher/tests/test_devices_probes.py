"""Debug probes as devices: known by their USB ids on a serial port, or listed by pyOCD when
they have none, and re-checked by serial number."""
from __future__ import annotations

import os
from types import SimpleNamespace

import pytest
import serial.tools.list_ports

from engine_support import FAKES
from tuftwillow import devices
from tuftwillow.devices import (CMSIS_DAP, J_LINK, ST_LINK, Device, discover, discover_all,
                                ensure_present, listed_probes)
from tuftwillow.errors import DeviceChanged
from tuftwillow.methods.record import DeviceKind

PYOCD = str(FAKES / "pyocd")
SERIAL = "0670FF484957847167071621"


def port(device, description="", vid=None, pid=None, serial_number=None, product=None):
    return SimpleNamespace(device=device, description=description, vid=vid, pid=pid,
                           serial_number=serial_number, location="1-2", product=product)


@pytest.fixture
def ports(monkeypatch):
    listed = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: list(listed))
    return listed


@pytest.fixture
def lister(tmp_path, monkeypatch):
    """The fake pyOCD lists one probe until FAKE_PROBE_GONE exists."""
    for name in list(os.environ):
        if name.startswith("FAKE_PROBE_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("FAKE_PROBE_FLASH", str(tmp_path / "flash.img"))
    monkeypatch.setenv("FAKE_PROBE_SERIAL", SERIAL)
    monkeypatch.setenv("FAKE_PROBE_GONE", str(tmp_path / "gone"))
    return tmp_path / "gone"


@pytest.mark.parametrize("vid, pid, product, kind", [
    (0x0483, 0x3748, "STM32 STLink", ST_LINK),
    (0x0483, 0x374B, None, ST_LINK),
    (0x0483, 0x374E, "STLINK-V3", ST_LINK),
    (0x0483, 0x374F, "", ST_LINK),
    (0x0483, 0x3753, "", ST_LINK),
    (0x0483, 0x3754, "", ST_LINK),
    (0x0483, 0x5740, "STM32 Virtual ComPort", ""),  # ST's own VID, not a probe
    (0x0D28, 0x0204, "DAPLink CMSIS-DAP", CMSIS_DAP),
    (0x2E8A, 0x000C, "Debugprobe on Pico (CMSIS-DAP)", CMSIS_DAP),
    (0x2E8A, 0x000A, "Pico", ""),
    (0x1366, 0x0105, "J-Link", J_LINK),
    (0x1366, 0x1015, None, J_LINK),
    (None, None, "", ""),
])
def test_probe_kind_by_usb_ids_and_product(vid, pid, product, kind):
    assert devices.probe_kind(vid, pid, product) == kind


def test_a_probe_with_a_serial_port_is_one_entry(ports):
    ports += [port("/dev/ttyACM0", "STM32 STLink", 0x0483, 0x374B, SERIAL),
              port("/dev/ttyACM1", "Debugprobe", 0x2E8A, 0x000C, "E6614C31",
                   product="Debugprobe on Pico (CMSIS-DAP)"),
              port("/dev/ttyUSB0", "CP2102", 0x10C4, 0xEA60, "0001")]
    found = discover()
    assert [device.probe for device in found] == [ST_LINK, CMSIS_DAP, ""]
    assert found[0].label == f"/dev/ttyACM0 · STM32 STLink · 0483:374B · {SERIAL}"
    assert found[2].label == "/dev/ttyUSB0 · CP2102 · 10C4:EA60"


def test_probes_without_a_port_come_from_the_probe_tool(ports, lister):
    assert listed_probes(PYOCD) == [
        Device("", "STMicroelectronics STM32 STLink", serial=SERIAL, probe=ST_LINK)]
    ports.append(port("/dev/ttyUSB0", "CP2102", 0x10C4, 0xEA60, "0001"))
    found = discover_all(PYOCD)
    assert [(d.port, d.serial) for d in found] == [("/dev/ttyUSB0", "0001"), ("", SERIAL)]
    assert found[1].label == f"ST-LINK · STMicroelectronics STM32 STLink · {SERIAL}"


def test_a_probe_on_its_port_is_not_listed_twice(ports, lister):
    ports.append(port("/dev/ttyACM0", "STM32 STLink", 0x0483, 0x374B, SERIAL))
    assert [d.port for d in discover_all(PYOCD)] == ["/dev/ttyACM0"]


@pytest.mark.parametrize("lister_path", [None, "/nonexistent/pyocd"])
def test_no_probe_tool_lists_nothing(ports, lister_path):
    assert listed_probes(lister_path) == [] and discover_all(lister_path) == []


def test_a_probe_without_a_port_is_rechecked_by_serial_number(lister):
    probe = Device("", "STMicroelectronics STM32 STLink", serial=SERIAL, probe=ST_LINK)
    ensure_present(probe, PYOCD)
    with pytest.raises(DeviceChanged):
        ensure_present(Device("", "STM32 STLink", serial="OTHER", probe=ST_LINK), PYOCD)
    lister.touch()
    with pytest.raises(DeviceChanged):
        ensure_present(probe, PYOCD)


@pytest.mark.parametrize("device, serial_port, probe", [
    (Device("/dev/ttyUSB0", "CP2102", 0x10C4, 0xEA60, "0001"), True, False),
    (Device("/dev/ttyACM0", "STM32 STLink", 0x0483, 0x374B, SERIAL, probe=ST_LINK), True, True),
    (Device("", "Arm DAPLink CMSIS-DAP", serial="0240", probe=CMSIS_DAP), False, True),
    (Device("", "SEGGER J-Link", probe=J_LINK), False, False),  # no serial number to re-check
])
def test_which_devices_a_method_kind_offers(device, serial_port, probe):
    assert DeviceKind.SERIAL.offers(device) is serial_port
    assert DeviceKind.PROBE.offers(device) is probe
    assert DeviceKind.NONE.offers(device) is False
