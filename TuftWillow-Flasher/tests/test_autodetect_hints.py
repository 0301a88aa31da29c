import json
import os

import pytest

from tuftwillow import tools
from tuftwillow.autodetect import arduino_board, esp_chip, interface_hint, metadata_address, unique_device
from tuftwillow.devices import Device


@pytest.mark.parametrize("vid, hint", [
    (0x303A, "Espressif USB interface (chip not yet confirmed)"),
    (0x2341, "Arduino USB interface (board not yet confirmed)"),
    (0x2A03, "Arduino USB interface (board not yet confirmed)"),
    (0x0483, "STMicroelectronics USB interface (target not yet confirmed)"),
    (0x10C4, "USB-to-serial bridge (MCU unknown)"),
    (0x1A86, "USB-to-serial bridge (MCU unknown)"),
    (0x0403, "USB-to-serial bridge (MCU unknown)"),
    (0x1234, "Serial interface (MCU unknown)"),
    (None, "Serial interface (MCU unknown)"),
])
def test_interface_hint_by_vendor_only(vid, hint):
    assert interface_hint(Device("COM9", "x", vid, 0x303A)) == hint


LEGACY = Device("COM1", "Communications Port")
BOARD = Device("COM9", "USB UART", 0x303A, 0x1001)
OTHER = Device("COM7", "CP2102", 0x10C4, 0xEA60)


@pytest.mark.parametrize("devices, chosen", [
    ([LEGACY, BOARD], BOARD),
    ([BOARD, OTHER], None),
    ([], None),
    ([LEGACY, Device("COM5", "vid only", 0x303A)], None),
])
def test_unique_device(devices, chosen):
    assert unique_device(devices) == chosen


def entry(address, *fqbns, **extra):
    return {"port": {"address": address}, "matching_boards": [{"fqbn": f} for f in fqbns], **extra}


UNO = entry("COM9", "arduino:avr:uno")


@pytest.mark.parametrize("document, port, board", [
    ({"detected_ports": [UNO]}, "com9", "arduino:avr:uno"),
    ([entry("COM9", "arduino:avr:uno", "arduino:avr:nano")], "COM9", ""),
    ([entry("COM9", "arduino:avr:uno"), entry("com9", "arduino:avr:uno")], "COM9", "arduino:avr:uno"),
    ([entry("COM9", "arduino:avr:nano:cpu=atmega328old", "arduino:avr:uno")], "COM9", "arduino:avr:uno"),
    ([entry("COM9", "arduino:avr", "a::b", "x:y:z\n", "")], "COM9", ""),
    ([entry("COM9", "vendör:archi_1:board-2.0")], "COM9", "vendör:archi_1:board-2.0"),
    ([entry("/dev/ttySS", "a:b:c")], "/dev/ttyß", "a:b:c"),        # full case folding
    ([{"port": {"address": "COM9"}}], "COM9", ""),                  # no matching_boards
    ([entry("COM8", "arduino:avr:uno")], "COM9", ""),
    ({"detected_ports": []}, "COM9", ""),
    ({}, "COM9", ""),
    ({"detected_ports": {}}, "COM9", ""),
    ("COM9", "COM9", ""),
    (None, "COM9", ""),
    (["junk", 3, UNO], "COM9", "arduino:avr:uno"),
    ([{"port": {}}, {}, UNO], "COM9", "arduino:avr:uno"),
    # empty text or object count as no boards
    ([{"port": {"address": "COM9"}, "matching_boards": ""}, UNO], "COM9", "arduino:avr:uno"),
    ([{"port": {"address": "COM9"}, "matching_boards": {}}, UNO], "COM9", "arduino:avr:uno"),
    # entries for other ports are not examined
    ([{"port": {"address": "COM3"}, "matching_boards": "bad"}, UNO], "COM9", "arduino:avr:uno"),
])
def test_arduino_board(document, port, board):
    assert arduino_board(document, port) == board


@pytest.mark.parametrize("bad", [
    {"port": "COM9"},
    {"port": {"address": 9}},
    {"port": {"address": "COM9"}, "matching_boards": "arduino:avr:uno"},
    {"port": {"address": "COM9"}, "matching_boards": None},
    {"port": {"address": "COM9"}, "matching_boards": ["arduino:avr:uno"]},
    {"port": {"address": "COM9"}, "matching_boards": [{"fqbn": 5}]},
])
@pytest.mark.parametrize("position", ["before", "after"])
def test_arduino_board_wrong_kind_spoils_the_lookup(bad, position):
    entries = [bad, UNO] if position == "before" else [UNO, bad]
    assert arduino_board(entries, "COM9") == ""


@pytest.mark.parametrize("output, chip", [
    ("Chip type:          ESP32-C5 (revision v1.0)", "esp32c5"),
    ("Connected to ESP32-S3 on COM9:", "esp32s3"),
    ("Chip is ESP32-D0WD-V3 (revision v3.1)", "esp32"),
    ("Connected to ESP8266EX", ""),
    ("Chip is ESP8266EX\nChip type: ESP8266", "esp8266"),
    ("chip TYPE :\n esp32-c6", "esp32c6"),
    ("Connecting....\nDetecting chip type... ESP32-S3", ""),
    ("", ""),
])
def test_esp_chip(output, chip):
    assert esp_chip(output) == chip


@pytest.fixture
def build(tmp_path):
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "app.bin").write_bytes(b"\xe9" * 16)
    return tmp_path / "build"


def manifest(build, content):
    data = content if isinstance(content, bytes) else json.dumps(content).encode()
    (build / "flasher_args.json").write_bytes(data)


@pytest.mark.parametrize("content, address", [
    ({"flash_files": {"0x10000": "app.bin"}}, "0x10000"),
    ({"flash_files": {"0x0": "bootloader/bootloader.bin", "0x10000": "app.bin"}}, "0x10000"),
    ({"flash_files": {"0x10000": "./sub/../app.bin"}}, "0x10000"),
    ({"flash_files": {"0x0010000": "app.bin"}}, "0x0010000"),        # returned as written
    ({"flash_files": {"0x10000": "app.bin", "0x20000": "app.bin"}}, ""),
    ({"flash_files": {"0X10000": "app.bin"}}, ""),
    ({"flash_files": {"10000": "app.bin"}}, ""),
    ({"flash_files": {"0x1000G": "app.bin"}}, ""),
    ({"flash_files": {"0x10000": "other.bin"}}, ""),
    ({"flash_files": {"0x10000": "app.bin", "0x0": 5}}, ""),
    ({"flash_files": ["app.bin"]}, ""),
    ({}, ""),
    ([], ""),
    (b"\xef\xbb\xbf" + json.dumps({"flash_files": {"0x10000": "app.bin"}}).encode(), ""),
    (b'{"flash_files": {"0x10000": "app.bin"}, "note": "caf\xe9"}', ""),
    (b"{not json", ""),
    pytest.param(b'{"flash_files": ' + b"[" * 200_000, "", id="nested-past-parser-depth"),
])
def test_metadata_address(build, content, address):
    manifest(build, content)
    assert metadata_address(str(build / "app.bin")) == address


@pytest.mark.parametrize("size, address", [(1_000_000, "0x10000"), (1_000_001, "")])
def test_metadata_address_size_limit(build, size, address):
    text = json.dumps({"flash_files": {"0x10000": "app.bin"}})
    manifest(build, (text + " " * (size - len(text))).encode())
    assert metadata_address(str(build / "app.bin")) == address


def test_metadata_address_without_manifest(build):
    assert metadata_address(str(build / "app.bin")) == ""
    (build / "flasher_args.json").mkdir()
    assert metadata_address(str(build / "app.bin")) == ""


def test_metadata_address_follows_links(build, tmp_path, monkeypatch):
    manifest(build, {"flash_files": {"0x10000": "app.bin"}})
    os.symlink(build / "app.bin", tmp_path / "latest.bin")
    monkeypatch.chdir(tmp_path)
    assert metadata_address("latest.bin") == "0x10000"


@pytest.mark.parametrize("windows, address", [(True, "0x10000"), (False, "")])
def test_metadata_address_letter_case_by_platform(build, monkeypatch, windows, address):
    monkeypatch.setattr(tools, "WINDOWS", windows)
    manifest(build, {"flash_files": {"0x10000": "APP.BIN"}})
    assert metadata_address(str(build / "app.bin")) == address
