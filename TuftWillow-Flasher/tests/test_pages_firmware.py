"""Firmware Tools page: the text-exact report of an analysed file."""

from __future__ import annotations

import hashlib

import pytest

from tuftwillow.formats import Image
from tuftwillow.ui.dialogs import FIRMWARE_TYPES
from tuftwillow.ui.pages import report
from tuftwillow.ui.widgets import put

from builds_support import arm_elf, avr_elf, srec_hex
from formats_support import UF2_FAMILY, uf2_image
from pages_support import app, button, dialogs, store, text_of  # noqa: F401

HEX_3_BYTES = b":020000040800F2\n:03000000010203F7\n:00000001FF\n"


def analysed(app, dialogs, path):
    dialogs.files.append(str(path))
    button(app.pages["Firmware Tools"], "Analyze firmware\u2026").invoke()
    return text_of(app.fw_output)


def test_hex_report(app, dialogs, tmp_path):
    path = tmp_path / "blink.hex"
    path.write_bytes(HEX_3_BYTES)
    assert analysed(app, dialogs, path) == (
        f"{path}\n"
        "\n"
        "Type: HEX\n"
        "Data: 3 bytes\n"
        f"SHA-256: {hashlib.sha256(HEX_3_BYTES).hexdigest()}\n"
        "\n"
        "\n"
        "Memory ranges (exclusive end):\n"
        "0x08000000 \u2013 0x08000003 (3 bytes)"
    )
    assert dialogs.asked == [{"parent": app, "title": "Select file", "filetypes": FIRMWARE_TYPES}]


def test_bin_report_ends_with_the_heading(app, dialogs, tmp_path):
    data = bytes(range(256)) * 40
    path = tmp_path / "app.bin"
    path.write_bytes(data)
    assert analysed(app, dialogs, path) == (
        f"{path}\n\nType: BIN\nData: 10240 bytes\n"
        f"SHA-256: {hashlib.sha256(data).hexdigest()}\n"
        "Raw binary: address and target cannot be inferred\n\n"
        "Memory ranges (exclusive end):\n"
    )


@pytest.mark.parametrize("name, content, message", [
    ("notes.txt", b"hello", "Unsupported image format; no write allowed"),
    ("empty.bin", b"", "Empty firmware file"),
    ("fw.uf2", b"no", "Content does not match expected firmware format"),
])
def test_failure_shows_its_message_alone(app, dialogs, tmp_path, name, content, message):
    put(app.fw_output, "earlier report")
    path = tmp_path / name
    path.write_bytes(content)
    assert analysed(app, dialogs, path) == message


def test_cancelled_dialog_keeps_the_view(app, dialogs):
    put(app.fw_output, "earlier report")
    app.analyze()
    assert text_of(app.fw_output) == "earlier report"


def test_report_ranges_widen_past_32_bits_without_a_final_line_end():
    image = Image(kind="ELF", size=0x20 + 4, sha256="ab" * 32,
                  ranges=((0x0, 0x4), (0xFFFFFFFF_FFFFFFE0, 2**64)), detail="ELF machine 243")
    assert report("fw.elf", image).split("\n")[-3:] == [
        "Memory ranges (exclusive end):",
        "0x00000000 \u2013 0x00000004 (4 bytes)",
        "0xffffffffffffffe0 \u2013 0x10000000000000000 (32 bytes)",
    ]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Firmware from the real toolchains, and UF2 files written from the block layout."""
    folder = tmp_path_factory.mktemp("built")
    files = {"arm": arm_elf(folder), "avr": avr_elf(folder),
             "srec": srec_hex(folder, bytes(range(200)), 0x08004000)}
    for name, family, flags in (("rp2040", 0xE48BFF56, UF2_FAMILY),
                                ("unlisted", 0x12345678, UF2_FAMILY), ("plain", 0, 0)):
        files[name] = folder / f"{name}.uf2"
        files[name].write_bytes(uf2_image(0x10000000, 3, flags=flags, family=family))
    return files


@pytest.mark.parametrize("name, kind, detail, first_range", [
    ("arm", "ELF", "ELF machine 40 (ARM)", "0x08000000 \u2013 "),
    ("avr", "ELF", "ELF machine 83 (AVR)", "0x00000000 \u2013 "),
    ("srec", "HEX", "", "0x08004000 \u2013 0x080040c8 (200 bytes)"),
    ("rp2040", "UF2", "0xe48bff56 (RP2040)", "0x10000000 \u2013 0x10000300 (768 bytes)"),
    ("unlisted", "UF2", "0x12345678", "0x10000000 \u2013 0x10000300 (768 bytes)"),
    ("plain", "UF2", "Unknown family", "0x10000000 \u2013 0x10000300 (768 bytes)"),
])
def test_report_names_the_machine_or_family(app, dialogs, built, name, kind, detail,
                                            first_range):
    lines = analysed(app, dialogs, built[name]).split("\n")
    assert lines[2] == f"Type: {kind}" and lines[3].startswith("Data: ")
    assert lines[5] == detail
    assert lines[6:8] == ["", "Memory ranges (exclusive end):"]
    assert lines[8].startswith(first_range)


def test_unknown_machine_keeps_the_bare_detail():
    image = Image(kind="ELF", size=4, sha256="ab" * 32, ranges=((0, 4),),
                  detail="ELF machine 9999")
    assert report("fw.elf", image).split("\n")[5] == "ELF machine 9999"
