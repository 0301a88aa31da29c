"""The fetcher's pure checks: official addresses, ICO and PNG structure, the PNG wrapper, icon links."""
from __future__ import annotations

import struct

import pytest

from fetch_brand_support import PNG_SIGNATURE, bitmap, chunk, load_fetcher, make_ico, make_png

fetch_brand = load_fetcher()


def patched(data: bytes, offset: int, fmt: str, *values: int) -> bytes:
    changed = bytearray(data)
    struct.pack_into(fmt, changed, offset, *values)
    return bytes(changed)


@pytest.mark.parametrize(
    "address, expected",
    [
        ("https://tuftwillow.com/", True),
        ("https://www.tuftwillow.com/img/logo.png", True),
        ("HTTPS://TuftWillow.COM/favicon.ico", True),
        ("https://user:secret@tuftwillow.com:8443/x", True),
        ("http://tuftwillow.com/favicon.ico", False),
        ("ftp://tuftwillow.com/favicon.ico", False),
        ("https://cdn.tuftwillow.com/favicon.ico", False),
        ("https://tuftwillow.com.elsewhere.example/", False),
        ("https://tuftwillow.com@elsewhere.example/", False),
        ("https://elsewhere.example/?next=https://tuftwillow.com/", False),
        ("//tuftwillow.com/favicon.ico", False),
        ("/favicon.ico", False),
        ("data:image/png;base64,iVBORw0KGgo=", False),
        ("https://[::1/", False),
        ("", False),
    ],
)
def test_official(address: str, expected: bool) -> None:
    assert fetch_brand.official(address) is expected


ICO_PNG = make_ico(make_png())


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(ICO_PNG, True, id="png image"),
        *[pytest.param(make_ico(bitmap(size)), True, id=f"bitmap header {size}")
          for size in (40, 52, 56, 108, 124)],
        pytest.param(make_ico(make_png(), bitmap(40)), True, id="two images"),
        pytest.param(make_ico(bitmap(40, length=40)), True, id="bitmap of exactly 40 bytes"),
        pytest.param(make_ico(bitmap(12)), False, id="core bitmap header"),
        pytest.param(make_ico(bitmap(40, length=39)), False, id="bitmap shorter than its header"),
        pytest.param(make_ico(b"GIF89a" + bytes(40)), False, id="image neither png nor bitmap"),
        pytest.param(make_ico(make_png(), b"junk" * 20), False, id="second image bad"),
        pytest.param(patched(ICO_PNG, 2, "<H", 2), False, id="cursor"),
        pytest.param(patched(ICO_PNG, 0, "<H", 1), False, id="reserved not zero"),
        pytest.param(patched(ICO_PNG, 4, "<H", 0), False, id="no images"),
        pytest.param(patched(ICO_PNG, 4, "<H", 200), False, id="directory past the end"),
        pytest.param(make_ico(make_png(), sizes=[0]), False, id="image size zero"),
        pytest.param(make_ico(make_png(), sizes=[4]), False, id="image shorter than the png signature"),
        pytest.param(patched(ICO_PNG, 18, "<I", 21), False, id="image inside the directory"),
        pytest.param(make_ico(make_png(), sizes=[len(make_png()) + 1]), False, id="image past the end"),
        pytest.param(ICO_PNG[:21], False, id="shorter than 22 bytes"),
        pytest.param(make_png(), False, id="a png"),
    ],
)
def test_valid_ico(data: bytes, expected: bool) -> None:
    assert fetch_brand.valid_ico(data) is expected


PNG = make_png()
IHDR_END = 8 + 25


@pytest.mark.parametrize(
    "data, expected",
    [
        (make_png(32, 32), (32, 32)),
        (make_png(1, 1), (1, 1)),
        (make_png(256, 256), (256, 256)),
        (make_png(256, 3), (256, 3)),
        (make_png(512, 512), "PNG requires resizing"),
        (make_png(257, 16), "PNG requires resizing"),
        (patched(PNG, 16, ">I", 0), "PNG requires resizing"),
        (PNG[:32], "Not a PNG"),
        (b"\x89PNG\r\n\x1a\x00" + PNG[8:], "Not a PNG"),
        (PNG_SIGNATURE + chunk(b"gAMA", bytes(25)) + PNG[8:], "Not a PNG"),
        (PNG[:-5], "Incomplete PNG"),
        (PNG[:-20], "Truncated PNG"),
        (patched(PNG, IHDR_END + 8, "B", PNG[IHDR_END + 8] ^ 1), "Invalid PNG checksum"),
        (PNG[:IHDR_END] + chunk(b"IEND"), "Incomplete PNG"),
        (PNG[:IHDR_END] + chunk(b"IEND") + PNG[IHDR_END:-12], "Incomplete PNG"),
        (PNG + b"trailing", "Incomplete PNG"),
        (PNG + chunk(b"tEXt", b"after the end"), "Incomplete PNG"),
        (PNG[:-12] + chunk(b"IEND", b"x"), "Incomplete PNG"),
    ],
    ids=lambda value: None if isinstance(value, bytes) else str(value),
)
def test_png_size(data: bytes, expected: tuple[int, int] | str) -> None:
    if isinstance(expected, str):
        with pytest.raises(fetch_brand.BrandError, match=f"^{expected}$"):
            fetch_brand.png_size(data)
    else:
        assert fetch_brand.png_size(data) == expected


@pytest.mark.parametrize("width, height", [(32, 32), (256, 256), (256, 17), (1, 255)])
def test_png_to_ico_wraps_the_png_unchanged(width: int, height: int) -> None:
    png = make_png(width, height)
    ico = fetch_brand.png_to_ico(png)
    assert struct.unpack("<HHHBBBBHHII", ico[:22]) == (
        0, 1, 1, width % 256, height % 256, 0, 0, 1, 32, len(png), 22,
    )
    assert ico[22:] == png
    assert fetch_brand.valid_ico(ico)


def test_png_to_ico_refuses_what_needs_resizing() -> None:
    with pytest.raises(fetch_brand.BrandError, match="^PNG requires resizing$"):
        fetch_brand.png_to_ico(make_png(512, 512))


@pytest.mark.parametrize(
    "html, expected",
    [
        ('<link rel="icon" href="/a.png">', ["/a.png"]),
        ('<LINK REL="Shortcut Icon" HREF="/b.ico"/>', ["/b.ico"]),
        ('<link rel="\n apple-touch-icon\t" href="t.png">', ["t.png"]),
        ('<link rel="fluid-icon" href="/c.png">', []),
        ('<link rel="icon" href="">', []),
        ('<link rel="icon">', []),
        ('<link href="/d.png">', []),
        ('<link rel="stylesheet" href="s.css">', []),
        ('<a rel="icon" href="a.png">logo</a>', []),
        ('<body><div><link rel=icon href=deep.png></div></body>', ["deep.png"]),
        ('<link rel="icon" href="/i.png?a=1&amp;b=2">', ["/i.png?a=1&b=2"]),
        (
            '<link rel="apple-touch-icon-precomposed" href="p.png">'
            '<link rel="mask-icon" href="m.svg"><link rel="icon" href="p.png">',
            ["p.png", "m.svg", "p.png"],
        ),
    ],
)
def test_icon_links(html: str, expected: list[str]) -> None:
    parser = fetch_brand.IconLinks()
    parser.feed(html)
    parser.close()
    assert parser.links == expected
