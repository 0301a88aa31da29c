import os

import pytest

from tools_support import windows  # noqa: F401  (fixture)
from tuftwillow import tools

TREE = (
    "L/Microsoft/WinGet/Packages/ArduinoSA.CLI_Microsoft.Winget.Source_8wekyb3d8bbwe/arduino-cli.exe",
    "L/Microsoft/WinGet/Packages/arduinosa.cli_zz/B/arduino-cli.exe",
    "L/Microsoft/WinGet/Packages/arduinosa.cli_zz/a/ARDUINO-CLI.EXE",
    "L/Microsoft/WinGet/Packages/ArduinoSA.CLIX_other/arduino-cli.exe",
    "L/Microsoft/WinGet/Packages/ArduinoSA.CLI_file",
    "P1/WinGet/Packages/Kitware.CMake_Microsoft.Winget.Source_x/cmake-3.30.0-windows-x86_64/bin/cmake.exe",
    "P1/WinGet/Packages/Kitware.CMake_Microsoft.Winget.Source_x/cmake/bin/cmake.exe",
    "P1/Arm GNU Toolchain/13.3.rel1/bin/arm-none-eabi-gcc.exe",
    "P1/Arm GNU Toolchain/14.2.rel1/bin/arm-none-eabi-gcc.exe",
    "P1/Arm GNU Toolchain/9.2/bin/arm-none-eabi-gcc.exe",
    "P1/Arm GNU Toolchain/15.0/lib/arm-none-eabi-gcc.exe",
    "P1/Arm GNU Toolchain arm-none-eabi/12.2/bin/arm-none-eabi-gcc.exe",
    "P2/GNU Arm Embedded Toolchain/10 2021.10/bin/arm-none-eabi-gcc.exe",
    "P2/Arm GNU Toolchain/v13/bin/arm-none-eabi-gcc.exe",
    "P2/Arm GNU Toolchain/V9/bin/arm-none-eabi-gcc.exe",
    "L/Arduino15/packages/arduino/tools/avrdude/6.3.0-arduino17/bin/avrdude.exe",
    "L/Arduino15/packages/arduino/tools/avrdude/8.0.0/bin/avrdude.exe",
    "L/Arduino15/packages/arduino/tools/bossac/1.7/avrdude.exe",
    "L/Arduino15/packages/arduino/tools/openocd/0.11.0/bin/openocd.exe",
    "L/Arduino15/packages/esp32/tools/OpenOCD-ESP32/v0.12/bin/openocd.exe",
    "L/Arduino15/packages/rp2040/tools/openocd/0.12/bin/openocd.exe",
    "L/Arduino15/packages/rp2040/tools/picotool/1.0/picotool.exe",
    "L/Arduino15/packages/rp2040/tools/picotool/1.0/lib/PICOTOOL.EXE",
)


def links(exe):
    return [f"L/Microsoft/WinGet/Links/{exe}", f"P1/WinGet/Links/{exe}", f"P2/WinGet/Links/{exe}"]


IDE = "Arduino IDE/resources/app/lib/backend/resources/arduino-cli.exe"
EXPECTED = {
    "Espressif": [],
    "pyOCD": [],
    "PlatformIO": ["H/.platformio/penv/Scripts/pio.exe"],
    "STM32": [f"{base}/STMicroelectronics/STM32Cube/STM32CubeProgrammer/bin/STM32_Programmer_CLI.exe"
              for base in ("P1", "P2")],
    "Arduino": [
        f"L/Programs/{IDE}", f"P1/{IDE}", f"P2/{IDE}",
        "L/Programs/Arduino CLI/arduino-cli.exe", "P1/Arduino CLI/arduino-cli.exe",
        "P2/Arduino CLI/arduino-cli.exe",
        "L/Microsoft/WinGet/Links/arduino-cli.exe",
        "L/Microsoft/WinGet/Packages/arduinosa.cli_zz/a/ARDUINO-CLI.EXE",
        "L/Microsoft/WinGet/Packages/arduinosa.cli_zz/B/arduino-cli.exe",
        "L/Microsoft/WinGet/Packages/ArduinoSA.CLI_Microsoft.Winget.Source_8wekyb3d8bbwe/arduino-cli.exe",
        "P1/WinGet/Links/arduino-cli.exe", "P2/WinGet/Links/arduino-cli.exe",
    ],
    "CMake": [
        "L/Programs/CMake/bin/cmake.exe", "P1/CMake/bin/cmake.exe", "P2/CMake/bin/cmake.exe",
        "L/Microsoft/WinGet/Links/cmake.exe", "P1/WinGet/Links/cmake.exe",
        # component by component: "cmake" before "cmake-3.30.0-...", though "-" sorts below "/" and "\\"
        "P1/WinGet/Packages/Kitware.CMake_Microsoft.Winget.Source_x/cmake/bin/cmake.exe",
        "P1/WinGet/Packages/Kitware.CMake_Microsoft.Winget.Source_x/cmake-3.30.0-windows-x86_64/bin/cmake.exe",
        "P2/WinGet/Links/cmake.exe",
    ],
    "Git": ["L/Programs/Git/cmd/git.exe", "P1/Git/cmd/git.exe", "P2/Git/cmd/git.exe", *links("git.exe")],
    "Ninja": links("ninja.exe"),
    "ARM GCC": [
        # text order, not version order: 9.2 sorts above 14.2 and 13.3
        "P1/Arm GNU Toolchain/9.2/bin/arm-none-eabi-gcc.exe",
        "P1/Arm GNU Toolchain/14.2.rel1/bin/arm-none-eabi-gcc.exe",
        "P1/Arm GNU Toolchain/13.3.rel1/bin/arm-none-eabi-gcc.exe",
        "P1/Arm GNU Toolchain arm-none-eabi/12.2/bin/arm-none-eabi-gcc.exe",
        "P2/Arm GNU Toolchain/V9/bin/arm-none-eabi-gcc.exe",   # letter case ignored
        "P2/Arm GNU Toolchain/v13/bin/arm-none-eabi-gcc.exe",
        "P2/GNU Arm Embedded Toolchain/10 2021.10/bin/arm-none-eabi-gcc.exe",
        *links("arm-none-eabi-gcc.exe"),
    ],
    # Arduino15 vendor and tool folders come in listing order (rotated below): for
    # OpenOCD esp32, rp2040, arduino, which is neither ascending nor descending.
    "AVRDUDE": [
        *links("avrdude.exe"),
        "L/Arduino15/packages/arduino/tools/avrdude/8.0.0/bin/avrdude.exe",
        "L/Arduino15/packages/arduino/tools/avrdude/6.3.0-arduino17/bin/avrdude.exe",
    ],
    "OpenOCD": [
        *links("openocd.exe"),
        "L/Arduino15/packages/esp32/tools/OpenOCD-ESP32/v0.12/bin/openocd.exe",
        "L/Arduino15/packages/rp2040/tools/openocd/0.12/bin/openocd.exe",
        "L/Arduino15/packages/arduino/tools/openocd/0.11.0/bin/openocd.exe",
    ],
    "Pico": [
        "L/Arduino15/packages/rp2040/tools/picotool/1.0/picotool.exe",
        "L/Arduino15/packages/rp2040/tools/picotool/1.0/lib/PICOTOOL.EXE",
    ],
}


def rotated_listing(monkeypatch):
    """Folder listings in an order that is neither ascending nor descending."""
    listdir = os.listdir

    def rotated(folder):
        names = sorted(listdir(folder))
        return names[1:] + names[:1]

    monkeypatch.setattr(os, "listdir", rotated)


def test_expected_table_covers_the_catalog():
    assert set(EXPECTED) == set(tools.TOOLS)


@pytest.mark.parametrize("name", EXPECTED)
def test_candidates_on_a_windows_tree(name, windows, monkeypatch):
    windows.add(*TREE)
    rotated_listing(monkeypatch)
    assert tools.native_candidates(name) == [windows.path(place) for place in EXPECTED[name]]


def test_bases_fall_back_when_variables_are_unset(windows, monkeypatch):
    for variable in ("LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"):
        monkeypatch.delenv(variable)
    assert tools.native_candidates("Ninja") == [
        windows.path("H/AppData/Local/Microsoft/WinGet/Links/ninja.exe"),
        os.path.join("C:/Program Files", "WinGet", "Links", "ninja.exe"),
        os.path.join("C:/Program Files", "WinGet", "Links", "ninja.exe"),
    ]


def test_missing_bases_contribute_nothing_and_raise_nothing(windows, monkeypatch):
    monkeypatch.setenv("LOCALAPPDATA", str(windows.bases["L"] / "gone"))
    assert tools.native_candidates("Pico") == []


@pytest.mark.parametrize("name", EXPECTED)
def test_no_candidates_on_other_systems(name, windows, monkeypatch):
    windows.add(*TREE)
    monkeypatch.setattr(tools, "WINDOWS", False)
    assert tools.native_candidates(name) == []
