"""Helpers for the icon fetcher tests: hand-built icons, a local HTTPS site, a sandboxed run.

Run as a script, this module is the launcher of a sandboxed fetcher run:
    fetch_brand_support.py PORT BLOCKED_MODULES SCRIPT [ARGS...]
It sends the website's host names (and one foreign host) to the local site on PORT, refuses to
resolve any other name, makes the comma-separated BLOCKED_MODULES unimportable, then runs SCRIPT
as the main program; with TW_FETCH_DEADLINES="ATTEMPT,FETCH" set, it runs the script's main()
with those deadlines in seconds instead of the real ones.
"""
from __future__ import annotations

import base64
import http.server
import importlib.util
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pytest

FETCHER = Path(__file__).resolve().parents[1] / "packaging" / "fetch_brand.py"
FOREIGN_HOST = "elsewhere.example"
SITE_HOSTS = ("tuftwillow.com", "www.tuftwillow.com", FOREIGN_HOST)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Debian's renderer looks for the standard Times-Roman face under its old Type 1 file name.
TIMES_ROMAN = Path("/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1")


def load_fetcher():
    """The fetcher module, loaded by path: its folder name is also that of a common library."""
    found = importlib.util.spec_from_file_location("fetch_brand", FETCHER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def chunk(kind: bytes, payload: bytes = b"") -> bytes:
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def make_png(width: int = 32, height: int = 32) -> bytes:
    """A real, decodable opaque grey RGB PNG built without an image library."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    rows = b"".join(b"\x00" + b"\x80\x80\x80" * width for _ in range(height))
    return (
        PNG_SIGNATURE
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND")
    )


def large_png(width: int, height: int, alpha: bool = False) -> bytes:
    """A real black RGB (or transparent RGBA) PNG of any size, its rows compressed as they are made."""
    packer = zlib.compressobj(1)
    row = bytes(1 + (4 if alpha else 3) * width)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND")


SVG_OPEN = ('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
            'width="64" height="64">')


def nested_svg(depth: int, fan: int, path: str = "M1 1h4v4z") -> bytes:
    """Each level a group of `fan` references to the level below: fan ** depth copies."""
    levels = "".join(
        f'<g id="g{level}">' + f'<use xlink:href="#g{level - 1}"/>' * fan + "</g>" for level in range(1, depth + 1)
    )
    return (f'{SVG_OPEN}<defs><path id="g0" d="{path}"/>{levels}</defs>'
            f'<use xlink:href="#g{depth}"/></svg>').encode()


def embedding_svg(png: bytes) -> bytes:
    href = "data:image/png;base64," + base64.b64encode(png).decode("ascii")
    return f'{SVG_OPEN}<image width="64" height="64" xlink:href="{href}"/></svg>'.encode()


def make_ico(*images: bytes, count: int | None = None, sizes: list[int] | None = None) -> bytes:
    """An ICO holding the images in order; count and sizes may lie about them."""
    count = len(images) if count is None else count
    offset = 6 + 16 * len(images)
    directory = b""
    for index, image in enumerate(images):
        size = len(image) if sizes is None else sizes[index]
        width, height = struct.unpack_from(">II", image, 16) if image.startswith(PNG_SIGNATURE) else (32, 32)
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, size, offset)
        offset += len(image)
    return struct.pack("<HHH", 0, 1, count) + directory + b"".join(images)


def bitmap(header_size: int, length: int = 64) -> bytes:
    """The start of a device-independent bitmap whose header declares header_size."""
    return struct.pack("<I", header_size) + bytes(length - 4)


def padded_ico(total: int) -> bytes:
    """A well-formed one-bitmap ICO of exactly total bytes."""
    return make_ico(bitmap(40, total - 22))


def t1_to_pfb(t1: bytes) -> bytes:
    """Repack a raw Type 1 font (clear text, binary eexec part, zeros) in segmented PFB form."""
    head_end = t1.index(b"eexec") + len(b"eexec")
    while t1[head_end:head_end + 1] in (b"\r", b"\n"):
        head_end += 1
    tail = re.search(rb"[\r\n]*(0{64}[\r\n]*)+cleartomark", t1[head_end:]).start() + head_end

    def segment(kind: int, data: bytes) -> bytes:
        return bytes([0x80, kind]) + struct.pack("<I", len(data)) + data

    return segment(1, t1[:head_end]) + segment(2, t1[head_end:tail]) + segment(1, t1[tail:]) + b"\x80\x03"


@dataclass(frozen=True)
class Reply:
    status: int = 200
    body: bytes = b""
    location: str | None = None
    drip: float = 0.0           # seconds between single bytes of the body, or of the whole reply
    drip_headers: bool = False  # the status line and headers drip too


@dataclass
class Site:
    """The local stand-in for the website: replies by path, and the requests it saw."""

    port: int
    replies: dict[str, Reply] = field(default_factory=dict)
    requests: list[tuple[str, str, str]] = field(default_factory=list)
    closing: threading.Event = field(default_factory=threading.Event)

    def paths(self) -> list[str]:
        return [f"{host}{path}" for host, path, _agent in self.requests]


def handler_for(site: Site) -> type[http.server.BaseHTTPRequestHandler]:
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            site.requests.append(
                (self.headers.get("Host", ""), self.path, self.headers.get("User-Agent", ""))
            )
            reply = site.replies.get(self.path, Reply(404, b"missing"))
            if reply.drip:
                self.drip(reply)
                return
            self.send_response(reply.status)
            if reply.location:
                self.send_header("Location", reply.location)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            self.wfile.write(reply.body)

        def drip(self, reply: Reply) -> None:
            """One byte at a time, until the reply is out, the client gives up or the test ends."""
            head = f"HTTP/1.1 {reply.status} OK\r\nContent-Length: {len(reply.body)}\r\n\r\n".encode()
            if not reply.drip_headers:
                self.wfile.write(head)
            for byte in (head if reply.drip_headers else b"") + reply.body:
                if site.closing.wait(reply.drip):
                    return
                try:
                    self.wfile.write(bytes([byte]))
                except OSError:
                    return

        def log_message(self, format: str, *args: object) -> None:
            pass

    return Handler


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for the site's host names, and its key, in the folder."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    names = ",".join(f"DNS:{host}" for host in SITE_HOSTS)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2",
         "-subj", f"/CN={SITE_HOSTS[0]}", "-addext", f"subjectAltName={names}"],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


@pytest.fixture(scope="session")
def certificate(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """Made fresh for the test run."""
    return make_certificate(tmp_path_factory.mktemp("tls"))


@contextmanager
def serving(certificate: tuple[Path, Path]) -> Iterator[Site]:
    """The local HTTPS site on 127.0.0.1, until the block ends."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    state = Site(server.server_address[1])
    server.RequestHandlerClass = handler_for(state)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        yield state
    finally:
        state.closing.set()
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@pytest.fixture
def site(certificate: tuple[Path, Path]) -> Iterator[Site]:
    with serving(certificate) as state:
        yield state


def make_fonts(folder: Path) -> Path:
    """The renderer's standard face, where RL_T1SearchPath can name it."""
    (folder / "n021003l.pfb").write_bytes(t1_to_pfb(TIMES_ROMAN.read_bytes()))
    return folder


@pytest.fixture(scope="session")
def fonts(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return make_fonts(tmp_path_factory.mktemp("t1fonts"))


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """The archive's top folder with the fetcher in packaging/; returns the assets folder."""
    return fetcher_tree(tmp_path / "TuftWillow-Flasher")


def fetcher_tree(top: Path) -> Path:
    """The fetcher in top/packaging beside the package that states the version; the assets
    folder it stores into."""
    (top / "packaging").mkdir(parents=True)
    (top / "tuftwillow").mkdir()
    shutil.copy2(FETCHER, top / "packaging" / "fetch_brand.py")
    shutil.copy2(FETCHER.parents[1] / "tuftwillow" / "__init__.py", top / "tuftwillow")
    return top / "assets"


def run_fetcher(
    assets: Path,
    *args: str,
    port: int = 0,
    trusted: Path | None = None,
    fonts: Path | None = None,
    blocked: tuple[str, ...] = (),
    deadlines: tuple[float, float] | None = None,
    temp: Path | None = None,
) -> subprocess.CompletedProcess[str]:
    """Run the copied fetcher as a program, the way the installation script does."""
    env = {key: value for key, value in os.environ.items() if "proxy" not in key.lower()}
    env["SSL_CERT_FILE"] = str(trusted) if trusted else os.devnull
    if deadlines:
        env["TW_FETCH_DEADLINES"] = ",".join(map(str, deadlines))
    if temp:
        env["TMPDIR"] = str(temp)
    if fonts:
        env["RL_T1SearchPath"] = str(fonts)
    script = assets.parent / "packaging" / "fetch_brand.py"
    return subprocess.run(
        [sys.executable, __file__, str(port), ",".join(blocked), str(script), *args],
        env=env, capture_output=True, text=True, timeout=120, cwd=assets.parent,
    )


class Blocker:
    """Import hook that makes the named top-level modules look uninstalled."""

    def __init__(self, names: set[str]) -> None:
        self.names = names

    def find_spec(self, name: str, path: object = None, target: object = None) -> None:
        if name.partition(".")[0] in self.names:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)


def launch(argv: list[str]) -> None:
    import runpy

    port, blocked, script, *args = argv
    resolve = socket.getaddrinfo

    def local_only(host: object, _port: object, *rest: object, **options: object) -> list:
        if host in SITE_HOSTS:
            return resolve("127.0.0.1", int(port), *rest, **options)
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    socket.getaddrinfo = local_only
    sys.meta_path.insert(0, Blocker(set(filter(None, blocked.split(",")))))
    sys.argv = [script, *args]
    deadlines = os.environ.get("TW_FETCH_DEADLINES")
    if not deadlines:
        runpy.run_path(script, run_name="__main__")
        return
    found = importlib.util.spec_from_file_location("fetch_brand", script)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.ATTEMPT_SECONDS, module.FETCH_SECONDS = map(float, deadlines.split(","))
    sys.exit(module.main(args))


if __name__ == "__main__":
    launch(sys.argv[1:])
