"""Process environment for finding and running the external tools."""

from __future__ import annotations

import os
import re

from . import tools

BOARD_URLS = [
    "https://espressif.github.io/arduino-esp32/package_esp32_index.json",
    "https://arduino.esp8266.com/stable/package_esp8266com_index.json",
    "https://github.com/earlephilhower/arduino-pico/releases/download/global/package_rp2040_index.json",
    "https://github.com/stm32duino/BoardManagerFiles/raw/main/package_stmicroelectronics_index.json",
]

DEFAULTS = {
    "ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS": " ".join(BOARD_URLS),
    "ARDUINO_METRICS_ENABLED": "false",
    "PLATFORMIO_SETTING_ENABLE_TELEMETRY": "No",
}

# User's registered Path first, then the machine's.
REGISTERED_PATHS = (
    ("HKEY_CURRENT_USER", "Environment"),
    ("HKEY_LOCAL_MACHINE", r"SYSTEM\CurrentControlSet\Control\Session Manager\Environment"),
)


_REFERENCE = re.compile(r"%([^%]+)%|\$\{([^}]+)\}|\$([A-Za-z0-9_-]+)")


def configure() -> None:
    """Extend PATH and set the tools' defaults; only on Windows, only this process."""
    if not tools.WINDOWS:
        return
    registered = []
    for hive, key in REGISTERED_PATHS:
        text = read_registered_path(hive, key)
        if text:
            registered += expand(text).split(";")
    folders = [
        os.path.dirname(path)
        for tool in tools.TOOLS.values() if tool.on_path
        for path in tools.native_candidates(tool.name)
        if os.path.isfile(path)
    ]
    entries = os.environ.get("PATH", "").split(";") + registered + folders
    os.environ["PATH"] = ";".join(dict.fromkeys(entry for entry in entries if entry))
    for variable, value in DEFAULTS.items():
        os.environ.setdefault(variable, value)


def expand(text: str) -> str:
    """Expand %NAME%, ${NAME} and $NAME from the process environment; unknown names stay."""
    def value(match: re.Match[str]) -> str:
        name = next(group for group in match.groups() if group is not None)
        return os.environ.get(name, match.group(0))
    return _REFERENCE.sub(value, text)


def read_registered_path(hive: str, key: str) -> str | None:
    """The key's Path value as stored (references unexpanded), or None when unreadable."""
    import winreg

    try:
        with winreg.OpenKey(getattr(winreg, hive), key) as handle:
            value, _ = winreg.QueryValueEx(handle, "Path")
    except OSError:
        return None
    return value if isinstance(value, str) else None
