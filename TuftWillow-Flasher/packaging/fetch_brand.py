"""Fetch the official TuftWillow website icon and store it as the application's icon files.

Run without arguments to fetch from the website, or with the path of an icon file to store
that file instead. Nothing is ever drawn as a substitute: either a real icon is stored or the
run fails.
"""
from __future__ import annotations

import http.client
import io
import json
import re
import socket
import ssl
import struct
import sys
import tempfile
import time
import urllib.error
import urllib.request
import warnings
import zlib
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from functools import partial
from html.parser import HTMLParser
from pathlib import Path
from typing import TYPE_CHECKING
from urllib.parse import urljoin, urlsplit

if TYPE_CHECKING:
    from lxml.etree import _Element as Element
    from PIL.Image import Image as Picture

SITE = "https://tuftwillow.com/"
ALLOWED_HOSTS = frozenset({"tuftwillow.com", "www.tuftwillow.com"})
APP = Path(__file__).resolve().parent.parent
ASSETS = APP / "assets"
MAX_BYTES = 8 * 1024 * 1024
# The application's version as its package beside this script states it; read, not imported,
# for this script runs on its own before the application is installed.
VERSION = re.search(r'^__version__ = "([0-9.]+)"$',
                    (APP / "tuftwillow" / "__init__.py").read_text(encoding="utf-8"), re.M)[1]
USER_AGENT = f"TuftWillowFlasher/{VERSION}"
TIMEOUT = 15
# Deadlines in seconds: one address (connecting, redirects, headers and body together),
# and the whole search of fetch mode.
ATTEMPT_SECONDS = 20.0
FETCH_SECONDS = 60.0
# The largest picture decoded, in pixels a side (and in area): downloaded, and given by the
# user (the route the failure message sends users to, for originals of print size).
MAX_SIDE = 4096
MAX_USER_SIDE = 8192
# What <use> and clip-path references may make the SVG renderer copy, on top of the drawing's
# own elements: their nesting, the elements and the bytes of attributes and text.
MAX_REFERENCE_NESTING = 4
MAX_COPIED_ELEMENTS = 10_000
MAX_COPIED_BYTES = 1024 * 1024
XLINK_HREF = "{http://www.w3.org/1999/xlink}href"
CLIP_REFERENCE = re.compile(r"\s*url\(\s*#([^)\s]*)\s*\)")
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


def time_left(deadline: float) -> float:
    """Seconds for the next network wait: the usual timeout, cut short by the deadline."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("timed out")
    return min(TIMEOUT, left)


class DeadlineReader(io.RawIOBase):
    """A connection's incoming bytes; every wait ends by the deadline, however slow the drip."""

    def __init__(self, sock: socket.socket, deadline: float) -> None:
        super().__init__()
        self.sock, self.deadline = sock, deadline
        self.raw = sock.makefile("rb", buffering=0)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: bytearray | memoryview) -> int | None:
        self.sock.settimeout(time_left(self.deadline))
        return self.raw.readinto(buffer)

    def close(self) -> None:
        self.raw.close()
        super().close()


class DeadlineSocket:
    """The part of a socket that the HTTP client uses, bound to a deadline."""

    def __init__(self, sock: socket.socket, deadline: float) -> None:
        self.sock, self.deadline = sock, deadline

    def sendall(self, data: bytes) -> None:
        self.sock.settimeout(time_left(self.deadline))
        self.sock.sendall(data)

    def makefile(self, mode: str) -> io.BufferedReader:
        return io.BufferedReader(DeadlineReader(self.sock, self.deadline))

    def close(self) -> None:
        self.sock.close()


class DeadlineConnection(http.client.HTTPSConnection):
    def __init__(self, *args: object, deadline: float, **kwargs: object) -> None:
        super().__init__(*args, **kwargs)
        self.deadline = deadline

    def connect(self) -> None:
        # Connecting and the TLS handshake each get the time left as their limit.
        self.timeout = time_left(self.deadline)
        super().connect()
        self.sock = DeadlineSocket(self.sock, self.deadline)


class DeadlineHandler(urllib.request.HTTPSHandler):
    """HTTPS for one attempt, redirects included, that ends by the deadline."""

    def __init__(self, deadline: float) -> None:
        self.tls = ssl.create_default_context()
        super().__init__(context=self.tls)
        self.deadline = deadline

    def https_open(self, request: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(partial(DeadlineConnection, deadline=self.deadline), request, context=self.tls)


def fetch(address: str, until: float) -> tuple[bytes, str]:
    """Download one official address; returns the bytes and the address after redirects.

    The attempt ends after ATTEMPT_SECONDS, or at `until` (a time.monotonic value) if sooner.
    """
    if not official(address):
        raise BrandError("Not an official TuftWillow HTTPS URL")
    deadline = min(time.monotonic() + ATTEMPT_SECONDS, until)
    expired = (
        f"Icon search exceeded {FETCH_SECONDS:g} s" if deadline == until
        else f"Download exceeded {ATTEMPT_SECONDS:g} s"
    )
    if deadline <= time.monotonic():
        raise BrandError(expired)
    request = urllib.request.Request(address, headers={"User-Agent": USER_AGENT})
    try:
        with urllib.request.build_opener(DeadlineHandler(deadline)).open(request) as response:
            final = response.geturl()
            if not official(final):
                raise BrandError("Unexpected redirect outside TuftWillow")
            # One byte past the limit is enough to know the asset is too large.
            data = response.read(MAX_BYTES + 1)
    except (TimeoutError, urllib.error.URLError) as error:
        timed_out = isinstance(error, TimeoutError) or isinstance(error.reason, TimeoutError)
        if timed_out and time.monotonic() >= deadline:
            raise BrandError(expired) from error
        raise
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


def convert(data: bytes, limit: int = MAX_SIDE) -> Picture:
    """Any picture (or SVG drawing) as a 256 x 256 RGBA image, centred, never enlarged; one
    of more than `limit` pixels a side is refused from its header."""
    # The image libraries are optional: installation adds them only when a run needs them.
    from PIL import Image

    with pixel_limit(limit):
        if b"<svg" in data[:4096].lower():
            data = render_svg(data)
        with opened_within(data, limit) as opened:
            picture = reduced(opened)
    picture.thumbnail((CANVAS, CANVAS), Image.Resampling.LANCZOS, reducing_gap=None)
    canvas = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    offset = ((CANVAS - picture.width) // 2, (CANVAS - picture.height) // 2)
    canvas.alpha_composite(picture, offset)
    return canvas


# Rows of a large picture converted and reduced at a time.
BAND_ROWS = 256


def too_large(limit: int) -> str:
    return f"Picture exceeds {limit} x {limit} pixels"


def opened_within(data: bytes, limit: int) -> Picture:
    """The picture opened from its header, its size checked before any pixel is decoded.

    Pillow opens an icon at its largest image by area, the one to scale down from."""
    from PIL import Image

    # The area check of pixel_limit would refuse before the size is known.
    saved, Image.MAX_IMAGE_PIXELS = Image.MAX_IMAGE_PIXELS, None
    try:
        opened = Image.open(io.BytesIO(data))
    finally:
        Image.MAX_IMAGE_PIXELS = saved
    width, height = opened.size
    if max(width, height) > limit:
        opened.close()
        raise BrandError(f"Picture of {width} x {height} pixels exceeds {limit} x {limit}")
    return opened


def reduced(opened: Picture) -> Picture:
    """The picture in RGBA, averaged down in blocks of whole pixels to less than four times
    CANVAS a side, a band of rows at a time: the decoded picture stays the only large copy
    (8192 x 8192 pixels are 268 MB in RGBA, and a conversion would copy them whole)."""
    from PIL import Image

    factor = max(opened.size) // (2 * CANVAS)
    opened.draft(opened.mode, (2 * CANVAS, 2 * CANVAS))  # a JPEG decodes at a smaller scale
    if factor < 2:
        return opened.convert("RGBA")
    width, height = opened.size
    picture = Image.new("RGBA", (-(-width // factor), -(-height // factor)))
    band = factor * max(1, BAND_ROWS // factor)
    for top in range(0, height, band):
        rows = opened.crop((0, top, width, min(top + band, height))).convert("RGBA")
        picture.paste(rows.reduce(factor), (0, top // factor))
    return picture


@contextmanager
def pixel_limit(limit: int) -> Iterator[None]:
    """Pillow refuses, at each header it opens (images inside icons and drawings too), any
    picture of more than limit x limit pixels in area."""
    from PIL import Image

    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = limit * limit
    try:
        with warnings.catch_warnings():
            # Pillow only warns up to twice its limit.
            warnings.simplefilter("error", Image.DecompressionBombWarning)
            yield
    except (Image.DecompressionBombError, Image.DecompressionBombWarning) as error:
        raise BrandError(too_large(limit)) from error
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def render_svg(data: bytes) -> bytes:
    """Render an SVG drawing to PNG with its larger side at 256 units."""
    from reportlab.graphics import renderPM
    from svglib.svglib import svg2rlg

    check_references(data)
    # The renderer writes embedded pictures to temporary files that it never removes.
    with tempfile.TemporaryDirectory(prefix="tuftwillow-icon-") as private:
        saved, tempfile.tempdir = tempfile.tempdir, private
        try:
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
        finally:
            tempfile.tempdir = saved


def check_references(data: bytes) -> None:
    """Refuse a drawing whose references would make the renderer copy without bound.

    The renderer draws a copy of the referenced element for every <use> and clip-path, and
    references inside copies again: ten references a level, six levels deep, are a million
    copies from 1.6 KB. Counted here on the tree the renderer's parser builds, before it runs.
    """
    from lxml import etree

    parser = etree.XMLParser(remove_comments=True, recover=True, resolve_entities=False)
    try:
        root = etree.fromstring(data, parser)
    except etree.XMLSyntaxError:
        return  # the renderer reports it as an invalid drawing
    if root is None:
        return
    elements = list(root.iter(etree.Element))
    ids = {element.get("id"): element for element in elements if element.get("id")}
    drawn: dict[Element, tuple[int, int, int]] = {}
    open_: set[Element] = set()

    def measure(element: Element) -> tuple[int, int, int]:
        """Elements and bytes drawn for the element with every copy, and the nesting of copies."""
        if element in drawn:
            return drawn[element]
        if element in open_:
            raise BrandError("SVG references nest too deeply")  # a reference to itself
        open_.add(element)
        count, size, nesting = 1, own_bytes(element), 0
        for child in element.iterchildren(etree.Element):
            child_count, child_size, child_nesting = measure(child)
            count, size, nesting = count + child_count, size + child_size, max(nesting, child_nesting)
        for target in referenced(element, ids):
            target_count, target_size, target_nesting = measure(target)
            count, size, nesting = count + target_count, size + target_size, max(nesting, target_nesting + 1)
        if nesting > MAX_REFERENCE_NESTING:
            raise BrandError("SVG references nest too deeply")
        open_.discard(element)
        drawn[element] = count, size, nesting
        return drawn[element]

    try:
        count, size, _nesting = measure(root)
    except RecursionError as error:
        raise BrandError("SVG references nest too deeply") from error
    if count - len(elements) > MAX_COPIED_ELEMENTS or size - sum(map(own_bytes, elements)) > MAX_COPIED_BYTES:
        raise BrandError("SVG references expand too far")


def own_bytes(element: Element) -> int:
    return (len(element.tag) + len(element.text or "")
            + sum(len(name) + len(value) for name, value in element.attrib.items()))


def referenced(element: Element, ids: dict[str, Element]) -> list[Element]:
    """The elements that the renderer copies for this one: a <use> or <image> target, a clip path."""
    targets = []
    href = element.get(XLINK_HREF) or element.get("href") or ""
    # An element's tag is "{namespace}name", or the bare name outside any namespace.
    if element.tag.rpartition("}")[2] in ("use", "image") and href.startswith("#"):
        targets.append(ids.get(href[1:]))
    style = dict(
        part.split(":", 1) for part in (element.get("style") or "").split(";") if ":" in part
    )
    for clip in (element.get("clip-path"), style.get("clip-path")):
        match = CLIP_REFERENCE.match(clip or "")
        if match:
            targets.append(ids.get(match[1]))
    return [target for target in targets if target is not None]


def save(data: bytes, source: str, folder: Path = ASSETS, limit: int = MAX_SIDE) -> None:
    """Store an icon as tuftwillow.ico (and tuftwillow.png where there is one), then source.json;
    a picture of more than `limit` pixels a side is refused."""
    folder.mkdir(exist_ok=True)
    files: dict[str, bytes] = {}
    if valid_ico(data):
        files["tuftwillow.ico"] = data
    else:
        try:
            files["tuftwillow.ico"] = png_to_ico(data)
            files["tuftwillow.png"] = data
        except BrandError:
            picture = convert(data, limit)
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


def store_from(address: str, until: float) -> bool:
    """Fetch and store one address; a failure is reported and the caller moves on."""
    try:
        data, final = fetch(address, until)
        save(data, final)
    except Exception as error:
        print(f"Icon unavailable ({address}): {error}")
        return False
    return True


def homepage_links(until: float) -> list[str]:
    try:
        page, home = fetch(SITE, until)
        parser = IconLinks()
        parser.feed(page.decode("utf-8", errors="replace"))
        parser.close()
    except Exception as error:
        print(f"Homepage unavailable: {error}")
        return []
    return [urljoin(home, link) for link in parser.links]


def fetch_icon() -> bool:
    until = time.monotonic() + FETCH_SECONDS
    conventional = [urljoin(SITE, name) for name in CONVENTIONAL]
    if any(store_from(address, until) for address in conventional):
        return True
    links = [link for link in dict.fromkeys(homepage_links(until)) if link not in conventional]
    return any(store_from(address, until) for address in links)


def main(argv: Sequence[str]) -> int:
    if len(argv) == 1:
        path = Path(argv[0])
        save(path.read_bytes(), f"User-supplied original: {path.name}", limit=MAX_USER_SIDE)
        return 0
    if fetch_icon():
        return 0
    print(FAILURE, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
