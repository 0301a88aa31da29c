"""Hostile input: random and mutated files give an Image that keeps its invariants
or a FormatError, never another error; fast and plain readers agree."""
from __future__ import annotations

import hashlib

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from formats_support import elf_file, hex_image, uf2_image
from tuftwillow import formats
from tuftwillow.formats import FormatError

EXTENSIONS = [".hex", ".eep", ".bin", ".elf", ".axf", ".uf2", ".txt", ""]

VALID = {
    "hex": hex_image([(0x08000000, bytes(range(256)) * 3), (0x0800FFF0, b"\x11" * 40)]),
    "hex crlf": hex_image([(0x1000, bytes(600))], record=32, eol=b"\r\n"),
    "uf2": uf2_image(0x10000000, 24),
    "elf32": elf_file([(1, 0x08000000, b"\x01" * 40, 64), (1, 0x20000000, b"\x02" * 8, 8)]),
    "elf64 big": elf_file([(1, (1 << 64) - 64, b"\x03" * 64, 64)], bits=64, big=True),
}

mutation = st.one_of(
    st.tuples(st.just("set"), st.integers(0), st.integers(0, 255)),
    st.tuples(st.just("insert"), st.integers(0), st.binary(min_size=1, max_size=4)),
    st.tuples(st.just("delete"), st.integers(0), st.integers(1, 8)),
    st.tuples(st.just("cut"), st.integers(0), st.none()),
)


def mutate(data: bytes, changes) -> bytes:
    for action, where, value in changes:
        at = where % (len(data) + 1)
        if action == "set" and at < len(data):
            data = data[:at] + bytes([value]) + data[at + 1:]
        elif action == "insert":
            data = data[:at] + value + data[at:]
        elif action == "delete":
            data = data[:at] + data[at + value:]
        elif action == "cut":
            data = data[:at]
    return data


def check_invariants(found: formats.Image, data: bytes) -> None:
    assert found.sha256 == hashlib.sha256(data).hexdigest()
    if found.kind == "BIN":
        assert found.size == len(data) and found.ranges == ()
        return
    assert found.size == sum(end - start for start, end in found.ranges)
    assert all(0 <= start < end <= 1 << 64 for start, end in found.ranges)
    assert all(a[1] < b[0] for a, b in zip(found.ranges, found.ranges[1:]))
    if found.kind == "HEX":
        assert found.ranges[-1][1] <= 1 << 32


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("hostile")


def analyse(folder, data: bytes, extension: str) -> None:
    path = folder / f"input{extension}"
    path.write_bytes(data)
    try:
        found = formats.inspect_file(path)
    except FormatError as exc:
        assert str(exc) and "Traceback" not in str(exc)
    else:
        check_invariants(found, data)


def same_in_both_readers(data: bytes) -> None:
    """The same answer, or the same message at the same place."""
    for reader in (formats.intel_hex, formats.uf2):
        results = []
        for fast in (True, False):
            try:
                results.append(reader(data, fast=fast))
            except FormatError as exc:
                results.append((str(exc), exc.position))
        assert results[0] == results[1]


SETTINGS = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])


@SETTINGS
@given(data=st.binary(max_size=2048), extension=st.sampled_from(EXTENSIONS))
def test_random_bytes(folder, data, extension):
    analyse(folder, data, extension)
    same_in_both_readers(data)


@SETTINGS
@given(name=st.sampled_from(sorted(VALID)), changes=st.lists(mutation, min_size=1, max_size=4),
       extension=st.sampled_from(EXTENSIONS))
def test_mutated_files(folder, name, changes, extension):
    data = mutate(VALID[name], changes)
    analyse(folder, data, extension)
    same_in_both_readers(data)


@SETTINGS
@given(prefix=st.sampled_from([b"\x7fELF", b"UF2\n", b":", b" \n:"]),
       rest=st.binary(max_size=700), extension=st.sampled_from(EXTENSIONS))
def test_magic_then_noise(folder, prefix, rest, extension):
    analyse(folder, prefix + rest, extension)


@SETTINGS
@given(text=st.text(alphabet=":0123456789ABCDEFabcdef \t\r\n\v\f\x1c\x1d\x1e\x1fG", max_size=400))
def test_hex_like_text(text):
    same_in_both_readers(text.encode())


@SETTINGS
@given(lengths=st.lists(st.integers(1, 40), min_size=1, max_size=4),
       gaps=st.lists(st.integers(0, 3), min_size=1, max_size=3),
       records=st.integers(16, 400), start=st.integers(0, 0xFFF0_0000),
       order=st.sampled_from(["ascending", "descending", "shuffled"]),
       eol=st.sampled_from([b"\n", b"\r\n"]), shuffle=st.randoms(use_true_random=False),
       changes=st.lists(mutation, max_size=2))
def test_hex_shapes(lengths, gaps, records, start, order, eol, shuffle, changes):
    """Records in a pattern of lengths and gaps, in or out of address order, whole or with
    a few bytes changed."""
    chunks, at = [], start
    for index in range(records):
        length = lengths[index % len(lengths)]
        chunks.append((at, bytes((index + n) & 0xFF for n in range(length))))
        at += length + gaps[index % len(gaps)]
    if order == "descending":
        chunks.reverse()
    elif order == "shuffled":
        shuffle.shuffle(chunks)
    same_in_both_readers(mutate(hex_image(chunks, record=255, eol=eol), changes))
