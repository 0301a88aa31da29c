"""ELF program headers: header checks, load segments, and pyelftools as a peer."""
from __future__ import annotations

import io

import pytest
from elftools.elf.elffile import ELFFile
from hypothesis import given, settings, strategies as st

from formats_support import PT_LOAD, PT_NOTE, elf_file, joined
from tuftwillow import formats
from tuftwillow.formats import FormatError


def outcome(data: bytes) -> object:
    try:
        return formats.elf(data)
    except FormatError as exc:
        return str(exc)


FOUR = (PT_LOAD, 0x08000000, b"\x01\x02\x03\x04", 4)
TOP = 1 << 64


def header_byte(data: bytes, at: int, value: int) -> bytes:
    return data[:at] + bytes([value]) + data[at + 1:]


CASES = [
    ("one segment of 88 bytes", elf_file([FOUR]), (4, ((0x08000000, 0x08000004),), "ELF machine 40")),
    ("big-endian 64-bit", elf_file([FOUR], bits=64, big=True, machine=243),
     (4, ((0x08000000, 0x08000004),), "ELF machine 243")),
    ("zero-filled remainder and other types skipped",
     elf_file([(PT_NOTE, 0, b"note", 4), (PT_LOAD, 0x20000000, b"ab", 0x400), FOUR]),
     (6, ((0x08000000, 0x08000004), (0x20000000, 0x20000002)), "ELF machine 40")),
    ("touching segments merge", elf_file([FOUR, (PT_LOAD, 0x08000004, b"xy", 2)]),
     (6, ((0x08000000, 0x08000006),), "ELF machine 40")),
    ("larger program header entries", elf_file([FOUR], entry_size=40),
     (4, ((0x08000000, 0x08000004),), "ELF machine 40")),
    ("32-bit segment past 4 GiB does not wrap", elf_file([(PT_LOAD, 0xFFFFFFFE, b"abcd", 4)]),
     (4, ((0xFFFFFFFE, 0x100000002),), "ELF machine 40")),
    ("64-bit segment ending at 2**64", elf_file([(PT_LOAD, TOP - 4, b"abcd", 4)], bits=64),
     (4, ((TOP - 4, TOP),), "ELF machine 40")),
    ("64-bit segment past 2**64", elf_file([(PT_LOAD, TOP - 2, b"abcd", 4)], bits=64),
     "Invalid address range"),
    ("overlap found before a touching segment runs past 2**64",
     elf_file([(PT_LOAD, TOP - 20, bytes(10), 10), (PT_LOAD, TOP - 10, bytes(16), 16),
               (PT_LOAD, TOP - 15, b"x", 1)], bits=64),
     "Overlapping firmware segments"),
    ("only an empty load segment", elf_file([(PT_LOAD, 0x08000000, b"", 0x100)]),
     "No loadable ELF segments"),
    ("no load segment", elf_file([(PT_NOTE, 0, b"note", 4)]), "No loadable ELF segments"),
    ("51 bytes", elf_file([FOUR])[:51], "Invalid ELF header"),
    ("bad class", header_byte(elf_file([FOUR]), 4, 3), "Invalid ELF header"),
    ("bad encoding", header_byte(elf_file([FOUR]), 5, 0), "Invalid ELF header"),
    ("bad version", header_byte(elf_file([FOUR]), 6, 2), "Invalid ELF header"),
    ("64-bit header cut at 63 bytes", elf_file([FOUR], bits=64)[:63], "Invalid ELF header"),
    ("no program headers", elf_file([FOUR], phnum=0), "ELF program header invalid"),
    ("entries too small", elf_file([FOUR], bits=64, entry_size=48), "ELF program header invalid"),
    ("table beyond the file", elf_file([FOUR], phnum=3), "ELF program header invalid"),
    ("segment data beyond the file", elf_file([FOUR], filesz=[5]), "Invalid ELF load segment"),
    ("offset far beyond the file", elf_file([FOUR], offsets=[(1 << 64) - 1], bits=64),
     "Invalid ELF load segment"),
    ("file size above memory size", elf_file([(PT_LOAD, 0, b"abcd", 3)]), "Invalid ELF load segment"),
    ("overlapping segments", elf_file([FOUR, (PT_LOAD, 0x08000002, b"xy", 2)]),
     "Overlapping firmware segments"),
]


@pytest.mark.parametrize("data, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_segments(data, expected):
    assert outcome(data) == expected


def test_physical_address_is_used():
    data = elf_file([(PT_LOAD, 0x08001000, b"data", 0x40)])
    peer = next(ELFFile(io.BytesIO(data)).iter_segments())
    assert peer["p_vaddr"] != peer["p_paddr"] == 0x08001000
    assert formats.elf(data)[1] == ((0x08001000, 0x08001004),)


# Peer cross-check: pyelftools reads the same random files.

def segment_lists(bits: int):
    return st.lists(st.tuples(st.sampled_from([PT_LOAD, PT_LOAD, PT_NOTE, 6]),
                              st.integers(0, (1 << bits) - 65), st.binary(max_size=64),
                              st.integers(0, 64)),
                    min_size=1, max_size=8).map(without_overlap)


def without_overlap(parts):
    kept, taken = [], []
    for p_type, paddr, data, extra in parts:
        end = paddr + len(data)
        if p_type != PT_LOAD or not data or all(end <= a or paddr >= b for a, b in taken):
            kept.append((p_type, paddr, data, len(data) + extra))
            if p_type == PT_LOAD and data:
                taken.append((paddr, end))
    return kept


layouts = st.sampled_from([32, 64]).flatmap(lambda bits: st.tuples(st.just(bits),
                                                                   segment_lists(bits)))


@settings(max_examples=80, deadline=None)
@given(layout=layouts, big=st.booleans(), machine=st.integers(0, 0xFFFF))
def test_matches_pyelftools(layout, big, machine):
    bits, parts = layout
    data = elf_file(parts, bits=bits, big=big, machine=machine)
    peer = ELFFile(io.BytesIO(data))
    assert peer.elfclass == bits and peer.little_endian is not big
    loads = [(s["p_paddr"], s["p_paddr"] + s["p_filesz"])
             for s in peer.iter_segments() if s["p_type"] == "PT_LOAD" and s["p_filesz"]]
    if not loads:
        assert outcome(data) == "No loadable ELF segments"
    else:
        size = sum(end - start for start, end in loads)
        assert formats.elf(data) == (size, joined(loads), f"ELF machine {machine}")
