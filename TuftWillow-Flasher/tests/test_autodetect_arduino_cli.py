"""Board detection against small fake arduino-cli programs."""

import os
import sys

import pytest

from tuftwillow import tools
from tuftwillow.autodetect import detect_arduino

BOARD = {"port": {"address": "COM9", "protocol": "serial"},
         "matching_boards": [{"name": "Arduino Uno", "fqbn": "arduino:avr:uno"}]}

# Each fake refuses any other command line, so a hit also proves the arguments.
HEADER = f"""#!{sys.executable}
import json, os, sys, time
if sys.argv[1:] != ["board", "list", "--format", "json"]:
    sys.exit(9)
with open(os.path.join(os.path.dirname(sys.argv[0]), "pid"), "w") as out:
    out.write(str(os.getpid()))
"""

FAKES = {
    "current": f"print(json.dumps({{'detected_ports': [{BOARD!r}]}}))",
    "bare-list": f"print(json.dumps([{BOARD!r}]))",
    "failing": f"print(json.dumps([{BOARD!r}])); sys.exit(1)",
    "invalid-json": "print('detected_ports: COM9 arduino:avr:uno')",
    "deep-json": "print('[' * 200000)",
    "sleeping": f"time.sleep(60); print(json.dumps([{BOARD!r}]))",
}


def fake_cli(folder, behaviour, name="arduino-cli"):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(HEADER + FAKES[behaviour] + "\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def path_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(tools, "WINDOWS", False)
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    return folder


@pytest.mark.parametrize("behaviour, board", [
    ("current", "arduino:avr:uno"),
    ("bare-list", "arduino:avr:uno"),
    ("failing", ""),
    ("invalid-json", ""),
    ("deep-json", ""),
])
def test_detect_arduino(path_dir, behaviour, board):
    fake_cli(path_dir, behaviour)
    assert detect_arduino("com9", None) == board
    assert (path_dir / "pid").exists()


def test_time_limit_ends_the_tool(path_dir):
    fake_cli(path_dir, "sleeping")
    assert detect_arduino("COM9", {}, timeout=2) == ""
    pid = int((path_dir / "pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_override_is_used(path_dir, tmp_path):
    chosen = fake_cli(tmp_path / "chosen", "current", "my-cli")
    fake_cli(path_dir, "invalid-json")
    assert detect_arduino("COM9", {"Arduino": str(chosen)}) == "arduino:avr:uno"


def test_no_tool_or_unusable_tool_gives_nothing(path_dir, tmp_path):
    assert detect_arduino("COM9", None) == ""
    fake_cli(path_dir, "current")
    assert detect_arduino("COM9", {"Arduino": str(tmp_path / "missing")}) == ""
    not_runnable = tmp_path / "arduino-cli.txt"
    not_runnable.write_text("{}")
    assert detect_arduino("COM9", {"Arduino": str(not_runnable)}) == ""
