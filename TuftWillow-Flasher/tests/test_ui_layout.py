"""The window on other screens: every page at its initial and its minimum size, measured on
private Xvfb displays of several sizes and DPIs."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "scripts"))

from xdisplay import start_display  # noqa: E402

# Screens a display of that DPI is found on; 144 and 192 DPI on 800 x 600 do not exist.
SCREENS = [
    (96, "800x600"),
    (96, "1366x768"),
    (120, "1366x768"),
    (144, "1366x768"),
    (96, "2560x1600"),
    (144, "2560x1600"),
    (192, "2560x1600"),
]


def probe(dpi: int, screen: str, data: Path) -> dict:
    before = os.environ.get("DISPLAY")
    server = start_display(f"{screen}x24", dpi)
    display = os.environ["DISPLAY"]
    # This process stays on its own display: it could not outlive the private server.
    if before is None:
        del os.environ["DISPLAY"]
    else:
        os.environ["DISPLAY"] = before
    try:
        env = dict(os.environ, DISPLAY=display,
                   PYTHONPATH=os.pathsep.join([str(HERE.parent), str(HERE)]))
        done = subprocess.run([sys.executable, str(HERE / "layout_probe.py"), str(data)],
                              env=env, capture_output=True, text=True, timeout=120)
    finally:
        server.terminate()
        server.wait()
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module", params=SCREENS, ids=[f"{d}dpi-{s}" for d, s in SCREENS])
def figures(request, tmp_path_factory) -> dict:
    dpi, screen = request.param
    return probe(dpi, screen, tmp_path_factory.mktemp("data"))


@pytest.mark.parametrize("size", ["initial", "minimum"])
def test_every_label_and_button_gets_the_room_it_asks_for(figures, size):
    measured = figures[size]
    assert measured["nav"][1] == []
    for name, page in measured["pages"].items():
        assert page["squeezed"] == [], name
        assert page["hidden"] == [], name


@pytest.mark.parametrize("size", ["initial", "minimum"])
def test_main_views_keep_their_room(figures, size):
    measured = figures[size]
    flash = measured["flash"]
    assert flash["progress"] and flash["log_inside"]
    assert flash["log_lines"] >= 6
    assert measured["history_rows"] >= 8
    assert measured["serial_lines"] >= 8
    # The long status wraps in the room left of Cancel instead of running under it.
    assert flash["status_gap"] >= 0 and flash["status_lines"] >= 2


@pytest.mark.parametrize("size", ["initial", "minimum"])
def test_every_table_scrolls_to_what_it_does_not_show(figures, size):
    for name, page in figures[size]["pages"].items():
        assert page["unreachable"] == [], name


@pytest.mark.parametrize("size", ["initial", "minimum"])
def test_serial_monitor_buttons_end_at_the_same_right_edge(figures, size):
    right = figures[size]["serial_right"]
    assert {right[name] for name in ("Close", "Save log", "Send")} == {right["Send"]}, right
