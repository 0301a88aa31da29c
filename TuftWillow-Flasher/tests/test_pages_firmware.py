"""Firmware Tools page: the text-exact report of an analysed file."""

from __future__ import annotations

import hashlib
import threading
import time

import pytest

from tuftwillow.errors import FormatError
from tuftwillow.formats import Image, inspect_file, merge_ranges
from tuftwillow.ui.dialogs import FIRMWARE_TYPES
from tuftwillow.ui import firmware, flash
from tuftwillow.ui.memmap import SPAN_LIMIT
from tuftwillow.texts import report
from tuftwillow.ui.widgets import put

from builds_support import arm_elf, avr_elf, srec_hex
from formats_support import UF2_FAMILY, hex_image, uf2_block, uf2_image
from pages_support import app as window, button, dialogs, host, store, text_of  # noqa: F401


@pytest.fixture
def app(host):
    return host("Firmware Tools")

HEX_3_BYTES = b":020000040800F2\n:03000000010203F7\n:00000001FF\n"


def analysed(app, dialogs, path):
    dialogs.files.append(str(path))
    button(app.pages["Firmware Tools"], "Analyze firmware\u2026").invoke()
    return text_of(app.pages["Firmware Tools"].fw_output)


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
    put(app.pages["Firmware Tools"].fw_output, "earlier report")
    path = tmp_path / name
    path.write_bytes(content)
    assert analysed(app, dialogs, path) == message


def test_cancelled_dialog_keeps_the_view(app, dialogs):
    put(app.pages["Firmware Tools"].fw_output, "earlier report")
    app.pages["Firmware Tools"].analyze()
    assert text_of(app.pages["Firmware Tools"].fw_output) == "earlier report"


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
                  detail="ELF machine 9999", machine=9999)
    assert report("fw.elf", image).split("\n")[5] == "ELF machine 9999"


def spoiled_hex(folder, name, line_end=b"\n", blank_lines=0, spoil=None):
    """srec_cat's HEX of 100 bytes at 0x08000000, with its third record replaced by `spoil`."""
    lines = srec_hex(folder, bytes(range(100)), 0x08000000).read_bytes().splitlines()
    if spoil is not None:
        lines[2] = spoil
    path = folder / name
    path.write_bytes(line_end * blank_lines + line_end.join(lines) + line_end)
    return path


def spoiled_uf2(folder, name, blocks):
    path = folder / name
    path.write_bytes(b"".join(blocks))
    return path


UF2_ARGS = dict(flags=UF2_FAMILY, family=0xE48BFF56)
FAILURES = {
    # name: (file writer, message as the analysis gives it, where)
    "hex checksum": (lambda f: spoiled_hex(f, "a.hex", spoil=b":0400100000000000FF"),
                     "Intel HEX checksum or length invalid", "line 3"),
    "hex CR LF and blank lines": (
        lambda f: spoiled_hex(f, "b.hex", b"\r\n", 2, spoil=b"garbage"),
        "Invalid Intel HEX record", "line 5"),
    "hex non-ASCII": (lambda f: spoiled_hex(f, "c.hex", spoil=b":10\xe9"),
                      "Intel HEX file contains non-ASCII data", "line 3"),
    "hex record type": (lambda f: spoiled_hex(f, "d.hex", spoil=b":00000006FA"),
                        "Unsupported or invalid HEX record", "line 3"),
    "hex without end": (lambda f: srec_hex(f, b"", 0), "HEX missing EOF or data", None),
    "uf2 magic": (lambda f: spoiled_uf2(f, "e.uf2", [
        uf2_block(0x10000000 + 256 * n, 256, n, 3, magic=(1, 2, 3) if n == 2 else None,
                  **UF2_ARGS) for n in range(3)]), "Invalid UF2 magic", "block 2"),
    "uf2 duplicate": (lambda f: spoiled_uf2(f, "f.uf2", [
        uf2_block(0x10000000 + 256 * n, 256, min(n, 1), 3, **UF2_ARGS) for n in range(3)]),
        "Invalid UF2 block numbering or payload", "block 2"),
    "uf2 families": (lambda f: spoiled_uf2(f, "g.uf2", [
        uf2_block(0x10000000, 256, 0, 3, **UF2_ARGS),
        uf2_block(0x10000100, 256, 1, 3, flags=0),
        uf2_block(0x10000200, 256, 2, 3, flags=UF2_FAMILY, family=0x68ED2B88)]),
        "Mixed UF2 families unsupported", "block 2"),
}


@pytest.mark.parametrize("name", FAILURES)
def test_hex_and_uf2_failures_say_where(window, dialogs, tmp_path, monkeypatch, name):
    app = window  # the Flash page and Firmware Tools say the same
    write, message, where = FAILURES[name]
    path = write(tmp_path)
    with pytest.raises(FormatError) as caught:
        inspect_file(path)
    assert str(caught.value) == message  # the message itself never changes
    shown = message if where is None else f"{message} ({where})"
    assert analysed(app, dialogs, path) == shown
    app.pages["Flash"].source.set(str(path))
    app.pages["Flash"].analyze_source()
    assert app.pages["Flash"].inspect_text.get() == shown

    for module in (flash, firmware):  # as a file over 8 MiB is: on a worker
        monkeypatch.setattr(module, "takes_long", lambda _path: True)
    assert analysed(app, dialogs, path) == "Analysing\u2026"
    pump_until(app, lambda: text_of(app.pages["Firmware Tools"].fw_output) != "Analysing\u2026")
    assert text_of(app.pages["Firmware Tools"].fw_output) == shown
    app.pages["Flash"].analyze_source()
    pump_until(app, lambda: not app.pages["Flash"].analysing)
    assert app.pages["Flash"].inspect_text.get() == shown


@pytest.mark.parametrize("count, tail", [(1000, None), (1001, "\u2026 and 1 more ranges"),
                                         (250_000, "\u2026 and 249000 more ranges")])
def test_report_lists_the_first_thousand_ranges(count, tail):
    ranges = merge_ranges((2 * n, 2 * n + 1) for n in range(count))
    lines = report("fw.hex", Image("HEX", count, "ab" * 32, ranges)).split("\n")
    assert lines[8] == "0x00000000 \u2013 0x00000001 (1 bytes)"
    assert lines[1007] == "0x000007ce \u2013 0x000007cf (1 bytes)"
    assert lines[1008:] == ([] if tail is None else [tail])


def over_8_mib(path):
    with open(path, "wb") as file:
        file.truncate(8 * 1024 * 1024 + 1)
    return "Type: BIN\nData: 8388609 bytes"


def many_records(path):
    """Well under 8 MiB, but more records than the window's thread may walk."""
    path.write_bytes(hex_image((3 * number, b"\xa5") for number in range(30_000)))
    return "Type: HEX\nData: 30000 bytes"


@pytest.mark.parametrize("write", [over_8_mib, many_records])
def test_costly_file_is_analysed_on_a_worker_and_the_newest_choice_wins(app, dialogs, tmp_path,
                                                                        monkeypatch, write):
    large = tmp_path / "large.bin"
    shown = write(large)
    small = tmp_path / "small.hex"
    small.write_bytes(HEX_3_BYTES)
    gate = threading.Event()

    def held(path):
        assert threading.current_thread() is not threading.main_thread(), \
            "a costly file is analysed on the window's thread"
        assert gate.wait(10)
        return inspect_file(path)

    monkeypatch.setattr(firmware, "inspect_file", held)
    assert analysed(app, dialogs, large) == "Analysing\u2026"
    monkeypatch.setattr(firmware, "inspect_file", inspect_file)
    assert analysed(app, dialogs, small).startswith(f"{small}\n\nType: HEX")  # at once
    gate.set()
    pump_until(app, lambda: not any(t.name.startswith("analysis") for t in threading.enumerate()))
    assert text_of(app.pages["Firmware Tools"].fw_output).startswith(f"{small}\n\nType: HEX")  # the older one is dropped

    assert analysed(app, dialogs, large) == "Analysing\u2026"
    pump_until(app, lambda: text_of(app.pages["Firmware Tools"].fw_output) != "Analysing\u2026")
    assert text_of(app.pages["Firmware Tools"].fw_output).startswith(f"{large}\n\n{shown}")


def pump_until(app, check, timeout: float = 15.0) -> None:
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "condition not reached in time"
        app.update()
        time.sleep(0.005)
    end = time.monotonic() + 0.3  # and a few passes of the event drain
    while time.monotonic() < end:
        app.update()
        time.sleep(0.005)



def test_map_of_a_scattered_image_joins_neighbours_first():
    ranges = merge_ranges((2 * n, 2 * n + 1) for n in range(250_000))
    spans = firmware.map_spans("fw.hex", Image("HEX", len(ranges), "ab" * 32, ranges))
    assert len(spans) == SPAN_LIMIT
    assert (spans[0].start, spans[-1].end) == (0, 2 * 249_999 + 1)
    assert sum(span.parts for span in spans) == sum(span.data for span in spans) == 250_000
