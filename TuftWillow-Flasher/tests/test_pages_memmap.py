"""The memory map under the Firmware Tools report, drawn on a real canvas."""

from __future__ import annotations

import json

import pytest

from tuftwillow.ui.memmap import SPAN_LIMIT, piece_widths
from tuftwillow.ui.widgets import ACCENT, GOLD

from formats_support import hex_image
from pages_support import app, dialogs, store  # noqa: F401


def analysed(app, dialogs, path):
    dialogs.files.append(str(path))
    app.show("Firmware Tools")
    app.deiconify()
    app.pages["Firmware Tools"].analyze()
    app.update()
    return app.pages["Firmware Tools"].fw_map.canvas


def blocks(canvas, tag="block"):
    return [(canvas.coords(item), canvas.itemcget(item, "fill")) for item in canvas.find_withtag(tag)]


@pytest.mark.parametrize("lengths, total", [
    ([4, 0x20000, 11], 600),            # tiny ranges beside a huge gap
    ([1, 1, 1, 1], 600),
    ([10**18, 1, 10**18, 1, 5], 300),
    ([7, 3], 3),                         # the minimum does not fit: equal shares
])
def test_piece_widths_fill_the_width_without_thin_pieces(lengths, total):
    widths = piece_widths(lengths, total, 2)
    assert sum(widths) == pytest.approx(total)
    assert min(widths) >= min(2, total / len(lengths)) - 1e-9


def test_image_with_gaps_draws_blocks_in_address_order(app, dialogs, tmp_path):
    # Three ranges: 16 bytes, 3 bytes far above, 4 KiB further up; the gaps dwarf the data.
    path = tmp_path / "gaps.hex"
    path.write_bytes(hex_image([(0x08000000, bytes(16)), (0x08010000, bytes(3)),
                                (0x08400000, bytes(4096))]))
    canvas = analysed(app, dialogs, path)
    drawn = blocks(canvas)
    assert [fill for _coords, fill in drawn] == [GOLD] * 3
    lefts = [coords[0] for coords, _fill in drawn]
    assert lefts == sorted(lefts)
    for (x0, _y0, x1, _y1), _fill in drawn:
        assert x1 - x0 >= 2
    for (left, _fill), (right, _fill2) in zip(drawn, drawn[1:]):
        assert right[0] - left[2] >= 2  # every gap stays visible
    labels = [canvas.itemcget(item, "text") for item in canvas.find_withtag("label")]
    assert labels[0] == "0x08000000" and labels[-1] == "0x08401000"
    assert blocks(canvas, "overlap") == []


def test_map_follows_the_window_width(app, dialogs, tmp_path):
    path = tmp_path / "one.hex"
    path.write_bytes(hex_image([(0x1000, bytes(64))]))
    app.geometry("1000x760")
    canvas = analysed(app, dialogs, path)
    narrow = blocks(canvas)[0][0][2]
    app.geometry("1300x760")
    app.update()
    assert blocks(canvas)[0][0][2] == pytest.approx(narrow + 300, abs=2)


def test_pointer_over_a_block_shows_its_range(app, dialogs, tmp_path):
    path = tmp_path / "two.hex"
    path.write_bytes(hex_image([(0x08000000, bytes(200)), (0x08100000, bytes(16))]))
    canvas = analysed(app, dialogs, path)
    [info] = canvas.find_withtag("info")
    x0, y0, x1, y1 = blocks(canvas)[0][0]
    canvas.event_generate("<Motion>", x=int((x0 + x1) / 2), y=int((y0 + y1) / 2))
    app.update()
    assert canvas.itemcget(info, "text") == "0x08000000 \u2013 0x080000c8 \u00b7 200 bytes"
    canvas.event_generate("<Motion>", x=int(x1) + 3, y=int(y0) - 8)
    app.update()
    assert canvas.itemcget(info, "text") == ""


def esp_build(folder, files):
    """An ESP-IDF build folder: the images at their paths and flasher_args.json naming them."""
    manifest = {}
    for address, (name, size) in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(b"\xff" * size)
        manifest[address] = name
    (folder / "flasher_args.json").write_text(json.dumps({"flash_files": manifest}))
    return folder


def test_esp_idf_build_draws_every_image_on_one_axis(app, dialogs, tmp_path):
    build = esp_build(tmp_path / "build", {
        "0x0": ("bootloader/bootloader.bin", 0x6590),
        "0x8000": ("partition_table/partition-table.bin", 0xC00),
        "0x10000": ("blink.bin", 0x2BF20),
    })
    canvas = analysed(app, dialogs, build / "bootloader" / "bootloader.bin")
    drawn = blocks(canvas)
    assert len(drawn) == 3 and blocks(canvas, "overlap") == []
    assert [coords[0] for coords, _fill in drawn] == sorted(coords[0] for coords, _fill in drawn)
    x0, y0, x1, y1 = drawn[1][0]
    canvas.event_generate("<Motion>", x=int((x0 + x1) / 2), y=int((y0 + y1) / 2))
    app.update()
    [info] = canvas.find_withtag("info")
    assert canvas.itemcget(info, "text") == \
        "partition-table.bin \u00b7 0x00008000 \u2013 0x00008c00 \u00b7 3,072 bytes"


def test_esp_idf_overlap_is_drawn_in_accent(app, dialogs, tmp_path):
    # A bootloader grown past the partition table's address.
    build = esp_build(tmp_path / "build", {
        "0x0": ("bootloader.bin", 0x9000),
        "0x8000": ("partition-table.bin", 0xC00),
        "0x10000": ("app.bin", 0x1000),
    })
    canvas = analysed(app, dialogs, build / "app.bin")
    [(overlap, fill)] = blocks(canvas, "overlap")
    assert fill == ACCENT
    table = blocks(canvas)[1][0]
    assert overlap[0] == pytest.approx(table[0]) and overlap[2] == pytest.approx(table[2])
    assert canvas.find_overlapping(*overlap)[-1] == canvas.find_withtag("overlap")[0]


def test_raw_image_outside_a_build_and_failures_draw_nothing(app, dialogs, tmp_path):
    path = tmp_path / "gaps.hex"
    path.write_bytes(hex_image([(0x0, bytes(16))]))
    canvas = analysed(app, dialogs, path)
    assert blocks(canvas)
    lone = tmp_path / "lone.bin"
    lone.write_bytes(bytes(64))
    analysed(app, dialogs, lone)
    assert blocks(canvas) == []
    analysed(app, dialogs, path)
    (tmp_path / "bad.hex").write_bytes(b"garbage")
    analysed(app, dialogs, tmp_path / "bad.hex")
    assert canvas.find_all() == ()


def test_many_ranges_are_joined_across_their_narrowest_gaps(app, dialogs, tmp_path):
    # 300 ranges of 4 bytes; every tenth gap is wide, the others narrow.
    chunks = [(i * 0x100 + (i // 10) * 0x100000, bytes(4)) for i in range(300)]
    path = tmp_path / "many.hex"
    path.write_bytes(hex_image(chunks))
    canvas = analysed(app, dialogs, path)
    drawn = [coords for coords, _fill in blocks(canvas)]
    assert 30 <= len(drawn) <= SPAN_LIMIT
    assert all(x1 - x0 >= 2 for x0, _y0, x1, _y1 in drawn)
    assert all(b[0] - a[2] >= 2 for a, b in zip(drawn, drawn[1:]))
    labels = [canvas.itemcget(item, "text") for item in canvas.find_withtag("label")]
    assert (labels[0], labels[-1]) == ("0x00000000", f"0x{chunks[-1][0] + 4:08x}")
    canvas.event_generate("<Motion>", x=int(drawn[0][0]) + 1, y=int(drawn[0][1]) + 2)
    app.update()
    [info] = canvas.find_withtag("info")
    assert canvas.itemcget(info, "text") == "0x00000000 \u2013 0x00000904 \u00b7 40 bytes in 10 ranges"
