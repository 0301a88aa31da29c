"""Storing an icon: what lands in the assets folder, and the conversion path of the program."""
from __future__ import annotations

import io
import struct
import sys
from collections.abc import Callable
from pathlib import Path

import pytest
from PIL import Image

from fetch_brand_support import (  # noqa: F401 (fixtures)
    PNG_SIGNATURE, SVG_OPEN, embedding_svg, fonts, large_png, load_fetcher, make_ico, make_png, nested_svg,
    run_fetcher, tree,
)

fetch_brand = load_fetcher()

ICO = make_ico(make_png(), make_png(16, 16))
SMALL_PNG = make_png(32, 32)
SIZES = [(size, size) for size in (16, 24, 32, 48, 64, 128, 256)]


def picture(kind: str, size: tuple[int, int]) -> bytes:
    """An opaque red picture of the given format and size."""
    buffer = io.BytesIO()
    Image.new("RGB", size, (255, 0, 0)).save(buffer, format=kind)
    return buffer.getvalue()


def svg(width: str, height: str) -> bytes:
    return (
        f'<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="{width}" '
        f'height="{height}"><rect width="{width}" height="{height}" fill="#ff0000"/></svg>'
    ).encode()


def overlong_ico() -> bytes:
    """Three images whose last directory entry runs past the end: not stored as it is."""
    images = [picture("PNG", (side, side)) for side in (16, 48, 24)]
    return make_ico(*images, sizes=[len(images[0]), len(images[1]), len(images[2]) + 1])


def files(folder: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


def ico_images(ico: bytes) -> list[bytes]:
    count = struct.unpack_from("<H", ico, 4)[0]
    images = []
    for entry in range(6, 6 + 16 * count, 16):
        size, offset = struct.unpack_from("<II", ico, entry + 8)
        images.append(ico[offset:offset + size])
    return images


def source_json(source: str) -> bytes:
    return b'{\n  "source": "' + source.encode("ascii") + b'"\n}'


@pytest.mark.parametrize(
    "data, stored",
    [
        pytest.param(ICO, {"tuftwillow.ico": ICO, "tuftwillow.png": b"earlier"}, id="ico kept as it is"),
        pytest.param(
            SMALL_PNG,
            {"tuftwillow.ico": fetch_brand.png_to_ico(SMALL_PNG), "tuftwillow.png": SMALL_PNG},
            id="small png wrapped",
        ),
    ],
)
def test_save_without_image_library(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str],
    data: bytes, stored: dict[str, bytes],
) -> None:
    monkeypatch.setitem(sys.modules, "PIL", None)
    (tmp_path / "tuftwillow.png").write_bytes(b"earlier")
    fetch_brand.save(data, "https://tuftwillow.com/favicon.ico", tmp_path)
    assert files(tmp_path) == {
        **stored, "source.json": source_json("https://tuftwillow.com/favicon.ico"),
    }
    assert capsys.readouterr().out == "TuftWillow icon prepared from https://tuftwillow.com/favicon.ico\n"


@pytest.mark.parametrize(
    "source, expected",
    [
        ("https://www.tuftwillow.com/static/icon.ico",
         b'{\n  "source": "https://www.tuftwillow.com/static/icon.ico"\n}'),
        ("User-supplied original: ic\u00f4ne \u6a39.ico",
         b'{\n  "source": "User-supplied original: ic\\u00f4ne \\u6a39.ico"\n}'),
        ('User-supplied original: say "hi".ico',
         b'{\n  "source": "User-supplied original: say \\"hi\\".ico"\n}'),
    ],
)
def test_source_json_bytes(tmp_path: Path, source: str, expected: bytes) -> None:
    assets = tmp_path / "assets"
    fetch_brand.save(ICO, source, assets)
    assert (assets / "source.json").read_bytes() == expected


@pytest.mark.parametrize(
    "data, blocked, error",
    [
        pytest.param(make_ico(make_png(), count=200), False, Image.UnidentifiedImageError,
                     id="ico claiming more images than it holds"),
        pytest.param(b"plain text, not a picture", False, Image.UnidentifiedImageError, id="junk"),
        pytest.param(make_png(512, 512), True, ImportError, id="large png without image library"),
    ],
)
def test_failed_conversion_stores_nothing(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, data: bytes, blocked: bool, error: type,
) -> None:
    if blocked:
        monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(error):
        fetch_brand.save(data, "https://tuftwillow.com/favicon.ico", tmp_path)
    assert files(tmp_path) == {}


def check_converted(assets: Path) -> Image.Image:
    """The converted files: a 256 x 256 RGBA PNG, and the seven-size ICO of PNG images."""
    ico = (assets / "tuftwillow.ico").read_bytes()
    assert fetch_brand.valid_ico(ico)
    images = ico_images(ico)
    assert all(image.startswith(PNG_SIGNATURE) for image in images)
    assert sorted(Image.open(io.BytesIO(image)).size for image in images) == SIZES
    converted = Image.open(assets / "tuftwillow.png")
    assert (converted.format, converted.mode, converted.size) == ("PNG", "RGBA", (256, 256))
    return converted


@pytest.mark.parametrize(
    "name, data, box",
    [
        pytest.param("big.png", picture("PNG", (512, 512)), (0, 0, 256, 256), id="512 png"),
        pytest.param("wide.png", picture("PNG", (600, 300)), (0, 64, 256, 192), id="wide png"),
        pytest.param("tiny.gif", picture("GIF", (16, 16)), (120, 120, 136, 136), id="16 gif not enlarged"),
        pytest.param("odd.bmp", picture("BMP", (15, 9)), (120, 123, 135, 132), id="odd sizes rounded down"),
        pytest.param("overlong.ico", overlong_ico(), (104, 104, 152, 152), id="ico from its largest image"),
        pytest.param("logo.svg", svg("40", "20"), (0, 64, 256, 192), id="svg"),
        pytest.param("tall.svg", svg("10", "40"), (96, 0, 160, 256), id="tall svg"),
    ],
)
def test_user_supplied_picture_is_converted(
    tree: Path, fonts: Path, name: str, data: bytes, box: tuple[int, int, int, int],
) -> None:
    original = tree.parent / name
    original.write_bytes(data)
    run = run_fetcher(tree, str(original), fonts=fonts)
    assert (run.returncode, run.stdout) == (0, f"TuftWillow icon prepared from User-supplied original: {name}\n")
    converted = check_converted(tree)
    assert converted.getbbox() == box
    centre = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    assert converted.getpixel(centre) == (255, 0, 0, 255)
    assert (tree / "source.json").read_bytes() == source_json(f"User-supplied original: {name}")


def test_user_supplied_small_png_is_kept_without_image_library(tree: Path) -> None:
    original = tree.parent / "icon.png"
    original.write_bytes(SMALL_PNG)
    run = run_fetcher(tree, str(original), blocked=("PIL",))
    assert run.returncode == 0, run.stderr
    assert files(tree) == {
        "source.json": source_json("User-supplied original: icon.png"),
        "tuftwillow.ico": fetch_brand.png_to_ico(SMALL_PNG),
        "tuftwillow.png": SMALL_PNG,
    }


@pytest.mark.parametrize(
    "data, blocked, error",
    [
        pytest.param(svg("0", "20"), (), "BrandError: Invalid SVG", id="svg of width 0"),
        pytest.param(b"<svg this is not a drawing", (), "BrandError: Invalid SVG", id="broken svg"),
        pytest.param(svg("40", "20"), ("svglib",), "No module named 'svglib'", id="svg without renderer"),
        pytest.param(picture("PNG", (512, 512)), ("PIL",), "No module named 'PIL'", id="png without image library"),
    ],
)
def test_user_supplied_failure(tree: Path, fonts: Path, data: bytes, blocked: tuple[str, ...], error: str) -> None:
    original = tree.parent / "icon.bin"
    original.write_bytes(data)
    run = run_fetcher(tree, str(original), fonts=fonts, blocked=blocked)
    assert run.returncode != 0
    assert run.stderr.startswith("Traceback") and run.stderr.rstrip().endswith(error)
    assert not tree.exists() or files(tree) == {}


def clipped_svg(shapes: int, fan: int) -> bytes:
    """Every shape clipped by a path whose group holds `fan` references."""
    return (f'{SVG_OPEN}<defs><path id="p" d="M0 0h9v9z"/><g id="many">' + '<use xlink:href="#p"/>' * fan
            + '</g><clipPath id="c"><use xlink:href="#many"/></clipPath></defs>'
            + '<rect width="9" height="9" style="fill:red;clip-path:url(#c)"/>' * shapes + "</svg>").encode()


def icon_of(png: bytes) -> bytes:
    """An ICO claiming 256 x 256 pixels for whatever PNG it holds, and one byte more: not stored
    as it is, so the image library reads it."""
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png) + 1, 22) + png


TOO_LARGE = "Picture exceeds 8192 x 8192 pixels"
TOO_DEEP = "SVG references nest too deeply"
TOO_FAR = "SVG references expand too far"


@pytest.mark.parametrize(
    "name, make, error",
    [
        pytest.param("nested.svg", lambda: nested_svg(6, 10), TOO_DEEP, id="1.6 KB svg of a million copies"),
        pytest.param("loop.svg", lambda: f'{SVG_OPEN}<use id="u" xlink:href="#u"/></svg>'.encode(), TOO_DEEP,
                     id="svg referring to itself"),
        pytest.param("wide.svg", lambda: nested_svg(2, 200), TOO_FAR, id="svg of 40,000 copies two deep"),
        pytest.param("heavy.svg", lambda: nested_svg(1, 60, "M0 0" + " l1 1" * 4000), TOO_FAR,
                     id="svg copying a long path"),
        pytest.param("clipped.svg", lambda: clipped_svg(200, 100), TOO_FAR, id="svg clip path copied per shape"),
        pytest.param("huge.png", lambda: large_png(13000, 13000),
                     "Picture of 13000 x 13000 pixels exceeds 8192 x 8192", id="13000 x 13000 png"),
        pytest.param("long.png", lambda: large_png(8193, 1), "Picture of 8193 x 1 pixels exceeds 8192 x 8192",
                     id="png one pixel too wide"),
        pytest.param("inside.ico", lambda: icon_of(large_png(9000, 9000)),
                     "Picture of 9000 x 9000 pixels exceeds 8192 x 8192", id="large png inside an ico"),
        pytest.param("inside.svg", lambda: embedding_svg(large_png(9000, 9000)), TOO_LARGE,
                     id="large png inside an svg"),
    ],
)
def test_hostile_picture_is_refused_before_it_is_drawn(
    tree: Path, fonts: Path, name: str, make: Callable[[], bytes], error: str,
) -> None:
    original = tree.parent / name
    original.write_bytes(make())
    run = run_fetcher(tree, str(original), fonts=fonts)
    assert run.returncode != 0
    assert run.stderr.rstrip().endswith(f"BrandError: {error}"), run.stderr[-2000:]
    assert not tree.exists() or files(tree) == {}


@pytest.mark.parametrize(
    "name, make, point, colour",
    [
        pytest.param("edge.png", lambda: large_png(8192, 64), (128, 128), (0, 0, 0, 255), id="png 8192 wide"),
        pytest.param("print.png", lambda: large_png(8192, 8192), (128, 128), (0, 0, 0, 255), id="png 8192 x 8192"),
        # The path is a triangle from (1, 1) over (5, 1) to (5, 5), four times larger here.
        pytest.param("reused.svg", lambda: nested_svg(2, 20), (16, 8), (0, 0, 0, 255), id="svg of 400 copies"),
        pytest.param("embedded.svg", lambda: embedding_svg(make_png(8, 8)), (128, 128), (128, 128, 128, 255),
                     id="svg with a picture"),
    ],
)
def test_pictures_within_the_limits_are_converted_leaving_no_temporary_files(
    tree: Path, fonts: Path, tmp_path: Path, name: str, make: Callable[[], bytes],
    point: tuple[int, int], colour: tuple[int, int, int, int],
) -> None:
    original = tree.parent / name
    original.write_bytes(make())
    temp = tmp_path / "temp"
    temp.mkdir()
    run = run_fetcher(tree, str(original), fonts=fonts, temp=temp)
    assert run.returncode == 0, run.stderr
    assert check_converted(tree).getpixel(point) == colour
    assert list(temp.iterdir()) == []
