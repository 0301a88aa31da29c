"""UF2 block checks, through the uniform fast path and the block loop."""
from __future__ import annotations

import pytest

from formats_support import UF2_FAMILY, uf2_block, uf2_image
from tuftwillow import formats
from tuftwillow.formats import FormatError

BOTH_PATHS = pytest.mark.parametrize("fast", [True, False], ids=["fast", "plain"])
RP2040 = 0xE48BFF56


def outcome(data: bytes, fast: bool) -> object:
    try:
        return formats.uf2(data, fast=fast)
    except FormatError as exc:
        return str(exc)


def with_block(image: bytes, number: int, block: bytes) -> bytes:
    return image[:512 * number] + block + image[512 * (number + 1):]


def in_sequence(number: int, second: int = 0x9E5D5157, last: int = 0x0AB16F30) -> bytes:
    """Block `number` of UNIFORM with its magic words replaced."""
    return uf2_block(0x10000000 + 256 * number, 256, number, 40, flags=UF2_FAMILY, family=RP2040,
                     magic=(0x0A324655, second, last))


UNIFORM = uf2_image(0x10000000, 40)
UNIFORM_RESULT = (40 * 256, ((0x10000000, 0x10000000 + 40 * 256),), "0xe48bff56")

CASES = [
    ("single block with family", uf2_block(0x10000000, 4, 0, 1, flags=UF2_FAMILY, family=RP2040),
     (4, ((0x10000000, 0x10000004),), "0xe48bff56")),
    ("family id without leading zeros", uf2_block(0, 4, 0, 1, flags=UF2_FAMILY, family=0x00ABC),
     (4, ((0, 4),), "0xabc")),
    ("no family flag", uf2_block(0, 476, 0, 1, family=RP2040), (476, ((0, 476),), "Unknown family")),
    ("other flag bits ignored", uf2_block(0, 8, 0, 1, flags=0x8000 | 0x4000 | 0x2),
     (8, ((0, 8),), "Unknown family")),
    ("uniform image", UNIFORM, UNIFORM_RESULT),
    ("blocks in any order", UNIFORM[512:] + UNIFORM[:512], UNIFORM_RESULT),
    ("flagged and unflagged blocks", with_block(UNIFORM, 7, uf2_block(0x10000700, 256, 7, 40)),
     UNIFORM_RESULT),
    ("unflagged block with another family word",
     with_block(UNIFORM, 7, uf2_block(0x10000700, 256, 7, 40, family=1)), UNIFORM_RESULT),
    ("unflagged blocks with varying family words",
     with_block(uf2_image(0x10000000, 40, flags=0), 7, uf2_block(0x10000700, 256, 7, 40, family=1)),
     (40 * 256, ((0x10000000, 0x10000000 + 40 * 256),), "Unknown family")),
    ("gap between blocks", with_block(UNIFORM, 39, uf2_block(0x20000000, 256, 39, 40,
                                                             flags=UF2_FAMILY, family=RP2040)),
     (40 * 256, ((0x10000000, 0x10000000 + 39 * 256), (0x20000000, 0x20000100)), "0xe48bff56")),
    ("smaller payload in the middle",
     with_block(UNIFORM, 39, uf2_block(0x10000000 + 39 * 256, 100, 39, 40, flags=UF2_FAMILY,
                                       family=RP2040)),
     (39 * 256 + 100, ((0x10000000, 0x10000000 + 39 * 256 + 100),), "0xe48bff56")),
    ("range ending beyond 32 bits", uf2_block(0xFFFFFF00, 476, 0, 1),
     (476, ((0xFFFFFF00, 0xFFFFFF00 + 476),), "Unknown family")),
    ("empty", b"", "UF2 block size invalid"),
    ("not a whole block", UNIFORM[:-1], "UF2 block size invalid"),
    ("bad first magic", uf2_block(0, 4, 0, 1, magic=(0, 0x9E5D5157, 0x0AB16F30)),
     "Invalid UF2 magic"),
    ("bad second magic in a later block", with_block(UNIFORM, 20, in_sequence(20, second=1)),
     "Invalid UF2 magic"),
    ("bad end magic in a later block", with_block(UNIFORM, 20, in_sequence(20, last=1)),
     "Invalid UF2 magic"),
    ("magic checked before numbering",
     uf2_block(0, 0, 5, 1, flags=1, magic=(0x0A324655, 1, 0x0AB16F30)), "Invalid UF2 magic"),
    ("payload 477", uf2_block(0, 477, 0, 1), "Invalid UF2 block numbering or payload"),
    ("payload 0", uf2_block(0, 0, 0, 1), "Invalid UF2 block numbering or payload"),
    ("wrong block total", uf2_block(0, 4, 0, 2), "Invalid UF2 block numbering or payload"),
    ("block number too high", uf2_block(0, 4, 1, 1), "Invalid UF2 block numbering or payload"),
    ("duplicate block number", uf2_block(0, 4, 0, 2) + uf2_block(4, 4, 0, 2),
     "Invalid UF2 block numbering or payload"),
    ("numbering checked before flags", uf2_block(0, 4, 0, 2, flags=0x1000),
     "Invalid UF2 block numbering or payload"),
    ("file container", with_block(UNIFORM, 3, uf2_block(0x10000300, 256, 3, 40, flags=0x3000,
                                                       family=RP2040)),
     "UF2 file-container/non-main-flash block unsupported"),
    ("not main flash", uf2_block(0, 4, 0, 1, flags=0x1),
     "UF2 file-container/non-main-flash block unsupported"),
    ("mixed families", with_block(UNIFORM, 9, uf2_block(0x10000900, 256, 9, 40, flags=UF2_FAMILY,
                                                       family=RP2040 + 1)),
     "Mixed UF2 families unsupported"),
    ("overlapping blocks", with_block(UNIFORM, 9, uf2_block(0x10000000, 256, 9, 40, flags=UF2_FAMILY,
                                                           family=RP2040)),
     "Overlapping firmware segments"),
]


@BOTH_PATHS
@pytest.mark.parametrize("data, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_blocks(data, expected, fast):
    assert outcome(data, fast) == expected


def test_uniform_image_skips_the_block_loop(monkeypatch):
    def refuse(data):
        raise AssertionError("block loop used for a uniform image")

    monkeypatch.setattr(formats, "_uf2_blocks", refuse)
    assert formats.uf2(uf2_image(0x10000000, 1000, size=476, flags=0)) == (
        476_000, ((0x10000000, 0x10000000 + 476_000),), "Unknown family")
