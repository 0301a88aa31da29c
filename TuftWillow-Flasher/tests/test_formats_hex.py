"""Intel HEX reading: record rules, messages, and the fast path against the plain one."""
from __future__ import annotations

import io
import itertools
import random

import pytest
from hypothesis import given, settings, strategies as st
from intelhex import IntelHex

from formats_support import (DATA, EOF, LINEAR, SEGMENT, START_LINEAR, START_SEGMENT, hex_image,
                             hex_record, hex_text, joined)
from tuftwillow import formats
from tuftwillow.formats import FormatError

BOTH_PATHS = pytest.mark.parametrize("fast", [True, False], ids=["fast", "plain"])


def outcome(data: bytes, fast: bool) -> object:
    try:
        return formats.intel_hex(data, fast=fast)
    except FormatError as exc:
        return str(exc)


EOF_LINE = hex_record(EOF)

CASES = [
    ("linear base", hex_text(hex_record(LINEAR, 0, b"\x08\x00"),
                             hex_record(DATA, 0, b"\x01\x02\x03"), EOF_LINE),
     (3, ((0x08000000, 0x08000003),))),
    ("segment base times 16", hex_text(hex_record(SEGMENT, 0, b"\x12\x34"),
                                       hex_record(DATA, 0x10, b"\xAA"), EOF_LINE),
     (1, ((0x12350, 0x12351),))),
    ("segment base replaces linear", hex_text(hex_record(LINEAR, 0, b"\x00\x01"),
                                              hex_record(SEGMENT, 0, b"\x00\x01"),
                                              hex_record(DATA, 0, b"\xAA"), EOF_LINE),
     (1, ((0x10, 0x11),))),
    ("touching records merge", hex_text(hex_record(DATA, 0, b"abc"), hex_record(DATA, 3, b"de"),
                                        EOF_LINE),
     (5, ((0, 5),))),
    ("record ending at 64 KiB", hex_text(hex_record(DATA, 0xFFFE, b"ab"), EOF_LINE),
     (2, ((0xFFFE, 0x10000),))),
    ("top of the address space", hex_text(hex_record(LINEAR, 0, b"\xFF\xFF"),
                                          hex_record(DATA, 0xFFFF, b"z"), EOF_LINE),
     (1, ((0xFFFFFFFF, 1 << 32),))),
    ("empty data record and start records", hex_text(
        hex_record(DATA, 0x20, b""), hex_record(START_SEGMENT, 0, b"\0\0\1\0"),
        hex_record(START_LINEAR, 0, b"\x08\0\0\x01"), hex_record(DATA, 0, b"x"), EOF_LINE),
     (1, ((0, 1),))),
    ("blank lines, leading and trailing blanks, lower case",
     b"\n \t:0100000041BE \x1f\r\n\r\n\v\f\x1c\x1d\x1e" + EOF_LINE.lower() + b"\n\n  \n",
     (1, ((0, 1),))),
    ("separators VT FF 0x1C-0x1E end lines",
     hex_record(DATA, 0, b"A") + b"\v" + hex_record(DATA, 1, b"B") + b"\x1c" + EOF_LINE,
     (2, ((0, 2),))),
    ("no final line break", hex_record(DATA, 0, b"A") + b"\r" + EOF_LINE, (1, ((0, 1),))),
    ("eof record alone checksum", b":00000001FE", "Intel HEX checksum or length invalid"),
    ("data without eof", b":0100000000FF", "HEX missing EOF or data"),
    ("eof without data", hex_text(EOF_LINE), "HEX missing EOF or data"),
    ("only empty data records", hex_text(hex_record(DATA, 0), EOF_LINE), "HEX missing EOF or data"),
    ("two eof records", hex_text(hex_record(DATA, 0, b"A"), EOF_LINE, EOF_LINE),
     "Invalid Intel HEX record"),
    ("garbage", b"garbage", "Invalid Intel HEX record"),
    ("colon without digits", hex_text(b":", EOF_LINE), "Invalid Intel HEX record"),
    ("space inside a record", b":01 00000041BE\n" + EOF_LINE, "Invalid Intel HEX record"),
    ("two records on a line", hex_record(DATA, 0, b"A") + b" " + EOF_LINE,
     "Invalid Intel HEX record"),
    ("0x1f is blank but no line break", hex_record(DATA, 0, b"A") + b"\x1f" + EOF_LINE,
     "Invalid Intel HEX record"),
    ("odd number of digits", b":0100000041B\n" + EOF_LINE,
     "Intel HEX record has an odd number of digits"),
    ("non-ASCII byte after eof", hex_text(hex_record(DATA, 0, b"A"), EOF_LINE) + b"\xff",
     "Intel HEX file contains non-ASCII data"),
    ("short record", b":00000001\n", "Intel HEX checksum or length invalid"),
    ("byte count too high", hex_text(hex_record(DATA, 0, b"AB", count=3), EOF_LINE),
     "Intel HEX checksum or length invalid"),
    ("checksum off by one", hex_text(hex_record(DATA, 0, b"AB", checksum_delta=1), EOF_LINE),
     "Intel HEX checksum or length invalid"),
    ("checksum checked before type", hex_text(hex_record(9, 0, b"", checksum_delta=1)),
     "Intel HEX checksum or length invalid"),
    ("crossing 64 KiB", hex_text(hex_record(DATA, 0xFFFF, b"ab"), EOF_LINE),
     "HEX record crosses address boundary"),
    ("unknown type", hex_text(hex_record(6, 0, b""), EOF_LINE), "Unsupported or invalid HEX record"),
    ("eof with data", hex_text(hex_record(DATA, 0, b"A"), hex_record(EOF, 0, b"x")),
     "Unsupported or invalid HEX record"),
    ("eof with offset", hex_text(hex_record(DATA, 0, b"A"), hex_record(EOF, 1)),
     "Unsupported or invalid HEX record"),
    ("linear base of 3 bytes", hex_text(hex_record(LINEAR, 0, b"\0\0\0"), EOF_LINE),
     "Unsupported or invalid HEX record"),
    ("segment base with offset", hex_text(hex_record(SEGMENT, 4, b"\0\0"), EOF_LINE),
     "Unsupported or invalid HEX record"),
    ("start address of 2 bytes", hex_text(hex_record(START_LINEAR, 0, b"\0\0"), EOF_LINE),
     "Unsupported or invalid HEX record"),
    ("overlap", hex_text(hex_record(DATA, 0, b"abc"), hex_record(DATA, 1, b"d"), EOF_LINE),
     "Overlapping firmware segments"),
    ("identical records", hex_text(hex_record(DATA, 8, b"ab"), hex_record(DATA, 8, b"ab"),
                                   EOF_LINE),
     "Overlapping firmware segments"),
    ("same address through two bases", hex_text(
        hex_record(SEGMENT, 0, b"\x10\x00"), hex_record(DATA, 0, b"a"),
        hex_record(LINEAR, 0, b"\x00\x01"), hex_record(DATA, 0, b"b"), EOF_LINE),
     "Overlapping firmware segments"),
]


@BOTH_PATHS
@pytest.mark.parametrize("data, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_records(data, expected, fast):
    assert outcome(data, fast) == expected


def merged(*parts: bytes) -> bytes:
    """Two HEX files joined as a careless merge does: the first one's EOF record dropped."""
    return b"".join(part.replace(EOF_LINE + b"\n", b"") for part in parts[:-1]) + parts[-1]


@BOTH_PATHS
@pytest.mark.parametrize(("data", "line"), [
    (hex_text(hex_record(DATA, 0, b"abc"), hex_record(DATA, 1, b"d"), EOF_LINE), 2),
    (hex_text(hex_record(DATA, 8, b"ab"), hex_record(DATA, 0x40, b"x"), hex_record(DATA, 8, b"ab"),
              EOF_LINE), 3),
    (hex_text(hex_record(SEGMENT, 0, b"\x10\x00"), hex_record(DATA, 0, b"a"),
              hex_record(LINEAR, 0, b"\x00\x01"), hex_record(DATA, 0, b"b"), EOF_LINE), 4),
    # a bootloader and an application that both hold 0x08004000..0x08004010
    (merged(hex_image([(0x08000000, bytes(0x4010))]), hex_image([(0x08004000, bytes(0x800))])),
     1 + 0x401 + 1 + 1),
])
def test_overlapping_records_name_the_line_that_writes_an_address_again(data, line, fast):
    with pytest.raises(FormatError, match="^Overlapping firmware segments$") as failure:
        formats.intel_hex(data, fast=fast)
    assert (failure.value.unit, failure.value.position) == ("line", line)


# Long files, where the fast path takes runs of records, with one line changed.

def long_lines(records: int = 96, base: int = 0x08000000) -> list[bytes]:
    data = bytes(range(256)) * (records * 16 // 256 + 1)
    text = hex_image([(base, data[:records * 16])])
    return text.splitlines()


def changed(index: int, line: bytes, *, records: int = 96, eol: bytes = b"\n") -> bytes:
    lines = long_lines(records)
    lines[index] = line
    return hex_text(*lines, eol=eol)


FULL = (96 * 16, ((0x08000000, 0x08000000 + 96 * 16),))
LINES = long_lines()

LONG_CASES = [
    ("regular LF", hex_text(*LINES), FULL),
    ("regular CR LF", hex_text(*LINES, eol=b"\r\n"), FULL),
    ("regular CR only", hex_text(*LINES, eol=b"\r"), FULL),
    ("digit in place of CR", b"".join(line + (b"0\n" if n == 40 else b"\r\n")
                                      for n, line in enumerate(LINES)),
     "Intel HEX record has an odd number of digits"),
    ("lower-case record", changed(40, LINES[40].lower()), FULL),
    ("one CR LF among LF", changed(40, LINES[40] + b"\r"), FULL),
    ("trailing blank in a record", changed(40, LINES[40] + b" "), FULL),
    ("leading blank in a record", changed(40, b"\t" + LINES[40]), FULL),
    ("VT inside a record splits it", changed(40, LINES[40][:20] + b"\v" + LINES[40][20:]),
     "Intel HEX record has an odd number of digits"),
    ("digit in place of the colon", changed(40, b"0" + LINES[40][1:]), "Invalid Intel HEX record"),
    ("colon inside a record", changed(40, LINES[40][:20] + b":" + LINES[40][21:]),
     "Invalid Intel HEX record"),
    ("bad digit", changed(40, LINES[40][:20] + b"G" + LINES[40][21:]),
     "Invalid Intel HEX record"),
    ("bad checksum", changed(70, LINES[70][:-2] + b"00"), "Intel HEX checksum or length invalid"),
    ("wrong byte count", changed(70, hex_record(DATA, 70 * 16 - 16, bytes(16), count=15)),
     "Intel HEX checksum or length invalid"),
    ("record moved away", changed(60, hex_record(DATA, 0x8000, bytes(16))),
     (96 * 16, ((0x08000000, 0x08000000 + 59 * 16), (0x08000000 + 60 * 16, 0x08000000 + 96 * 16),
                (0x08008000, 0x08008010)))),
    ("record repeated", changed(61, LINES[60]), "Overlapping firmware segments"),
    ("segment record of data length in sequence", changed(61, hex_record(SEGMENT, 60 * 16, bytes(16))),
     "Unsupported or invalid HEX record"),
    ("eof in the middle", changed(50, EOF_LINE), "Invalid Intel HEX record"),
]


@BOTH_PATHS
@pytest.mark.parametrize("data, expected", [case[1:] for case in LONG_CASES],
                         ids=[case[0] for case in LONG_CASES])
def test_long_files(data, expected, fast):
    assert outcome(data, fast) == expected


# Records of 16, 8 and 4 bytes in no pattern, one after the other, with one line changed:
# the fast path reads such lines as one matrix, each padded to the longest.
SIZES = [random.Random(3).choice((16, 8, 4)) for _ in range(120)]
OFFSETS = list(itertools.accumulate(SIZES[:-1], initial=0))
MIXED = [hex_record(DATA, at, bytes(range(at % 200, at % 200 + size)))
         for at, size in zip(OFFSETS, SIZES)]


def mixed_changed(index: int, line: bytes) -> bytes:
    lines = MIXED + [EOF_LINE]
    lines[index] = line
    return hex_text(*lines)


MIXED_CASES = [
    ("as written", hex_text(*MIXED, EOF_LINE), (sum(SIZES), ((0, sum(SIZES)),))),
    ("byte count of a longer record, checksum to match",
     mixed_changed(60, hex_record(DATA, OFFSETS[60], bytes(SIZES[60]), count=SIZES[60] + 4)),
     ("Intel HEX checksum or length invalid", 61)),
    ("a digit short", mixed_changed(60, MIXED[60][:-3] + MIXED[60][-2:]),
     ("Intel HEX record has an odd number of digits", 61)),
    ("bad checksum", mixed_changed(90, MIXED[90][:-2] + b"00"),
     ("Intel HEX checksum or length invalid", 91)),
    ("record moved onto another", mixed_changed(60, hex_record(DATA, 0, bytes(SIZES[60]))),
     ("Overlapping firmware segments", 61)),
    ("scattered records, one written twice",  # the ranges of a segment in no pattern
     hex_text(*[hex_record(DATA, at, b"x") for at in range(0, 3000) if at % 5 in (0, 2)],
              hex_record(DATA, 1000, b"y"), EOF_LINE),
     ("Overlapping firmware segments", 1201)),
]


@BOTH_PATHS
@pytest.mark.parametrize("data, expected", [case[1:] for case in MIXED_CASES],
                         ids=[case[0] for case in MIXED_CASES])
def test_mixed_widths(data, expected, fast):
    try:
        found = formats.intel_hex(data, fast=fast)
    except FormatError as exc:
        found = (str(exc), exc.position)
    assert found == expected


def test_fast_path_reads_regular_files_in_runs(monkeypatch):
    """A regular file must not fall back to reading most lines one by one."""
    plain_lines = []
    original = formats._HexReader.line
    monkeypatch.setattr(formats._HexReader, "line",
                        lambda self, at: plain_lines.append(at) or original(self, at))
    data = hex_image([(0x08000000, bytes(200_000))])
    assert formats.intel_hex(data) == (200_000, ((0x08000000, 0x08000000 + 200_000),))
    segments = 200_000 // 0x10000 + 1
    assert len(plain_lines) <= 2 * segments + 1  # base records, segment tails and EOF


def scattered_lines(offsets, uppers=range(0x0800, 0x0803)) -> list[bytes]:
    """1-byte data records at the given offsets of each 64 KiB segment."""
    lines = []
    for upper in uppers:
        lines.append(hex_record(LINEAR, 0, upper.to_bytes(2, "big")))
        lines += [hex_record(DATA, at, bytes((at & 0xFF,))) for at in offsets]
    return lines + [EOF_LINE]


EVERY_OTHER = range(0, 0x10000, 2)
APART_2_3 = [at for at in range(0, 0x10000) if at % 5 in (0, 2)]  # 2 and 3 apart in turn
SCATTERED = {
    "every other address": (EVERY_OTHER, range(0x0800, 0x0803)),
    "every other address, shuffled": (random.Random(12).sample(EVERY_OTHER, 0x8000),
                                      range(0x0800, 0x0803)),
    "2 and 3 apart": (APART_2_3, range(0x0800, 0x0803)),
    "2 and 3 apart, segments in reverse": (APART_2_3, range(0x0802, 0x07FF, -1)),
}


@pytest.mark.parametrize("offsets, uppers", SCATTERED.values(), ids=SCATTERED.keys())
def test_fast_path_takes_scattered_records_in_any_order(monkeypatch, offsets, uppers):
    """Scattered records, in order or not: the fast path takes each segment whole, and the
    plain path reads only the base records and the end."""
    data = hex_text(*scattered_lines(offsets, uppers))
    plain_lines = []
    original = formats._HexReader.line
    monkeypatch.setattr(formats._HexReader, "line",
                        lambda self, at: plain_lines.append(at) or original(self, at))
    size, ranges = formats.intel_hex(data)
    assert len(plain_lines) == len(uppers) + 1
    expected = joined(((upper << 16) + at, (upper << 16) + at + 1)
                      for upper in uppers for at in offsets)
    assert (size, ranges) == (len(offsets) * len(uppers), expected) == \
        formats.intel_hex(data, fast=False)
    assert [ranges[index] for index in (0, -1, 40000, -40000)] == \
        [expected[index] for index in (0, -1, 40000, -40000)]
    assert ranges[2:4] == tuple(expected[2:4])
    for size in (1, 3, 1000, len(expected) + 1):  # as the memory map groups them
        assert list(ranges.groups(size)) == [
            (group[0][0], group[-1][1], len(group), sum(end - start for start, end in group))
            for group in (expected[at:at + size] for at in range(0, len(expected), size))]


CROSSING = {
    "last record moved": [0x10000 - 16 * 40 + 16 * n for n in range(39)] + [0x10000 - 8],
    "every record at the same step": [0x10000 - 16 * 40 + 8 + 16 * n for n in range(40)],
}


@BOTH_PATHS
@pytest.mark.parametrize("offsets", CROSSING.values(), ids=CROSSING.keys())
def test_records_near_the_segment_end_leave_the_crossing_one(offsets, fast):
    lines = [hex_record(DATA, offset, bytes(16)) for offset in offsets]
    assert outcome(hex_text(*lines, EOF_LINE), fast) == "HEX record crosses address boundary"


# Peer cross-check: python3-intelhex reads the same random files.

chunk_lists = st.lists(st.tuples(st.integers(0, 0xFFFF_F000), st.binary(min_size=1, max_size=700)),
                       min_size=1, max_size=6)


def disjoint(chunks):
    kept, taken = [], []
    for address, data in chunks:
        end = address + len(data)
        if end <= 1 << 32 and all(end <= start or address >= stop for start, stop in taken):
            kept.append((address, data))
            taken.append((address, end))
    return kept


@settings(max_examples=60, deadline=None)
@given(chunks=chunk_lists.map(disjoint).filter(bool),
       record=st.sampled_from([1, 7, 16, 32, 255]),
       eol=st.sampled_from([b"\n", b"\r\n"]))
def test_matches_intelhex(chunks, record, eol):
    text = hex_image(chunks, record=record, eol=eol)
    peer = IntelHex(io.StringIO(text.decode()))
    expected = (len(peer), joined(peer.segments()))
    assert formats.intel_hex(text) == expected
    assert formats.intel_hex(text, fast=False) == expected


@settings(max_examples=30, deadline=None)
@given(chunks=st.lists(st.tuples(st.integers(0, 0xF0000), st.binary(min_size=1, max_size=300)),
                       min_size=1, max_size=5).map(disjoint).filter(bool))
def test_segment_addresses_match_intelhex(chunks):
    text = hex_image(chunks, segment_records=True)
    peer = IntelHex(io.StringIO(text.decode()))
    assert formats.intel_hex(text) == (len(peer), joined(peer.segments()))


# Records in regular patterns: `count` records of `length` bytes, `step` apart.
patterns = st.lists(st.tuples(st.integers(0, 0xFFFF_F000), st.integers(1, 4), st.integers(0, 3),
                              st.integers(1, 60)), min_size=1, max_size=5)


def pattern_chunks(found):
    chunks = []
    for start, length, gap, count in found:
        chunks += [(start + n * (length + gap), bytes(range(n % 200, n % 200 + length)))
                   for n in range(count)]
    return chunks


@settings(max_examples=60, deadline=None)
@given(chunks=patterns.map(pattern_chunks).map(disjoint).filter(bool),
       shuffle=st.randoms(use_true_random=False), reorder=st.booleans())
def test_patterns_match_intelhex(chunks, shuffle, reorder):
    if reorder:
        shuffle.shuffle(chunks)
    text = hex_image(chunks, record=255)
    peer = IntelHex(io.StringIO(text.decode()))
    expected = (len(peer), joined(peer.segments()))
    for fast in (True, False):
        size, ranges = formats.intel_hex(text, fast=fast)
        assert (size, ranges) == expected
        assert [ranges[n] for n in range(-len(ranges), 0)] == list(ranges)
