"""The installer asks for each tool with exactly this command; it must print a path or nothing."""

import subprocess
import sys
from pathlib import Path

import pytest

APP = Path(__file__).resolve().parents[1]
QUERY = ("import sys; from tuftwillow.environment import configure; from tuftwillow.tools import resolve; "
         "configure(); print(resolve(sys.argv[1]) or str())")


@pytest.mark.parametrize("name, program", [
    ("Ninja", "ninja"),
    ("ARM GCC", "arm-none-eabi-gcc"),   # one argument with a blank
    ("STM32", None),                    # nowhere: an empty line
])
def test_tool_query(tmp_path, name, program):
    expected = ""
    if program:
        fake = tmp_path / program
        fake.write_text("#!/bin/sh\n")
        fake.chmod(0o755)
        expected = str(fake)
    env = {"PATH": str(tmp_path), "HOME": str(tmp_path)}
    done = subprocess.run([sys.executable, "-c", QUERY, name], cwd=APP, env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, expected + "\n", "")
