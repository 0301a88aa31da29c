#!/usr/bin/python3
"""Fail unless the PE file is a bare Windows GUI program.

No .rsrc section and no resource directory (so no manifest, icon or version block), the
Windows GUI subsystem, and imports from KERNEL32 and msvcrt only: everything else is bound
by name at run time.
"""
from __future__ import annotations

import struct
import sys
from pathlib import Path

ALLOWED = {"kernel32.dll", "msvcrt.dll"}
GUI = 2


def problems(data: bytes) -> list[str]:
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["not a PE file"]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x20B:
        return ["not a PE32+ image"]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    directories = opt + 112
    import_rva = struct.unpack_from("<I", data, directories + 8)[0]
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 16)

    table = opt + optional_size
    layout = []
    found = []
    for i in range(sections):
        name, vsize, va, _, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        layout.append((va, vsize, raw))
        found.append(name.rstrip(b"\0").decode("ascii", "replace"))

    def offset(rva: int) -> int:
        for va, vsize, raw in layout:
            if va <= rva < va + vsize:
                return rva - va + raw
        raise ValueError(f"RVA {rva:#x} outside every section")

    out = []
    if ".rsrc" in found:
        out.append("has a .rsrc section")
    if resource_rva or resource_size:
        out.append("has a resource directory (manifest, icon or version block)")
    if subsystem != GUI:
        out.append(f"subsystem {subsystem}, not Windows GUI ({GUI})")
    if import_rva:
        at = offset(import_rva)
        while True:
            name_rva = struct.unpack_from("<I", data, at + 12)[0]
            if not name_rva:
                break
            start = offset(name_rva)
            dll = data[start:data.index(b"\0", start)].decode("ascii")
            if dll.lower() not in ALLOWED:
                out.append(f"imports {dll}")
            at += 20
    return out


def main(argv: list[str]) -> int:
    found = problems(Path(argv[1]).read_bytes())
    for p in found:
        print(f"{argv[1]}: {p}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
