"""Crash reports decoded against ELFs built here by the Xtensa and RISC-V cross compilers;
the same toolchain's addr2line is the reference for every looked-up address."""
from __future__ import annotations

import hashlib
import random
import subprocess
import sys
from pathlib import Path

import pytest

from tuftwillow import elflines
from tuftwillow.elflines import LineTable
from tuftwillow.errors import FormatError
from tuftwillow.panic import MISMATCH, POSSIBLE, PanicReader, decoded_lines, elf_for

MAIN = """
#include "util.h"
volatile int sink;
static int __attribute__((noinline)) leaf(int x) { return x * 3 + sink; }
int __attribute__((noinline)) middle(int y) {
    int s = 0;
    for (int i = 0; i < y; i++)
        s += leaf(i) + scale(i);
    return s;
}
static inline int folded(int z) { return middle(z) ^ z; }
int app_main(void) { sink = folded(5); return crash(&sink); }
void _start(void) { app_main(); for (;;) {} }
"""
UTIL_H = """
int scale(int v);
int crash(volatile int *p);
"""
UTIL = """
#include "util.h"
int scale(int v) {
    if (v > 3)
        return v << 2;
    return v + 1;
}
int crash(volatile int *p) {
    volatile int *bad = (volatile int *)0;
    *bad = *p;
    return *bad;
}
"""
# Where ESP chips run code from flash, so the addresses look like a real board's.
TOOLCHAINS = {
    "xtensa": ("xtensa-lx106-elf-", ("-mlongcalls",), 0x400D0020),
    "riscv": ("riscv64-unknown-elf-", ("-march=rv32imc", "-mabi=ilp32"), 0x42000020),
}


@pytest.fixture(scope="module", params=sorted(TOOLCHAINS))
def build(request, tmp_path_factory):
    arch = request.param
    prefix, flags, text = TOOLCHAINS[arch]
    folder = tmp_path_factory.mktemp(arch)
    for name, source in (("main.c", MAIN), ("util.c", UTIL), ("util.h", UTIL_H)):
        (folder / name).write_text(source)
    elf = folder / "app.elf"
    subprocess.run([f"{prefix}gcc", *flags, "-g", "-O2", "-nostdlib", f"-Wl,-Ttext={text:#x}",
                    "-o", str(elf), "main.c", "util.c"], cwd=folder, check=True,
                   capture_output=True, timeout=120)
    return arch, prefix, elf


def addr2line(prefix: str, elf: Path, addresses: list[int]) -> list[tuple[str, str, int]]:
    done = subprocess.run([f"{prefix}addr2line", "-f", "-e", str(elf),
                           *(hex(a) for a in addresses)], check=True, capture_output=True,
                          text=True, timeout=60)
    out = done.stdout.splitlines()
    found = []
    for function, place in zip(out[::2], out[1::2]):
        file, _, line = place.partition(" ")[0].rpartition(":")
        found.append((function, file, int(line) if line.isdigit() else 0))
    return found


def test_every_address_agrees_with_addr2line(build):
    arch, prefix, elf = build
    table = LineTable(elf)
    assert table.machine == arch
    start, end = table._code[0]
    addresses = list(range(start, end, max(1, (end - start) // 120)))
    assert len(addresses) >= 50
    for address, (function, file, line) in zip(addresses, addr2line(prefix, elf, addresses)):
        where = table.locate(address)
        got = (where.function, where.file, where.line) if where else ("??", "??", 0)
        assert got == (function, file if line else got[1], line), hex(address)


def symbol(elf: Path, prefix: str, name: str) -> int:
    done = subprocess.run([f"{prefix}nm", str(elf)], check=True, capture_output=True,
                          text=True, timeout=60)
    return next(int(row.split()[0], 16) for row in done.stdout.splitlines()
                if row.split()[-1] == name)


def panic_text(arch: str, pc: int, ra: int, build: str) -> str:
    if arch == "xtensa":
        return ("Guru Meditation Error: Core  0 panic'ed (StoreProhibited). "
                "Exception was unhandled.\r\n\r\nCore  0 register dump:\r\n"
                f"PC      : {pc:#010x}  PS      : 0x00060830  A0      : 0x800d1234  "
                "A1      : 0x3ffb2580  \r\n"
                "EXCVADDR: 0x00000000  LBEG    : 0x4000c2e0  LEND    : 0x4000c2f6  \r\n\r\n\r\n"
                f"Backtrace: {pc:#010x}:0x3ffb2580 {ra:#010x}:0x3ffb25a0 "
                "0x40088f2d:0x3ffb25c0 |<-CORRUPTED\r\n\r\n\r\n"
                f"ELF file SHA256: {build}\r\n\r\nRebooting...\r\n")
    return ("Guru Meditation Error: Core  0 panic'ed (Store access fault). "
            "Exception was unhandled.\r\n\r\nCore  0 register dump:\r\n"
            f"MEPC    : {pc:#010x}  RA      : {ra:#010x}  SP      : 0x3fc8f450  "
            "GP      : 0x3fc8b200  \r\n"
            "MHARTID : 0x00000000  \r\n\r\nStack memory:\r\n"
            f"3fc8f450: 0x00000000 {ra + 2:#010x} 0x3fc8f480 0x00000005\r\n"
            f"3fc8f460: 0xdeadbeef 0x600c0000 {pc:#010x} 0x00000000\r\n"
            f"\r\n\r\nELF file SHA256: {build}\r\n\r\nRebooting...\r\n")


def reference(prefix: str, elf: Path, n: int, address: int) -> str:
    function, file, line = addr2line(prefix, elf, [address])[0]
    if function == "??" and not line:
        return f"#{n} 0x{address:08x} in ?? "
    return f"#{n} 0x{address:08x} in {function}" + (f" at {file}:{line}" if line else "")


@pytest.mark.parametrize("pieces", [1, 7, 64], ids=["whole", "split", "byte-runs"])
@pytest.mark.parametrize("same_build", [True, False], ids=["same-build", "other-build"])
def test_panic_decoded_in_order(build, pieces, same_build):
    arch, prefix, elf = build
    sha = hashlib.sha256(elf.read_bytes()).hexdigest()
    printed = sha[:16] if same_build else "0123456789abcdef"
    pc, ra = symbol(elf, prefix, "crash") + 4, symbol(elf, prefix, "middle") + 6
    text = panic_text(arch, pc, ra, printed)
    reader = PanicReader()
    size = max(1, len(text) // pieces)
    panics = [p for i in range(0, len(text), size) for p in reader.feed(text[i:i + size])]
    assert len(panics) == 1 and panics[0].arch == arch
    lines = decoded_lines(panics[0], LineTable(elf))
    expected = [] if same_build else [MISMATCH.format(elf="app.elf")]
    expected += [reference(prefix, elf, 0, pc), reference(prefix, elf, 1, ra)]
    if arch == "xtensa":
        expected.append("#2 0x40088f2d in ?? ")  # outside the ELF: no function, no line
    else:
        # Only the stack words inside the ELF's code are offered, as possible frames.
        expected += [POSSIBLE, reference(prefix, elf, 2, ra + 2), reference(prefix, elf, 3, pc)]
    assert lines == expected
    assert f"in crash at {elf.parent}/util.c:" in expected[0 if same_build else 1]


def test_text_without_a_report_gives_nothing_and_an_open_report_ends_on_flush():
    reader = PanicReader()
    assert reader.feed("I (29) app_init: ELF file SHA256:  7d8a8ba2a...\r\nhello PC: 1\r\n") == []
    assert reader.build == "7d8a8ba2a"
    assert reader.feed("Backtrace: 0x400d0010:0x3ffb0000 0x400d0020:0x3ffb0010\r\n") == []
    flushed = reader.flush()
    assert [f.address for f in flushed[0].frames] == [0x400D0010, 0x400D0020]
    assert flushed[0].build == "7d8a8ba2a"


def test_tables_are_read_once_per_content(build, tmp_path, monkeypatch):
    _arch, _prefix, elf = build
    copy = tmp_path / "copy.elf"
    copy.write_bytes(elf.read_bytes())
    reads = []

    class Counted(LineTable):
        def __init__(self, path, sha256=""):
            reads.append(path)
            super().__init__(path, sha256)

    monkeypatch.setattr(elflines, "LineTable", Counted)
    tables = elflines.LineTables()
    assert tables.get(elf) is tables.get(copy)
    assert reads == [elf]


def test_a_damaged_elf_is_refused_as_unreadable(build, tmp_path):
    """A file damaged anywhere after its header reads, or fails as one that cannot be read:
    never with the library's own error."""
    arch, _prefix, elf = build
    code = TOOLCHAINS[arch][2]
    whole = elf.read_bytes()
    shuffle = random.Random(7)
    damaged = tmp_path / "damaged.elf"
    for _ in range(300):
        data = bytearray(whole)
        for _ in range(8):
            data[shuffle.randrange(52, len(data))] = shuffle.randrange(256)
        damaged.write_bytes(data)
        try:
            table = LineTable(damaged)
        except FormatError as exc:
            assert str(exc) == "damaged.elf cannot be read as an ELF file"
            continue
        for address in range(code, code + 256, 2):
            table.locate(address)


def test_without_the_library_decoding_is_unavailable(monkeypatch):
    assert elflines.available()
    monkeypatch.setitem(sys.modules, "elftools.elf.elffile", None)
    assert not elflines.available()


@pytest.mark.parametrize("layout, expected", [
    ({"build/flasher_args.json": '{"app": {"file": "blink.bin"}}', "build/blink.elf": "ELF",
      "build/other.elf": "ELF", "build/blink.bin": "BIN"}, "build/blink.elf"),
    ({".pio/build/esp32dev/firmware.elf": "ELF", "platformio.ini": "[env:esp32dev]"},
     ".pio/build/esp32dev/firmware.elf"),
    ({"sketch.ino": "", "build/esp32.esp32.esp32/sketch.ino.elf": "ELF"},
     "build/esp32.esp32.esp32/sketch.ino.elf"),
    ({"sketch.ino": ""}, None),
], ids=["esp-idf", "platformio", "arduino", "no-build"])
def test_elf_for_a_project(tmp_path, layout, expected):
    for name, content in layout.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"\x7fELF" if content == "ELF" else content.encode())
    found = elf_for(tmp_path)
    assert found == (tmp_path / expected if expected else None)
    if expected and expected.startswith("build/blink"):
        assert elf_for(tmp_path / "build/blink.bin") == tmp_path / expected
        assert elf_for(tmp_path / expected) == tmp_path / expected
