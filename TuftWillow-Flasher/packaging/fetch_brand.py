"""Fetch the official TuftWillow website icon and store it as the application's icon files.

Run without arguments to fetch from the website, or with the path of an icon file to store
that file instead. Nothing is ever drawn as a substitute: either a real icon is stored or the
run fails.
"""
from __future__ import annotations

import io
import json
import struct
import sys
import urllib.request
import zlib
from collections.abc import Sequence
from html.parser import HTMLParser
from pathlib import Path
from typing import TYPE_CHECKING
from urllib.parse import urljoin, urlsplit

if TYPE_CHECKING:
    from PIL.Image import Image as Picture

SITE = "https://tuftwillow.com/"
ALLOWED_HOSTS = frozenset({"tuftwillow.com", "www.tuftwillow.com"})
ASSETS = Path(__file__).resolve().parent.parent / "assets"
MAX_BYTES = 8 * 1024 * 1024
USER_AGENT = "TuftWillowFlasher/0.1.3"
TIMEOUT = 15
CONVENTIONAL = ("favicon.ico", "favicon.png", "apple-touch-icon.png", "favicon.svg")
ICON_RELS = frozenset({"icon", "apple-touch-icon", "apple-touch-icon-precomposed", "mask-icon"})
ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)
CANVAS = 256
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
BITMAP_HEADER_SIZES = frozenset({40, 52, 56, 108, 124})
FAILURE = (
    "Official website icon unavailable. Download the original icon manually and run: "
    "python packaging/fetch_brand.py PATH_TO_ICON. No substitute icon will be generated."
)


class BrandError(Exception):
    """An icon could not be fetched or stored; the text is shown as it stands."""


def official(address: str) -> bool:
    """True for an HTTPS address on one of the website's own host names."""
    try:
        parts = urlsplit(address)
        return parts.scheme == "https" and parts.hostname in ALLOWED_HOSTS
    except ValueError:
        return False


def fetch(address: str) -> tuple[bytes, str]:
    """Download one official address; returns the bytes and the address after redirects."""
    if not official(address):
        raise BrandError("Not an official TuftWillow HTTPS URL")
    request = urllib.request.Request(address, headers={"User-Agent": USER_AGENT})
    with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
        final = response.geturl()
        if not official(final):
            raise BrandError("Unexpected redirect outside TuftWillow")
        # One byte past the limit is enough to know the asset is too large.
        data = response.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise BrandError("Asset exceeds size limit")
    return data, final


def valid_ico(data: bytes) -> bool:
    """Structural test of an ICO file: header, directory and every image's start."""
    if len(data) < 22 or data[:4] != b"\x00\x00\x01\x00":
        return False
    count = struct.unpack_from("<H", data, 4)[0]
    directory_end = 6 + 16 * count
    if count == 0 or directory_end > len(data):
        return False
    for entry in range(6, directory_end, 16):
        size, offset = struct.unpack_from("<II", data, entry + 8)
        if size == 0 or offset < directory_end or offset + size > len(data):
            return False
        # Read each image's start in place: many entries may share one large image.
        is_png = data.startswith(PNG_SIGNATURE, offset, offset + size)
        is_bitmap = size >= 40 and struct.unpack_from("<I", data, offset)[0] in BITMAP_HEADER_SIZES
        if not (is_png or is_bitmap):
            return False
    return True


def png_size(data: bytes) -> tuple[int, int]:
    """Width and height of a complete, checksum-correct PNG of at most 256 pixels a side."""
    if len(data) < 33 or not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        raise BrandError("Not a PNG")
    width, height = struct.unpack_from(">II", data, 16)
    if not (1 <= width <= CANVAS and 1 <= height <= CANVAS):
        raise BrandError("PNG requires resizing")
    position = 8
    seen_data = False
    while len(data) - position >= 12:
        length = struct.unpack_from(">I", data, position)[0]
        end = position + 12 + length
        if end > len(data):
            raise BrandError("Truncated PNG")
        kind = data[position + 4:position + 8]
        stored = struct.unpack_from(">I", data, end - 4)[0]
        if zlib.crc32(data[position + 4:end - 4]) != stored:
            raise BrandError("Invalid PNG checksum")
        seen_data = seen_data or kind == b"IDAT"
        if kind == b"IEND" and seen_data and length == 0 and end == len(data):
            return width, height
        position = end
    raise BrandError("Incomplete PNG")


def png_to_ico(data: bytes) -> bytes:
    """Wrap a PNG within limits as a one-image ICO, the PNG bytes unchanged."""
    width, height = png_size(data)
    header = struct.pack(
        "<HHHBBBBHHII", 0, 1, 1, width % 256, height % 256, 0, 0, 1, 32, len(data), 22
    )
    return header + data


def convert(data: bytes) -> Picture:
    """Any picture (or SVG drawing) as a 256 x 256 RGBA image, centred, never enlarged."""
    # The image libraries are optional: installation adds them only when a run needs them.
    from PIL import Image

    if b"<svg" in data[:4096].lower():
        data = render_svg(data)
    # Pillow opens an icon at its largest image by area, the one to scale down from.
    with Image.open(io.BytesIO(data)) as opened:
        picture = opened.convert("RGBA")
    picture.thumbnail((CANVAS, CANVAS), Image.Resampling.LANCZOS, reducing_gap=None)
    canvas = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    offset = ((CANVAS - picture.width) // 2, (CANVAS - picture.height) // 2)
    canvas.alpha_composite(picture, offset)
    return canvas


def render_svg(data: bytes) -> bytes:
    """Render an SVG drawing to PNG with its larger side at 256 units."""
    from reportlab.graphics import renderPM
    from svglib.svglib import svg2rlg

    try:
        drawing = svg2rlg(io.BytesIO(data))
    except Exception as error:
        raise BrandError("Invalid SVG") from error
    if drawing is None or not drawing.width or not drawing.height:
        raise BrandError("Invalid SVG")
    factor = CANVAS / max(drawing.width, drawing.height)
    drawing.width, drawing.height = drawing.width * factor, drawing.height * factor
    drawing.scale(factor, factor)
    return renderPM.drawToString(drawing, fmt="PNG")


def save(data: bytes, source: str, folder: Path = ASSETS) -> None:
    """Store an icon as tuftwillow.ico (and tuftwillow.png where there is one), then source.json."""
    folder.mkdir(exist_ok=True)
    files: dict[str, bytes] = {}
    if valid_ico(data):
        files["tuftwillow.ico"] = data
    else:
        try:
            files["tuftwillow.ico"] = png_to_ico(data)
            files["tuftwillow.png"] = data
        except BrandError:
            picture = convert(data)
            files["tuftwillow.png"] = encode(picture, "PNG")
            files["tuftwillow.ico"] = encode(
                picture, "ICO", sizes=[(size, size) for size in ICO_SIZES]
            )
    for name, content in files.items():
        (folder / name).write_bytes(content)
    (folder / "source.json").write_bytes(json.dumps({"source": source}, indent=2).encode("utf-8"))
    print(f"TuftWillow icon prepared from {source}")


def encode(picture: Picture, kind: str, **options: object) -> bytes:
    buffer = io.BytesIO()
    picture.save(buffer, format=kind, **options)
    return buffer.getvalue()


class IconLinks(HTMLParser):
    """Collects the href of every <link> whose rel names an icon, in document order."""

    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag != "link":
            return
        values = dict(attrs)
        rel = (values.get("rel") or "").lower().split()
        href = values.get("href")
        if href and ICON_RELS.intersection(rel):
            self.links.append(href)


def store_from(address: str) -> bool:
    """Fetch and store one address; a failure is reported and the caller moves on."""
    try:
        data, final = fetch(address)
        save(data, final)
    except Exception as error:
        print(f"Icon unavailable ({address}): {error}")
        return False
    return True


def homepage_links() -> list[str]:
    try:
        page, home = fetch(SITE)
        parser = IconLinks()
        parser.feed(page.decode("utf-8", errors="replace"))
        parser.close()
    except Exception as error:
        print(f"Homepage unavailable: {error}")
        return []
    return [urljoin(home, link) for link in parser.links]


def fetch_icon() -> bool:
    conventional = [urljoin(SITE, name) for name in CONVENTIONAL]
    if any(store_from(address) for address in conventional):
        return True
    links = [link for link in dict.fromkeys(homepage_links()) if link not in conventional]
    return any(store_from(address) for address in links)


def main(argv: Sequence[str]) -> int:
    if len(argv) == 1:
        path = Path(argv[0])
        save(path.read_bytes(), f"User-supplied original: {path.name}")
        return 0
    if fetch_icon():
        return 0
    print(FAILURE, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
