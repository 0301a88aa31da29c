"""The version and the winget package ids each have one source in the package; what still
spells them, and what reads them, agrees with it."""
from __future__ import annotations

import importlib.util
import re
from pathlib import Path

from fetch_brand_support import load_fetcher
from tuftwillow import __version__
from tuftwillow.tools import TOOLS, WINGET_IDS

REPO = Path(__file__).resolve().parents[2]
APP = REPO / "TuftWillow-Flasher"
SCRIPT = (REPO / "install" / "install.ps1").read_text(encoding="utf-8")


def first_line(path: Path, prefix: str) -> str:
    return next(line for line in path.read_text(encoding="utf-8").splitlines()
                if line.startswith(prefix))


def test_every_spelling_of_the_version_is_the_package_version():
    assert first_line(REPO / "README.md", "# ") == f"# TuftWillow Flasher {__version__}"
    assert first_line(APP / "README.md", "# ") == f"# TuftWillow Flasher {__version__}"
    assert first_line(APP / "docs" / "changelog.md", "## ") == f"## {__version__}"
    assert load_fetcher().USER_AGENT == f"TuftWillowFlasher/{__version__}"
    # The installation script and setup read it from the package (setup through CMake).
    assert __version__ not in SCRIPT
    assert __version__ not in (REPO / "setup" / "src" / "flow.cpp").read_text(encoding="utf-8")
    assert re.search(r"^project\(TuftWillowFlasher VERSION \$\{TW_VERSION\}",
                     (REPO / "CMakeLists.txt").read_text(encoding="utf-8"), re.M)


def test_the_winget_packages_are_the_catalog_s_and_the_fake_installs_those():
    assert not [package for package in WINGET_IDS.values() if package in SCRIPT]
    assert set(WINGET_IDS) <= set(TOOLS)
    found = importlib.util.spec_from_file_location(
        "fakeprog", REPO / "install" / "tests" / "fakes" / "fakeprog.py")
    fakeprog = importlib.util.module_from_spec(found)
    found.loader.exec_module(fakeprog)
    assert fakeprog.WINGET_TOOLS == {package: TOOLS[name].executable
                                     for name, package in WINGET_IDS.items()}
