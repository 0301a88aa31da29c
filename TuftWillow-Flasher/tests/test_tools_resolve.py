import os
import sys
from pathlib import Path

import pytest

from tools_support import windows  # noqa: F401  (fixture)
from tuftwillow import tools
from tuftwillow.errors import ToolPathError

CATALOG = [
    ("Espressif", "esptool", "https://docs.espressif.com/projects/esptool/en/latest/", "esptool>=5,<6"),
    ("Arduino", "arduino-cli", "https://arduino.github.io/arduino-cli/latest/installation/", ""),
    ("PlatformIO", "pio", "https://docs.platformio.org/en/latest/core/installation/index.html", "platformio"),
    ("CMake", "cmake", "https://cmake.org/download/", ""),
    ("AVRDUDE", "avrdude", "https://github.com/avrdudes/avrdude/releases", ""),
    ("OpenOCD", "openocd", "https://openocd.org/", ""),
    ("STM32", "STM32_Programmer_CLI", "https://www.st.com/en/development-tools/stm32cubeprog.html", ""),
    ("Pico", "picotool", "https://github.com/raspberrypi/picotool/releases", ""),
    ("Ninja", "ninja", "https://ninja-build.org/", ""),
    ("ARM GCC", "arm-none-eabi-gcc", "https://developer.arm.com/downloads/-/arm-gnu-toolchain-downloads", ""),
    ("Git", "git", "https://gitforwindows.org/", ""),
    ("pyOCD", "pyocd", "https://pyocd.io/docs/installing", ""),
]


def test_catalog_names_order_and_fields():
    assert [(key, t.name, t.executable, t.url, t.package) for key, t in tools.TOOLS.items()] == [
        (name, name, exe, url, package) for name, exe, url, package in CATALOG]


def program(folder: Path, name: str) -> str:
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def posix(tmp_path, monkeypatch):
    """Not Windows; empty search path; an interpreter folder without tools."""
    monkeypatch.setattr(tools, "WINDOWS", False)
    (tmp_path / "path").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "path"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "venv" / "bin" / "python"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return tmp_path


def test_unknown_name_is_a_programming_error(posix):
    with pytest.raises(KeyError):
        tools.resolve("Esptool")


@pytest.mark.parametrize("overrides", [None, {}, {"CMake": ""}, {"Ninja": "/nowhere/ninja"}])
def test_no_override_means_search_path(posix, overrides):
    found = program(posix / "path", "cmake")
    assert tools.resolve("CMake", overrides) == found


def test_search_path_comes_before_interpreter_folder(posix):
    on_path = program(posix / "path", "esptool")
    program(posix / "venv" / "bin", "esptool")
    assert tools.resolve("Espressif") == on_path


def test_interpreter_folder_when_search_path_misses(posix):
    beside = program(posix / "venv" / "bin", "pyocd")
    assert tools.resolve("pyOCD") == beside
    assert tools.resolve("Espressif") is None


def test_override_is_final_when_usable(posix):
    program(posix / "path", "cmake")
    chosen = program(posix / "elsewhere", "my-cmake.sh")
    assert tools.resolve("CMake", {"CMake": chosen}) == chosen


@pytest.mark.parametrize("override, target", [
    ("~/tools/../tools/avr.bat", "home/tools/avr.bat"),   # tilde, "..", any extension off Windows
    ("link", "home/tools/avr.bat"),                        # symbolic link followed
    ("./home/./tools/avr.bat", "home/tools/avr.bat"),      # relative to the current folder
])
def test_override_is_canonical(posix, monkeypatch, override, target):
    program(posix / "home" / "tools", "avr.bat")
    os.symlink(posix / "home" / "tools" / "avr.bat", posix / "link")
    monkeypatch.chdir(posix)
    assert tools.resolve("AVRDUDE", {"AVRDUDE": override}) == str(posix / target)


@pytest.mark.parametrize("override", ["home", "missing/avrdude", "~/nothing"])
def test_unusable_override_fails_even_with_tool_on_path(posix, monkeypatch, override):
    (posix / "home").mkdir()
    program(posix / "path", "avrdude")
    monkeypatch.chdir(posix)
    with pytest.raises(ToolPathError, match="^AVRDUDE: configured executable not found$"):
        tools.resolve("AVRDUDE", {"AVRDUDE": override})


@pytest.mark.parametrize("override", ["/usr/bin/es\0ptool", "/opt/\ud800/avrdude", "\udcff"])
def test_override_that_is_no_path_fails_as_invalid(posix, override):
    program(posix / "path", "avrdude")
    with pytest.raises(ToolPathError, match="^AVRDUDE: the configured path holds characters "
                                            "no path can hold$"):
        tools.resolve("AVRDUDE", {"AVRDUDE": override})


# --- Windows branches, exercised on a fake tree ---------------------------------

@pytest.mark.parametrize("file_name, error", [
    ("arduino-cli.bat", "Select a native .exe, not a batch script"),
    ("arduino-cli.cmd", "Select a native .exe, not a batch script"),
    ("arduino-cli", "Select a native .exe, not a batch script"),
    ("ARDUINO-CLI.EXE", None),
])
def test_windows_override_must_be_native(windows, file_name, error):
    path, = windows.add(f"H/bin/{file_name}")
    if error:
        with pytest.raises(ToolPathError, match=f"^{error}$"):
            tools.resolve("Arduino", {"Arduino": path})
    else:
        assert tools.resolve("Arduino", {"Arduino": path}) == path


def test_windows_missing_batch_override_reports_not_found(windows):
    with pytest.raises(ToolPathError, match="^Arduino: configured executable not found$"):
        tools.resolve("Arduino", {"Arduino": windows.path("H/bin/arduino-cli.bat")})


@pytest.mark.parametrize("on_path, expected", [
    ("H/early/cmake.cmd", None),             # a script met first blocks every later stage
    ("H/early/cmake.BAT", None),
    ("H/early/CMAKE.EXE", "H/early/CMAKE.EXE"),
    (None, "P1/CMake/bin/cmake.exe"),
])
def test_windows_search_path_hit_must_be_native(windows, monkeypatch, on_path, expected):
    windows.add("P1/CMake/bin/cmake.exe", *([on_path] if on_path else []))
    # The interpreter's own lookup applies PATHEXT on Windows; here it reports the first hit.
    hit = windows.path(on_path) if on_path else None
    monkeypatch.setattr(tools.shutil, "which", lambda name: hit if name == "cmake" else None)
    assert tools.resolve("CMake") == (windows.path(expected) if expected else None)


def test_windows_interpreter_scripts_folder(windows, monkeypatch):
    venv = windows.bases["L"] / "Programs" / "TuftWillow Flasher" / ".venv" / "Scripts"
    monkeypatch.setattr(sys, "executable", str(venv / "pythonw.exe"))
    esptool, = windows.add("L/Programs/TuftWillow Flasher/.venv/Scripts/esptool.exe")
    windows.add("L/Programs/TuftWillow Flasher/.venv/Scripts/pyocd")  # no .exe: not taken
    assert tools.resolve("Espressif") == esptool
    assert tools.resolve("pyOCD") is None


def test_windows_well_known_location_newest_toolchain(windows):
    windows.add("P1/Arm GNU Toolchain/13.3.rel1/bin/arm-none-eabi-gcc.exe",
                "P1/Arm GNU Toolchain/14.2.rel1/bin/arm-none-eabi-gcc.exe",
                "P1/Arm GNU Toolchain/14.2.rel1/bin/esptool.exe",
                "H/.platformio/penv/Scripts/esptool.exe")
    assert tools.resolve("ARM GCC") == windows.path("P1/Arm GNU Toolchain/14.2.rel1/bin/arm-none-eabi-gcc.exe")
    assert tools.resolve("Espressif") is None


def test_windows_first_existing_candidate_wins(windows):
    windows.add("P2/Git/cmd/git.exe", "L/Microsoft/WinGet/Links/git.exe")
    assert tools.resolve("Git") == windows.path("P2/Git/cmd/git.exe")
