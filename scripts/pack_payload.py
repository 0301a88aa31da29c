#!/usr/bin/python3
"""Pack the application tree into payload.zip, byte for byte reproducible.

Entries sit under the single top folder "TuftWillow-Flasher/", in sorted order,
with a fixed timestamp and fixed permissions, so the same sources always give
the same archive. Tests, caches and build output stay out, and so do the pictures
in docs/ that the README does not show: the others illustrate the developers' notes
and would only make the setup program larger.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
import zipfile
from pathlib import Path

TOP = "TuftWillow-Flasher"
STAMP = (1980, 1, 1, 0, 0, 0)
SKIP_DIRS = {"tests", "__pycache__", ".pytest_cache", ".hypothesis", "build", "dist"}
SKIP_FILES = {".gitkeep", ".DS_Store"}
SKIP_SUFFIXES = (".pyc", ".pyo", ".egg-info")
# Folders the archive must hold even while empty in the sources.
ALWAYS_DIRS = ("assets",)
PICTURE_SUFFIXES = (".png", ".jpg", ".gif", ".svg")
# A picture in Markdown: ![text](path "title")
PICTURE = re.compile(r"!\[[^\]]*\]\(\s*([^)\s]+)")


def shown_pictures(source: Path) -> set[str]:
    """The pictures README.md shows, as paths relative to the application folder."""
    readme = (source / "README.md").read_text(encoding="utf-8")
    return {os.path.normpath(link).replace(os.sep, "/") for link in PICTURE.findall(readme)
            if not re.match(r"[a-z]+:", link)}


def wanted(rel: Path, shown: set[str]) -> bool:
    parts = rel.parts
    if any(p in SKIP_DIRS or p.endswith(SKIP_SUFFIXES) for p in parts[:-1]):
        return False
    name = parts[-1]
    if parts[0] == "docs" and name.lower().endswith(PICTURE_SUFFIXES):
        return rel.as_posix() in shown
    return name not in SKIP_FILES and name not in SKIP_DIRS and not name.endswith(SKIP_SUFFIXES)


def entries(source: Path) -> list[tuple[str, Path | None]]:
    """Archive names with their source file (None for a folder), sorted."""
    found: dict[str, Path | None] = {f"{TOP}/": None}
    shown = shown_pictures(source)
    for name in ALWAYS_DIRS:
        found[f"{TOP}/{name}/"] = None
    for root, dirs, files in os.walk(source):
        root_path = Path(root)
        dirs[:] = [d for d in dirs if wanted((root_path / d).relative_to(source), shown)]
        for d in dirs:
            rel = (root_path / d).relative_to(source)
            found[f"{TOP}/{rel.as_posix()}/"] = None
        for f in files:
            rel = (root_path / f).relative_to(source)
            if wanted(rel, shown):
                found[f"{TOP}/{rel.as_posix()}"] = root_path / f
    return sorted(found.items())


def pack(source: Path, target: Path) -> None:
    tmp = target.with_name(target.name + ".tmp")
    with zipfile.ZipFile(tmp, "w") as archive:
        for name, path in entries(source):
            info = zipfile.ZipInfo(name, STAMP)
            info.create_system = 3  # permissions below are Unix mode bits
            if path is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                # Start scripts keep their execute bit; everything else is plain data.
                mode = 0o100755 if os.access(path, os.X_OK) else 0o100644
                info.external_attr = mode << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, path.read_bytes(), compresslevel=9)
    os.replace(tmp, target)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=Path, help="the TuftWillow-Flasher folder")
    parser.add_argument("target", type=Path, help="the payload.zip to write")
    args = parser.parse_args(argv)
    pack(args.source, args.target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
