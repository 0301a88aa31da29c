"""inspect_file: file checks, choice of format by content then extension, range merging."""
from __future__ import annotations

import hashlib
import os
import threading

import pytest

from formats_support import DATA, EOF, UF2_FAMILY, elf_file, hex_record, hex_text, uf2_block
from tuftwillow import formats
from tuftwillow.formats import FormatError, Image

HEX = hex_text(hex_record(DATA, 0, b"abc"), hex_record(EOF))
UF2 = uf2_block(0x2000, 4, 0, 1)
RP2040 = uf2_block(0x2000, 4, 0, 1, flags=UF2_FAMILY, family=0xE48BFF56)
ELF = elf_file([(1, 0x08000000, b"code", 4)])
RAW = "Raw binary: address and target cannot be inferred"


def inspect(tmp_path, name: str, data: bytes) -> object:
    path = tmp_path / name
    path.write_bytes(data)
    try:
        return formats.inspect_file(path)
    except FormatError as exc:
        return str(exc)


def image(kind: str, data: bytes, size: int, ranges=(), detail: str = "", **numbers) -> Image:
    return Image(kind, size, hashlib.sha256(data).hexdigest(), ranges, detail, **numbers)


CASES = [
    ("hex", "fw.hex", HEX, image("HEX", HEX, 3, ((0, 3),))),
    ("eep upper case", "fw.EEP", HEX, image("HEX", HEX, 3, ((0, 3),))),
    ("hex after blanks", "fw.hex", b"  \r\n" + HEX, image("HEX", b"  \r\n" + HEX, 3, ((0, 3),))),
    ("colon first in any file", "notes.txt", HEX, image("HEX", HEX, 3, ((0, 3),))),
    ("bin starting with a colon is HEX", "fw.bin", b":garbage", "Invalid Intel HEX record"),
    ("txt with a blank before the colon", "notes.txt", b" " + HEX,
     "Unsupported image format; no write allowed"),
    ("bin with a blank before the colon", "fw.bin", b" " + HEX, image("BIN", b" " + HEX, len(HEX) + 1,
                                                                     (), RAW)),
    ("bin", "app.bin", b"\xe9\x03\x02", image("BIN", b"\xe9\x03\x02", 3, (), RAW)),
    ("bin with ELF magic", "app.bin", ELF,
     image("ELF", ELF, 4, ((0x08000000, 0x08000004),), "ELF machine 40", machine=40)),
    ("elf without extension", "firmware", ELF,
     image("ELF", ELF, 4, ((0x08000000, 0x08000004),), "ELF machine 40", machine=40)),
    ("uf2 named hex", "fw.hex", UF2, image("UF2", UF2, 4, ((0x2000, 0x2004),), "Unknown family")),
    ("uf2 of a family", "fw.uf2", RP2040,
     image("UF2", RP2040, 4, ((0x2000, 0x2004),), "0xe48bff56", family=0xE48BFF56)),
    ("broken elf is not tried as bin", "fw.bin", b"\x7fELF", "Invalid ELF header"),
    ("broken uf2", "fw.uf2", b"UF2\n", "UF2 block size invalid"),
    ("uf2 holding no", "fw.uf2", b"no", "Content does not match expected firmware format"),
    ("axf holding text", "fw.axf", b"text", "Content does not match expected firmware format"),
    ("hex holding text", "fw.hex", b"text", "Content does not match expected firmware format"),
    ("last suffix counts", "fw.hex.txt", b"text", "Unsupported image format; no write allowed"),
    ("last suffix counts for bin", "fw.bin.gz", b"text", "Unsupported image format; no write allowed"),
    ("no extension", "README", b"text", "Unsupported image format; no write allowed"),
    ("empty", "fw.bin", b"", "Empty firmware file"),
]


@pytest.mark.parametrize("name, data, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_format_choice(tmp_path, name, data, expected):
    assert inspect(tmp_path, name, data) == expected


@pytest.mark.parametrize("make", [
    lambda tmp: tmp / "missing.bin",
    lambda tmp: tmp,
    lambda tmp: str(tmp / "bad\0name.bin"),
], ids=["missing", "folder", "null byte"])
def test_needs_an_existing_file(tmp_path, make):
    with pytest.raises(FormatError, match="^Select an existing file$"):
        formats.inspect_file(make(tmp_path))


@pytest.mark.parametrize("make", [
    lambda path: os.mkfifo(path),  # opening it to read would wait for a writer for ever
    lambda path: path.symlink_to(os.devnull),
])
def test_what_is_no_regular_file_is_refused_without_waiting_on_it(tmp_path, make):
    path = tmp_path / "app.hex"
    make(path)
    found = []

    def look() -> None:  # on a thread: a reader that blocks stays there
        found.append(formats.estimated_records(path))
        with pytest.raises(FormatError, match="^Select an existing file$"):
            formats.inspect_file(path)
        found.append("refused")

    worker = threading.Thread(target=look, daemon=True)
    worker.start()
    worker.join(30)
    assert found == [0, "refused"]


def test_size_limit(tmp_path, monkeypatch):
    path = tmp_path / "big.bin"
    with open(path, "wb") as file:
        file.truncate(formats.MAX_BYTES)
    assert formats.inspect_file(path).size == formats.MAX_BYTES

    with open(path, "ab") as file:
        file.write(b"\0")

    def no_reading(*args, **kwargs):
        raise AssertionError("file read before the size check")

    monkeypatch.setattr(formats, "open", no_reading, raising=False)
    with pytest.raises(FormatError, match="^Image exceeds 128 MiB analysis limit$"):
        formats.inspect_file(path)


def test_unreadable_file(tmp_path, monkeypatch):
    path = tmp_path / "locked.bin"
    path.write_bytes(b"x")

    def locked(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    # A lock that holds for root too, which ignores file modes.
    monkeypatch.setattr(formats, "open", locked, raising=False)
    with pytest.raises(FormatError, match="^Cannot read firmware file: Permission denied$"):
        formats.inspect_file(path)


@pytest.mark.parametrize("pairs, expected", [
    ([], ()),
    ([(5, 6), (0, 2), (2, 3)], ((0, 3), (5, 6))),
    ([((1 << 64) - 1, 1 << 64), (0, 1)], ((0, 1), ((1 << 64) - 1, 1 << 64))),
    ([(4, 8), (0, 4)], ((0, 8),)),
    ([(0, 1 << 64)], ((0, 1 << 64),)),
    ([(0, 1), (2, 3), (4, 5), (5, 7), (9, 10)], ((0, 1), (2, 3), (4, 7), (9, 10))),
    ([(6, 7), (0, 1), (2, 3), (4, 6)], ((0, 1), (2, 3), (4, 7))),
    ([(0, 3), (1, 2)], "Overlapping firmware segments"),
    ([(0, 3), (0, 3)], "Overlapping firmware segments"),
    ([(0, 3), (2, 5)], "Overlapping firmware segments"),
    ([(3, 3)], "Invalid address range"),
    ([(4, 3)], "Invalid address range"),
    ([(-1, 3)], "Invalid address range"),
    ([(0, (1 << 64) + 1)], "Invalid address range"),
], ids=["empty", "sorted and joined", "top of 64 bits", "touching", "all of 64 bits",
        "pattern then touching", "touching a pattern's last", "nested", "identical",
        "crossing", "empty range", "reversed", "negative", "past 2**64"])
def test_merge_ranges(pairs, expected):
    try:
        result = formats.merge_ranges(pairs)
    except FormatError as exc:
        result = str(exc)
    assert result == expected
