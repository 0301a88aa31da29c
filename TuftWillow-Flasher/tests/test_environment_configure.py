import os
import sys
import types

import pytest

from tools_support import windows  # noqa: F401  (fixture)
from tuftwillow import environment, tools

USER, MACHINE = (key for _, key in environment.REGISTERED_PATHS)
VARIABLES = ("ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS", "ARDUINO_METRICS_ENABLED",
             "PLATFORMIO_SETTING_ENABLE_TELEMETRY")


@pytest.fixture
def registry(monkeypatch):
    """Registered Path values by key; a missing key reads as None, like an absent value."""
    values = {}
    monkeypatch.setattr(environment, "read_registered_path", lambda hive, key: values.get(key))
    return values


@pytest.fixture
def clean(monkeypatch):
    """The three tool variables absent, and absent again afterwards (configure sets them)."""
    for variable in VARIABLES:
        # setenv records the original state, which a delenv of an absent name does not.
        monkeypatch.setenv(variable, "")
        monkeypatch.delenv(variable)


def test_board_urls():
    assert environment.BOARD_URLS == [
        "https://espressif.github.io/arduino-esp32/package_esp32_index.json",
        "https://arduino.esp8266.com/stable/package_esp8266com_index.json",
        "https://github.com/earlephilhower/arduino-pico/releases/download/global/package_rp2040_index.json",
        "https://github.com/stm32duino/BoardManagerFiles/raw/main/package_stmicroelectronics_index.json",
    ]


def test_registry_keys_read_user_first():
    assert environment.REGISTERED_PATHS == (
        ("HKEY_CURRENT_USER", "Environment"),
        ("HKEY_LOCAL_MACHINE", r"SYSTEM\CurrentControlSet\Control\Session Manager\Environment"),
    )


def test_search_path_is_extended_in_order_without_repeats(windows, registry, clean, monkeypatch):
    # Listed by tool: Arduino, CMake, Ninja, ARM GCC, AVRDUDE, OpenOCD, Pico, Git.
    git, gcc, cmake, ide, winget_cli, _, _ = windows.add(
        "P1/Git/cmd/git.exe",
        "P1/Arm GNU Toolchain/14.2.rel1/bin/arm-none-eabi-gcc.exe",
        "P1/CMake/bin/cmake.exe",
        "L/Programs/Arduino IDE/resources/app/lib/backend/resources/arduino-cli.exe",
        "L/Microsoft/WinGet/Links/arduino-cli.exe",
        # known locations of tools that are not put on the search path
        "H/.platformio/penv/Scripts/pio.exe",
        "P1/STMicroelectronics/STM32Cube/STM32CubeProgrammer/bin/STM32_Programmer_CLI.exe",
    )
    monkeypatch.setenv("PATH", "C:/A;;C:/B;C:/A")
    monkeypatch.setenv("USERPROFILE", "C:/Users/ann")
    registry[USER] = "%USERPROFILE%/bin;C:/A;c:/a;C:/A/;$NOPE/x;${USERPROFILE}/y;$USERPROFILE/z"
    registry[MACHINE] = f"C:/Windows;{os.path.dirname(cmake)};%NOT_SET%/w;"
    environment.configure()
    assert os.environ["PATH"].split(";") == [
        "C:/A", "C:/B",
        "C:/Users/ann/bin", "c:/a", "C:/A/", "$NOPE/x", "C:/Users/ann/y", "C:/Users/ann/z",
        "C:/Windows", os.path.dirname(cmake), "%NOT_SET%/w",
        os.path.dirname(ide), os.path.dirname(winget_cli), os.path.dirname(gcc), os.path.dirname(git),
    ]


def test_missing_user_path_leaves_machine_and_tools(windows, registry, clean, monkeypatch):
    ninja, = windows.add("L/Microsoft/WinGet/Links/ninja.exe")
    monkeypatch.setenv("PATH", "C:/A")
    registry[MACHINE] = "C:/M"
    environment.configure()
    assert os.environ["PATH"] == f"C:/A;C:/M;{os.path.dirname(ninja)}"


def test_second_call_adds_nothing(windows, registry, clean, monkeypatch):
    windows.add("P1/Git/cmd/git.exe")
    monkeypatch.setenv("PATH", "C:/A")
    registry[USER] = "C:/U"
    environment.configure()
    first = dict(os.environ)
    environment.configure()
    assert dict(os.environ) == first


@pytest.mark.parametrize("preset", [
    {},
    {"ARDUINO_METRICS_ENABLED": "true"},
    {"ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS": ""},
    {"PLATFORMIO_SETTING_ENABLE_TELEMETRY": "Yes", "ARDUINO_METRICS_ENABLED": ""},
])
def test_tool_variables_set_only_when_absent(windows, registry, clean, monkeypatch, preset):
    for variable, value in preset.items():
        monkeypatch.setenv(variable, value)
    environment.configure()
    defaults = {
        "ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS": " ".join(environment.BOARD_URLS),
        "ARDUINO_METRICS_ENABLED": "false",
        "PLATFORMIO_SETTING_ENABLE_TELEMETRY": "No",
    }
    assert {variable: os.environ[variable] for variable in VARIABLES} == defaults | preset


def test_nothing_changes_on_other_systems(windows, clean, monkeypatch):
    windows.add("P1/CMake/bin/cmake.exe")
    monkeypatch.setattr(tools, "WINDOWS", False)

    def no_registry(hive, key):
        raise AssertionError("registry read off Windows")

    monkeypatch.setattr(environment, "read_registered_path", no_registry)
    before = dict(os.environ)
    environment.configure()
    assert dict(os.environ) == before


class FakeKey:
    def __init__(self, values):
        self.values = values

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def fake_winreg(opened):
    """The registry calls that read_registered_path makes; `opened` gives a key's values or an error."""
    module = types.ModuleType("winreg")
    module.HKEY_CURRENT_USER, module.HKEY_LOCAL_MACHINE = "HKCU", "HKLM"

    def open_key(hive, key):
        if isinstance(opened, Exception):
            raise opened
        assert (hive, key) == ("HKCU", "Environment")
        return FakeKey(opened)

    def query_value(handle, name):
        if name not in handle.values:
            raise FileNotFoundError(2, "The system cannot find the file specified")
        return handle.values[name]

    module.OpenKey, module.QueryValueEx = open_key, query_value
    return module


@pytest.mark.parametrize("opened, text", [
    ({"Path": ("%USERPROFILE%\\bin;C:\\Tools", 2)}, "%USERPROFILE%\\bin;C:\\Tools"),  # stored, unexpanded
    (FileNotFoundError(2, "no such key"), None),
    (PermissionError(5, "Access is denied"), None),
    ({"PATH_OLD": ("C:\\Old", 1)}, None),                                       # no Path value
    ({"Path": (7, 4)}, None),                                                     # not text
])
def test_registered_path_reading_never_fails(monkeypatch, opened, text):
    monkeypatch.setitem(sys.modules, "winreg", fake_winreg(opened))
    assert environment.read_registered_path("HKEY_CURRENT_USER", "Environment") == text
