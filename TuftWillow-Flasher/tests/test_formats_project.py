"""Project detection from marker files and the PlatformIO environments."""
from __future__ import annotations

import os
from pathlib import Path

import pytest

from tuftwillow import formats
from tuftwillow.formats import FormatError, Project


def folder(base, name: str, files: dict[str, str | None]):
    """A project folder; a value of None makes a subfolder of that name."""
    root = base / name
    root.mkdir()
    for entry, text in files.items():
        if text is None:
            (root / entry).mkdir()
        else:
            (root / entry).write_text(text, encoding="utf-8")
    return root


@pytest.mark.parametrize("files, kind", [
    ({"platformio.ini": "", "Blink.ino": ""}, "PlatformIO"),
    ({"Blink.ino": "", "CMakeLists.txt": ""}, "Arduino"),
    ({"Blink.pde": ""}, "Arduino"),
    ({"CMakeLists.txt": ""}, "CMake"),
    ({"CMakeLists.txt": "", "sdkconfig": ""}, "ESP-IDF"),
    ({"CMakeLists.txt": "", "prj.conf": ""}, "Zephyr"),
    ({"CMakeLists.txt": "", "prj.conf": "", "sdkconfig": ""}, "ESP-IDF"),
    ({"CMakeLists.txt": "", "sdkconfig": None}, "ESP-IDF"),
    ({"CMakeLists.txt": "", "Makefile": ""}, "CMake"),
    ({"Makefile": None}, "Make"),
    ({"Cargo.toml": "", "Makefile": ""}, "Cargo"),
    ({"west.yml": "", "meson.build": ""}, "Zephyr"),
    ({"meson.build": "", "build.ninja": ""}, "Meson"),
    ({"build.ninja": ""}, "Ninja"),
    ({"platformio.ini": None, "CMakeLists.txt": None, "Blink.ino": None, "build.ninja": ""},
     "Ninja"),
], ids=lambda value: "+".join(value) if isinstance(value, dict) else value)
def test_kind_by_markers(tmp_path, files, kind):
    root = folder(tmp_path, "Blink", files)
    assert formats.project(root) == Project(kind, root, ())


def test_sketch_file_selects_its_folder(tmp_path):
    root = folder(tmp_path, "Blink", {"Blink.ino": "", "Other.INO": "", "fw.hex": ":00000001FF"})
    assert formats.project(root / "Blink.ino") == Project("Arduino", root)
    assert formats.project(root / "Other.INO") == Project("Arduino", root)
    assert formats.project(root / "fw.hex") is None


@pytest.mark.parametrize("selected", ["Other.ino", "fw.bin", "missing", "missing.ino"])
def test_nothing_detected(tmp_path, selected):
    root = folder(tmp_path, "Blink", {"Other.ino": "", "fw.bin": ""})
    assert formats.project(root / selected) is None


def test_sketch_name_follows_file_system_case(tmp_path):
    """blink.ino names the folder Blink only where the file system ignores case."""
    root = folder(tmp_path, "Blink", {"blink.ino": ""})
    expected = Project("Arduino", root) if os.path.exists(root / "Blink.ino") else None
    assert formats.project(root) == expected


INI = """\
; shared settings
[platformio]
default_envs = uno, esp32dev

[env]
framework = arduino
build_flags = -DVERSION=1.2 -DPERCENT=100%%
  -DEXTRA=%(not)s

[env:uno]
platform = atmelavr
board: uno

[env:esp32dev]
extends = env
platform = espressif32
build_flags = ${env.build_flags} -DESP=1
lib_deps =
    bblanchon/ArduinoJson @ ^6
# a comment
[ENV:upper]
[env: spaced name ]
[env:]
[env:uno]
upload_speed = 115200
upload_speed = 57600
"""


@pytest.mark.parametrize("eol", ["\n", "\r\n", "\r"], ids=["LF", "CR LF", "CR"])
def test_platformio_environments_in_file_order(tmp_path, eol):
    many = "".join(f"[env:board{n}]\nextends = env:uno\nboard = b{n}\n" for n in range(40))
    root = folder(tmp_path, "proj", {})
    (root / "platformio.ini").write_bytes(("\ufeff" + INI + many).replace("\n", eol).encode())
    found = formats.project(root)
    assert found.kind == "PlatformIO"
    assert found.targets == ("uno", "esp32dev", " spaced name ", "",
                             *(f"board{n}" for n in range(40)))


@pytest.mark.parametrize("text", ["", "[env]\n[common]\nx = 1\n"], ids=["empty", "no env: section"])
def test_platformio_without_environments(tmp_path, text):
    root = folder(tmp_path, "proj", {"platformio.ini": text})
    assert formats.project(root) == Project("PlatformIO", root, ())


@pytest.mark.parametrize("raw, message, line", [
    (b"board = uno\n[env:uno]\n",
     "{ini} cannot be read: a setting stands before the first [section] header", 1),
    (b"[env:uno]\nboard = uno\n\nspeed\nother\n",
     "{ini} cannot be read: a line is neither a [section] header, a setting nor a comment", 4),
    (b"[env:uno]\nboard = \xff\n", "platformio.ini is not valid UTF-8 text (byte 19)", None),
], ids=["key before section", "line without delimiter", "not UTF-8"])
def test_unparsable_platformio_ini(tmp_path, raw, message, line):
    root = folder(tmp_path, "proj", {})
    (root / "platformio.ini").write_bytes(raw)
    with pytest.raises(FormatError) as failure:
        formats.project(root)
    assert str(failure.value) == message.format(ini=root / "platformio.ini")
    assert failure.value.position == line


@pytest.mark.parametrize("size, refused", [(1 << 20, False), ((1 << 20) + 1, True),
                                            (64 << 20, True)])
def test_platformio_ini_over_one_mib_is_refused_before_parsing(tmp_path, size, refused):
    root = folder(tmp_path, "proj", {})
    line = b"[env:board]\n"
    with open(root / "platformio.ini", "wb") as ini:
        ini.write(line)
        ini.truncate(size)  # the rest reads as NUL bytes: one long key line nobody may parse
    if refused:
        with pytest.raises(FormatError) as failure:
            formats.project(root)
        assert str(failure.value) == f"platformio.ini is too large ({size} bytes)"
    else:
        with pytest.raises(FormatError, match="a line is neither a .section. header"):
            formats.project(root)


def test_unreadable_platformio_ini_counts_as_empty(tmp_path, monkeypatch):
    root = folder(tmp_path, "proj", {"platformio.ini": "[env:uno]\n"})

    def locked(self, *_args, **_kwargs):
        raise PermissionError(13, "Permission denied", str(self))

    # A lock that holds for root too, which ignores file modes.
    monkeypatch.setattr(Path, "open", locked)
    assert formats.project(root) == Project("PlatformIO", root, ())
