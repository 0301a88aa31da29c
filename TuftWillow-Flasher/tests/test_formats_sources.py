"""Source texts as users type or paste them, and the PlatformIO environments offered."""
from __future__ import annotations

import pathlib

import pytest

from engine_support import BOARD, bench  # noqa: F401  (fixture)
from tuftwillow import formats
from tuftwillow.methods import make_plan


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A home folder with a firmware file, a PlatformIO project, a sketch and a build."""
    home = tmp_path / "my home"
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    (home / "fw").mkdir(parents=True)
    (home / "fw" / "app 1.bin").write_bytes(bytes(4096))
    (home / "pio").mkdir()
    (home / "pio" / "platformio.ini").write_text("[env:uno]\n")
    (home / "cm").mkdir()
    (home / "cm" / "CMakeLists.txt").write_text("project(x)\n")
    (home / "Blink").mkdir()
    (home / "Blink" / "other.ino").write_text("")
    (home / "build").mkdir()
    (home / "build" / "flasher_args.json").write_text("{}")
    return home


SOURCES = [
    # (text as entered, the path it names; {home} and {url} are the home folder's path and
    # its file address without the scheme)
    ("{home}/fw/app 1.bin", "{home}/fw/app 1.bin"),
    ('"{home}/fw/app 1.bin"', "{home}/fw/app 1.bin"),     # "Copy as path"
    ("  '{home}/fw/app 1.bin'\t", "{home}/fw/app 1.bin"),
    ('"{home}/fw/app 1.bin', '"{home}/fw/app 1.bin'),      # one quote alone stays
    ("file://{url}/fw/app%201.bin", "{home}/fw/app 1.bin"),
    ("FILE://localhost{url}/fw/app%201.bin", "{home}/fw/app 1.bin"),
    ("~/fw/app 1.bin", "{home}/fw/app 1.bin"),
    ('"~/fw"', "{home}/fw"),
    ("~no-such-user/fw.bin", "~no-such-user/fw.bin"),       # an unknown user's ~ stays
    ("{home}/pio/platformio.ini", "{home}/pio"),            # marker files stand for their folder
    ("{home}/cm/CMakeLists.txt", "{home}/cm"),
    ("{home}/Blink/other.ino", "{home}/Blink"),
    ("{home}/build/flasher_args.json", "{home}/build"),
    ("{home}/pio/missing/platformio.ini", "{home}/pio/missing/platformio.ini"),
    pytest.param("{home}/%s/platformio.ini" % ("a" * 300), "{home}/%s/platformio.ini" % ("a" * 300),
                 id="a folder name too long for the system"),
]


def filled(text, home):
    return text.format(home=home, url=home.as_uri()[len("file://"):])


@pytest.mark.parametrize("text, named", SOURCES)
def test_source_text_names_the_path(tree, text, named):
    assert formats.source_path(filled(text, tree)) == pathlib.Path(filled(named, tree))


@pytest.mark.parametrize("text", ['"{home}/fw/app 1.bin"', "file://{url}/fw/app%201.bin",
                                  "~/fw/app 1.bin"])
def test_planning_reads_the_source_as_analysis_does(bench, tree, text):
    source = filled(text, tree)
    plan = make_plan("Espressif BIN", source, BOARD, "", "0x10000")
    assert plan.source == (tree / "fw" / "app 1.bin").resolve()
    assert formats.inspect_file(formats.source_path(source)).size == 4096


@pytest.mark.parametrize("ini, targets, defaults, chosen", [
    ("[env:a]\n[env:b]\n[env:c]\n[env:d]\n", ("a", "b", "c", "d"), (), ""),
    ("[platformio]\ndefault_envs = c\n[env:a]\n[env:b]\n[env:c]\n[env:d]\n",
     ("a", "b", "c", "d"), ("c",), "c"),
    ("[platformio]\ndefault_envs = x, b ,a\n[env:a]\n[env:b]\n", ("a", "b"), ("x", "b", "a"), "b"),
    ("[platformio]\ndefault_envs =\n  d\n  a\n[env:a]\n[env:d]\n", ("a", "d"), ("d", "a"), "d"),
    ("[platformio]\ndefault_envs = nano\n[env:a]\n[env:b]\n", ("a", "b"), ("nano",), ""),
    ("[env:only]\n", ("only",), (), "only"),
    ("[platformio]\n", (), (), ""),
])
def test_environment_choice(tmp_path, ini, targets, defaults, chosen):
    (tmp_path / "platformio.ini").write_text(ini)
    found = formats.project(tmp_path)
    assert (found.targets, found.defaults) == (targets, defaults)
    assert formats.preselected(found) == chosen
