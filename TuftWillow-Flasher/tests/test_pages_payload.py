"""The application archive as the packer builds it: one top folder, the installed layout,
the documentation with every file it links to, and nothing from tests, caches or builds."""

from __future__ import annotations

import re
import subprocess
import zipfile
from pathlib import Path, PurePosixPath

import pytest

REPO = Path(__file__).resolve().parents[2]
TOP = "TuftWillow-Flasher/"


@pytest.fixture(scope="module")
def names(tmp_path_factory) -> list[str]:
    target = tmp_path_factory.mktemp("payload") / "payload.zip"
    subprocess.run(["/usr/bin/python3", "scripts/pack_payload.py", "TuftWillow-Flasher", str(target)],
                   cwd=REPO, check=True, timeout=120)
    with zipfile.ZipFile(target) as archive:
        assert archive.testzip() is None
        return archive.namelist()


def test_one_top_folder_with_the_installed_layout(names):
    assert {name.split("/", 1)[0] + "/" for name in names} == {TOP}
    for entry in ("main.py", "README.md", "tuftwillow/", "tuftwillow/__init__.py", "docs/",
                  "assets/", "packaging/fetch_brand.py", "requirements.txt", "run.bat", "run.sh",
                  "flasher.cmd", "tuftwillow/__main__.py"):
        assert TOP + entry in names, entry


def test_command_line_script_runs_the_package_with_the_environment_python():
    text = (REPO / "TuftWillow-Flasher" / "flasher.cmd").read_bytes().decode("ascii")
    assert "\n" not in text.replace("\r\n", "")  # cmd.exe wants CR LF throughout
    lines = text.splitlines()
    assert '"%~dp0.venv\\Scripts\\python.exe" -m tuftwillow %*' in lines
    assert 'set "PYTHONPATH=%~dp0."' in lines and lines[-1] == "exit /b %ERRORLEVEL%"


def test_every_package_module_is_packed(names):
    package = REPO / "TuftWillow-Flasher" / "tuftwillow"
    modules = {TOP + path.relative_to(package.parent).as_posix() for path in package.rglob("*.py")}
    assert modules <= set(names)


def test_no_tests_caches_or_build_output(names):
    for name in names:
        parts = PurePosixPath(name).parts
        assert not {"tests", "__pycache__", ".pytest_cache", ".hypothesis", "build"} & set(parts), name
        assert not name.endswith((".pyc", ".pyo")), name


def test_documentation_links_point_into_the_archive(names):
    """Every link resolves, but the pictures of the notes beside the README: of the pictures
    in docs/, the archive holds the ones the README shows."""
    docs = [name for name in names if name.endswith(".md")]
    assert TOP + "README.md" in docs and any(name.startswith(TOP + "docs/") for name in docs)
    source = REPO / "TuftWillow-Flasher"
    shown = set()
    for doc in docs:
        text = (source / doc[len(TOP):]).read_text(encoding="utf-8")
        for picture, link in re.findall(r"(!?)\[[^\]]*\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
            if re.match(r"[a-z]+:", link):
                continue  # web addresses
            target = PurePosixPath(doc).parent / link
            resolved = str(PurePosixPath(*_normalised(target.parts)))
            if picture and doc != TOP + "README.md":
                assert (source / resolved[len(TOP):]).is_file(), f"{doc} shows {link}"
                continue
            assert resolved in names or f"{resolved}/" in names, f"{doc} links to {link}"
            shown.add(resolved)
    packed = {name for name in names if name.startswith(TOP + "docs/") and name.endswith(".png")}
    assert packed and packed <= shown
    assert len(packed) < len(list((source / "docs").glob("*.png")))


def _normalised(parts: tuple[str, ...]) -> list[str]:
    out: list[str] = []
    for part in parts:
        if part == "..":
            out.pop()
        elif part != ".":
            out.append(part)
    return out
