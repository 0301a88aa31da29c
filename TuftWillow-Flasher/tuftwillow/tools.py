"""Catalog of external tools and lookup of their executables."""

from __future__ import annotations

import ntpath
import os
import shutil
import sys
from collections.abc import Callable, Mapping
from dataclasses import dataclass

from tuftwillow.errors import ToolPathError

# The one switch for Windows-only behaviour (native-executable rule, install
# locations); environment and autodetect read it from here as well.
WINDOWS = sys.platform == "win32"


@dataclass(frozen=True)
class Tool:
    name: str
    executable: str
    url: str
    package: str = ""
    on_path: bool = False  # its install folder goes on PATH, so child tools find their siblings


TOOLS: dict[str, Tool] = {
    tool.name: tool
    for tool in (
        Tool("Espressif", "esptool", "https://docs.espressif.com/projects/esptool/en/latest/", "esptool>=5,<6"),
        Tool("Arduino", "arduino-cli", "https://arduino.github.io/arduino-cli/latest/installation/", on_path=True),
        Tool("PlatformIO", "pio", "https://docs.platformio.org/en/latest/core/installation/index.html", "platformio"),
        Tool("CMake", "cmake", "https://cmake.org/download/", on_path=True),
        Tool("AVRDUDE", "avrdude", "https://github.com/avrdudes/avrdude/releases", on_path=True),
        Tool("OpenOCD", "openocd", "https://openocd.org/", on_path=True),
        Tool("STM32", "STM32_Programmer_CLI", "https://www.st.com/en/development-tools/stm32cubeprog.html"),
        Tool("Pico", "picotool", "https://github.com/raspberrypi/picotool/releases", on_path=True),
        Tool("Ninja", "ninja", "https://ninja-build.org/", on_path=True),
        Tool("ARM GCC", "arm-none-eabi-gcc", "https://developer.arm.com/downloads/-/arm-gnu-toolchain-downloads", on_path=True),
        Tool("Git", "git", "https://gitforwindows.org/", on_path=True),
        Tool("pyOCD", "pyocd", "https://pyocd.io/docs/installing"),
    )
}

# The ids the installation script hands to winget, in the order it installs them (it asks
# for this table); winget's Packages folders start with them.
WINGET_IDS = {
    "Arduino": "ArduinoSA.CLI",
    "CMake": "Kitware.CMake",
    "Ninja": "Ninja-build.Ninja",
    "Git": "Git.Git",
    "ARM GCC": "Arm.ArmGnuToolchain",
    "AVRDUDE": "AVRDudes.AVRDUDE",
    "OpenOCD": "xpack-dev-tools.openocd-xpack",
}

TOOLCHAIN_FOLDERS = ("Arm GNU Toolchain", "Arm GNU Toolchain arm-none-eabi", "GNU Arm Embedded Toolchain")

# Board packages ship these tools; any of them may hold the wanted executable.
ARDUINO_TOOL_FOLDERS = frozenset({"picotool", "avrdude", "openocd", "openocd-esp32"})


def resolve(name: str, overrides: Mapping[str, str] | None = None) -> str | None:
    """Full path of the tool's executable, or None when it is not installed.

    Raises ToolPathError only for an unusable override.
    """
    tool = TOOLS[name]
    override = (overrides or {}).get(name)
    if override:
        return _checked_override(name, override)
    found = shutil.which(tool.executable)
    if found is None:
        beside = os.path.join(os.path.dirname(sys.executable), _file_name(tool))
        if os.path.isfile(beside):
            found = beside
    if found is None:
        found = next((path for path in native_candidates(name) if os.path.isfile(path)), None)
    # A .bat/.cmd met first on PATH is what the shell would run; refuse rather
    # than silently picking a different program from a later stage.
    if found is not None and WINDOWS and not _is_exe(found):
        return None
    return found


def is_path(text: str) -> bool:
    """Whether a text can name a file at all: the system ends a name at NUL, and a lone
    surrogate has no encoding in any file system."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return "\0" not in text


def _checked_override(name: str, override: str) -> str:
    if not is_path(override):
        raise ToolPathError(f"{name}: the configured path holds characters no path can hold")
    path = os.path.realpath(os.path.expanduser(override))
    if not os.path.isfile(path):
        raise ToolPathError(f"{name}: configured executable not found")
    if WINDOWS and not _is_exe(path):
        raise ToolPathError("Select a native .exe, not a batch script")
    return path


def _is_exe(path: str) -> bool:
    return ntpath.splitext(path)[1].lower() == ".exe"


def _file_name(tool: Tool) -> str:
    return tool.executable + ".exe" if WINDOWS else tool.executable


@dataclass(frozen=True)
class _Search:
    name: str
    local: str
    files: str
    files_x86: str
    home: str
    exe: str

    @property
    def all_three(self) -> tuple[str, str, str]:
        return (os.path.join(self.local, "Programs"), self.files, self.files_x86)


def native_candidates(name: str) -> list[str]:
    """Paths where the tool may be installed on Windows, most wanted first.

    Paths are not checked for existence; unreadable folders contribute nothing.
    """
    tool = TOOLS[name]
    if not WINDOWS:
        return []
    home = os.path.expanduser("~")
    search = _Search(
        name=name,
        local=os.environ.get("LOCALAPPDATA") or os.path.join(home, "AppData", "Local"),
        files=os.environ.get("ProgramFiles") or "C:/Program Files",
        files_x86=os.environ.get("ProgramFiles(x86)") or "C:/Program Files",
        home=home,
        exe=tool.executable + ".exe",
    )
    return [path for group in _GROUPS.get(name, ()) for path in group(search)]


def _arduino(b: _Search) -> list[str]:
    ide = [os.path.join(base, "Arduino IDE", "resources", "app", "lib", "backend", "resources", b.exe)
           for base in b.all_three]
    return ide + [os.path.join(base, "Arduino CLI", b.exe) for base in b.all_three]


def _platformio(b: _Search) -> list[str]:
    return [os.path.join(b.home, ".platformio", "penv", "Scripts", b.exe)]


def _cmake(b: _Search) -> list[str]:
    return [os.path.join(base, "CMake", "bin", b.exe) for base in b.all_three]


def _git(b: _Search) -> list[str]:
    return [os.path.join(base, "Git", "cmd", b.exe) for base in b.all_three]


def _stm32(b: _Search) -> list[str]:
    return [os.path.join(base, "STMicroelectronics", "STM32Cube", "STM32CubeProgrammer", "bin", b.exe)
            for base in (b.files, b.files_x86)]


def _arm_toolchains(b: _Search) -> list[str]:
    found = []
    for base in (b.files, b.files_x86):
        for toolchain in TOOLCHAIN_FOLDERS:
            folder = os.path.join(base, toolchain)
            compilers = (os.path.join(folder, version, "bin", b.exe) for version in _listing(folder))
            found += sorted((path for path in compilers if os.path.isfile(path)), key=_path_key, reverse=True)
    return found


def _winget(b: _Search) -> list[str]:
    prefix = (WINGET_IDS[b.name] + "_").casefold()
    found = []
    for root in (os.path.join(b.local, "Microsoft", "WinGet"),
                 os.path.join(b.files, "WinGet"),
                 os.path.join(b.files_x86, "WinGet")):
        found.append(os.path.join(root, "Links", b.exe))
        packages = os.path.join(root, "Packages")
        folders = [os.path.join(packages, entry) for entry in _listing(packages)
                   if entry.casefold().startswith(prefix)]
        for folder in sorted(filter(os.path.isdir, folders), key=_path_key, reverse=True):
            found += sorted(_files_named(folder, b.exe), key=_path_key)
    return found


def _arduino_package_tools(b: _Search) -> list[str]:
    packages = os.path.join(b.local, "Arduino15", "packages")
    found = []
    # Vendor and tool folders are taken as the listing gives them, unsorted.
    for vendor in _listing(packages):
        tools_folder = os.path.join(packages, vendor, "tools")
        for entry in _listing(tools_folder):
            folder = os.path.join(tools_folder, entry)
            if entry.lower() in ARDUINO_TOOL_FOLDERS and os.path.isdir(folder):
                found += sorted(_files_named(folder, b.exe), key=_path_key, reverse=True)
    return found


_Group = Callable[[_Search], list[str]]

_GROUPS: dict[str, tuple[_Group, ...]] = {
    "Arduino": (_arduino, _winget),
    "PlatformIO": (_platformio,),
    "CMake": (_cmake, _winget),
    "AVRDUDE": (_winget, _arduino_package_tools),
    "OpenOCD": (_winget, _arduino_package_tools),
    "STM32": (_stm32,),
    "Pico": (_arduino_package_tools,),
    "Ninja": (_winget,),
    "ARM GCC": (_arm_toolchains, _winget),
    "Git": (_git, _winget),
}


def _path_key(path: str) -> tuple[str, ...]:
    """Sort key comparing paths component by component, ignoring case as Windows does."""
    return tuple(ntpath.normcase(path).split("\\"))


def _listing(folder: str) -> list[str]:
    try:
        return os.listdir(folder)
    except OSError:
        return []


def _files_named(folder: str, file_name: str) -> list[str]:
    wanted = file_name.casefold()
    return [os.path.join(here, entry)
            for here, _, files in os.walk(folder)
            for entry in files if entry.casefold() == wanted]
