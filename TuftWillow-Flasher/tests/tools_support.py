"""A fake Windows machine for the tool lookup tests: install folders on a temp tree."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import pytest

from tuftwillow import tools


@dataclass(frozen=True)
class WindowsTree:
    """Base folders as Windows names them: L (LocalAppData), P1, P2 (Program Files), H (home)."""

    bases: dict[str, Path]

    def path(self, place: str) -> str:
        """'P1/CMake/bin/cmake.exe' -> the path under the fake Program Files."""
        base, *rest = place.split("/")
        return os.path.join(self.bases[base], *rest)

    def add(self, *places: str) -> list[str]:
        paths = [self.path(place) for place in places]
        for path in paths:
            Path(path).parent.mkdir(parents=True, exist_ok=True)
            Path(path).write_bytes(b"MZ")
        return paths


@pytest.fixture
def windows(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> WindowsTree:
    """Switch the Windows branches on and point the install bases into tmp_path."""
    monkeypatch.setattr(tools, "WINDOWS", True)
    bases = {key: tmp_path / folder for key, folder in
             (("L", "Local"), ("P1", "Program Files"), ("P2", "Program Files (x86)"), ("H", "home"))}
    for folder in bases.values():
        folder.mkdir()
    monkeypatch.setenv("LOCALAPPDATA", str(bases["L"]))
    monkeypatch.setenv("ProgramFiles", str(bases["P1"]))
    monkeypatch.setenv("ProgramFiles(x86)", str(bases["P2"]))
    monkeypatch.setenv("HOME", str(bases["H"]))
    empty = tmp_path / "empty-path"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    return WindowsTree(bases)
