"""AVR and RP2 board rules: image contents by address, presets, signatures, room, families."""
from __future__ import annotations

import pytest

from formats_support import DATA, LINEAR, PT_LOAD, SEGMENT, elf_file, hex_image, hex_record, \
    hex_text, uf2_data
from tuftwillow import autodetect, avr, contents, rp2
from tuftwillow.devices import Device
from tuftwillow.errors import FormatError, NotVerified, PlanError
from tuftwillow.formats import Image

CODE = bytes(range(256)) * 3


@pytest.mark.parametrize("kind, data, expected", [
    # pieces that follow each other become one; a linear record moves the rest up 64 KiB
    ("HEX", hex_image([(0, CODE[:40]), (0x1FFF0, CODE[:32])]),
     [(0, CODE[:40]), (0x1FFF0, CODE[:32])]),
    ("HEX", hex_text(hex_record(SEGMENT, 0, b"\x10\x00"), hex_record(DATA, 4, b"\xaa\xbb"),
                     hex_record(LINEAR, 0, b"\x00\x00"), hex_record(DATA, 4, b"\xcc"),
                     hex_record(1)),
     [(4, b"\xcc"), (0x10004, b"\xaa\xbb")]),
    ("UF2", uf2_data(0x10000000, CODE[:600]), [(0x10000000, CODE[:600])]),
    ("ELF", elf_file([(PT_LOAD, 0x800100, CODE[:4], 4), (PT_LOAD, 0, CODE[:100], 100)],
                     machine=83),
     [(0, CODE[:100]), (0x800100, CODE[:4])]),
])
def test_segments_give_the_data_at_its_addresses(kind, data, expected):
    assert contents.segments(kind, data) == expected


def test_a_damaged_read_back_record_names_its_line():
    with pytest.raises(FormatError) as caught:
        contents.intel_hex(hex_text(hex_record(DATA, 0, b"\x01"),
                                    hex_record(DATA, 1, b"\x02", checksum_delta=1)))
    assert caught.value.position == 2


@pytest.mark.parametrize("held, message", [
    ({0: CODE[:16], 0x100: CODE[:8]}, None),
    ({0: CODE[:16], 0x100: CODE[:3] + b"\x00" + CODE[4:8]},
     "Read-back differs from original firmware at 0x103"),
    ({0: CODE[:16]}, "Read-back differs from original firmware at 0x100"),  # erased: 0xFF
])
def test_compare_checks_every_byte_of_every_range(held, message):
    read = contents.sparse_reader(sorted(held.items()))
    expected = [(0, CODE[:16]), (0x100, CODE[:8])]
    if message is None:
        contents.compare(expected, read)
    else:
        with pytest.raises(NotVerified, match=f"^{message}$"):
            contents.compare(expected, read)


def test_a_short_read_is_not_a_confirmation():
    with pytest.raises(NotVerified, match="incomplete at 0x4"):
        contents.compare([(0, CODE[:8])], lambda start, length: CODE[:4])


def test_an_avr_elf_programs_only_its_flash_part():
    data = elf_file([(PT_LOAD, 0, CODE[:100], 100), (PT_LOAD, 0x810000, b"\x01", 1)],
                    machine=83)
    image = Image("ELF", 101, "", machine=83)
    assert avr.flash_segments(image, data) == [(0, CODE[:100])]


@pytest.mark.parametrize("text, part, programmer, baud, room, touch", [
    ("uno", "atmega328p", "arduino", 115200, 32256, False),
    ("Arduino Nano (old bootloader)", "atmega328p", "arduino", 57600, 30720, False),
    ("ARDUINO PRO MINI 3.3 V", "atmega328p", "arduino", 57600, 30720, False),
    ("mega2560", "atmega2560", "wiring", 115200, 253952, False),
    ("Arduino Leonardo / Micro", "atmega32u4", "avr109", 57600, 28672, True),
    ("atmega168", "atmega168", "arduino", 19200, 14336, False),
])
def test_targets_name_a_preset_or_a_part(text, part, programmer, baud, room, touch):
    found = avr.target(text)
    assert (found.part.name, found.programmer, found.baud, found.room, found.touch) == \
        (part, programmer, baud, room, touch)


def test_an_unknown_target_lists_the_choices():
    with pytest.raises(PlanError, match="uno, nano-old.* or atmega328p, atmega2560"):
        avr.target("attiny85")


@pytest.mark.parametrize("vid, pid, key", [
    (0x2341, 0x0043, "uno"), (0x2341, 0x0010, "mega2560"), (0x2341, 0x0042, "mega2560"),
    (0x2341, 0x8036, "leonardo"), (0x1A86, 0x7523, None), (None, None, None),
])
def test_the_usb_identity_proposes_a_preset(vid, pid, key):
    found = avr.proposal(Device("/dev/ttyACM0", "board", vid, pid))
    assert (found.key if found else None) == key


@pytest.mark.parametrize("key, end, refused", [
    ("uno", 32256, False), ("uno", 32257, True), ("mega2560", 253953, True),
    ("leonardo", 28672, False), ("leonardo", 28673, True),
])
def test_the_image_must_end_below_the_bootloader(key, end, refused):
    found = [(0, b"\x0c" * 16), (end - 4, b"\x00" * 4)]
    preset = avr.target(key)
    if not refused:
        avr.check_fit(found, preset)
        return
    with pytest.raises(PlanError) as caught:
        avr.check_fit(found, preset)
    assert f"{end:,}" in str(caught.value) and f"{preset.room:,}" in str(caught.value)


@pytest.mark.parametrize("output, message", [
    ("avrdude: device signature = 0x1e9406 (probably m168)", "This board is ATmega168, not ATmega328P"),
    ("avrdude: Device signature = 0x1e9514", "This board is signature 1E 95 14, not ATmega328P"),
    ("avrdude error: programmer is not responding", "signature could not be read"),
])
def test_a_signature_other_than_the_parts_stops_the_job(output, message):
    with pytest.raises(NotVerified, match=message):
        avr.check_signature(avr.signature(output), avr.PARTS["atmega328p"])


def test_the_parts_signature_passes():
    avr.check_signature(avr.signature("avrdude: device signature = 0x1e950f (probably m328p)"),
                        avr.PARTS["atmega328p"])


@pytest.mark.parametrize("output, accepted", [
    ("avrdude version 7.1, URL: <https://github.com/avrdudes/avrdude>", True),
    ("avrdude version 8.0, https://github.com/avrdudes/avrdude", True),
    ("avrdude version 6.3, URL: <http://savannah.nongnu.org/projects/avrdude/>", False),
    ("", False),
])
def test_avrdude_version_gate(output, accepted):
    if accepted:
        avr.version(output)
    else:
        with pytest.raises(NotVerified):
            avr.version(output)


@pytest.mark.parametrize("family, chip, refused", [
    (0xE48BFF56, "RP2040", False), (0xE48BFF57, "RP2040", False), (0xE48BFF57, "RP2350", False),
    (0xE48BFF59, "RP2350", False), (0xE48BFF5A, "RP2350", False), (0xE48BFF5B, "RP2350", False),
    (0xE48BFF59, "RP2040", True), (0xE48BFF56, "RP2350", True), (None, "RP2040", True),
])
def test_the_uf2_family_must_suit_the_chip(family, chip, refused):
    if refused:
        with pytest.raises(NotVerified, match=f"the board is {chip}$"):
            rp2.check_family(family, chip)
    else:
        rp2.check_family(family, chip)


@pytest.mark.parametrize("output, chip, flash", [
    ("Device Information\n type:                  RP2040\n flash size:            2048K\n",
     "RP2040", 2 << 20),
    ("Device Information\n type:                  RP2350\n package:  QFN60\n"
     " flash size:            16M\n", "RP2350", 16 << 20),
])
def test_picotool_info_names_chip_and_flash(output, chip, flash):
    assert rp2.info(output) == rp2.Chip(chip, flash)


@pytest.mark.parametrize("output, message", [
    ("No accessible RP-series devices in BOOTSEL mode were found.\n", "not confirmed"),
    ("RP2040 device at bus 1, address 4:\n type: RP2040\n flash size: 2048K\n"
     "RP2040 device at bus 1, address 5:\n type: RP2040\n flash size: 2048K\n", "Several boards"),
])
def test_picotool_info_without_one_board(output, message):
    with pytest.raises(NotVerified, match=message):
        rp2.info(output)


@pytest.mark.parametrize("start, length, refused", [
    (0x10000000, 2 << 20, False), (0x10000000 + (2 << 20) - 4, 8, True), (0x20000000, 4, True),
])
def test_the_image_must_lie_in_the_boards_flash(start, length, refused):
    found = [(start, bytes(length))]
    if refused:
        with pytest.raises(NotVerified, match="beyond the board's 2048 KiB of flash"):
            rp2.check_flash(found, 2 << 20)
    else:
        rp2.check_flash(found, 2 << 20)


@pytest.mark.parametrize("text, chip", [
    ("UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n", "RP2040"),
    ("UF2 Bootloader v1.0\r\nModel: Raspberry Pi RP2350\r\nBoard-ID: RP2350\r\n", "RP2350"),
    ("UF2 Bootloader v1.0\nModel: Adafruit Feather M4\nBoard-ID: SAMD51J19A-Feather-v0\n", ""),
    (None, ""),
])
def test_a_bootsel_drive_is_known_by_its_info_file(tmp_path, text, chip):
    if text is not None:
        (tmp_path / "INFO_UF2.TXT").write_bytes(text.encode())
    assert rp2.drive_chip(tmp_path) == chip
    assert rp2.drives([tmp_path]) == ([(tmp_path, chip)] if chip else [])


@pytest.mark.parametrize("pid, name", [
    (0x0003, "Raspberry Pi RP2040 in BOOTSEL mode"), (0x000F, "Raspberry Pi RP2350 in BOOTSEL mode"),
    (0x000A, "Raspberry Pi RP2040"), (0x0009, "Raspberry Pi RP2350"),
    (0x0005, "Raspberry Pi board (MCU unknown)"),  # MicroPython's own product id
    (0x000C, "Serial interface (MCU unknown)"),
])
def test_raspberry_pi_boards_are_named_from_their_usb_identity(pid, name):
    assert autodetect.interface_hint(Device("/dev/ttyACM0", "Board CDC", 0x2E8A, pid)) == name
