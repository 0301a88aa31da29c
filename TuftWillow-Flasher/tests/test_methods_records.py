"""The method records: one table names every method, and everything else reads it."""
import ast
import re
from pathlib import Path

import pytest

from formats_support import uf2_data

from tuftwillow import methods
from tuftwillow.methods import METHOD_TABLE, labels, method_for_image, method_record, method_serving
from tuftwillow.errors import PlanError
from tuftwillow.tools import TOOLS
from tuftwillow.formats import Image

PACKAGE = Path(methods.__file__).resolve().parent.parent


def spelled_labels() -> list[tuple[str, str, int]]:
    """Every text literal in the package that holds a method label, even inside a longer
    text, except the label given to a record: (label, file, line)."""
    found = []
    for path in sorted(PACKAGE.rglob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        given = {id(call.args[1]) for call in ast.walk(tree) if isinstance(call, ast.Call)
                 and getattr(call.func, "id", "") == "Method" and len(call.args) > 1}
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in given:
                found += [(label, path.relative_to(PACKAGE).as_posix(), node.lineno)
                          for label in labels() if label in node.value]
    return found


def tool_lists() -> list[tuple[str, int]]:
    """Every literal list, tuple or set of two or more catalog tool names outside the
    catalog, except a record's own `tools`: (file, line)."""
    found = []
    for path in sorted(PACKAGE.rglob("*.py")):
        if path.name == "tools.py" and path.parent == PACKAGE:
            continue  # the catalog itself
        tree = ast.parse(path.read_text(encoding="utf-8"))
        own = {id(keyword.value) for call in ast.walk(tree) if isinstance(call, ast.Call)
               and getattr(call.func, "id", "") == "Method"
               for keyword in call.keywords if keyword.arg == "tools"}
        # Names given to single tools at once (A, B = "STM32", "pyOCD") are no list.
        own |= {id(node.value) for node in ast.walk(tree) if isinstance(node, ast.Assign)
                and isinstance(node.targets[0], ast.Tuple)}
        for node in ast.walk(tree):
            if (isinstance(node, (ast.Tuple, ast.List, ast.Set)) and len(node.elts) > 1
                    and id(node) not in own
                    and all(isinstance(e, ast.Constant) and e.value in TOOLS for e in node.elts)):
                found.append((path.relative_to(PACKAGE).as_posix(), node.lineno))
    return found


def test_no_method_label_or_tool_list_outside_the_records():
    assert spelled_labels() == []
    assert tool_lists() == []


def test_every_record_gives_its_label_once():
    records = [(method.id, method.label) for method in METHOD_TABLE]
    assert records == [("espressif", "Espressif BIN"), ("avr", "AVR (AVRDUDE)"),
                       ("rp2", "Raspberry Pi UF2"), ("arm-probe", "Arm debug probe"),
                       ("arduino", "Arduino project"),
                       ("platformio", "PlatformIO project"), ("cmake", "CMake build")]
    assert [method_record(name) for name, _label in records] == list(METHOD_TABLE)
    assert [method_record(label) for _name, label in records] == list(METHOD_TABLE)
    for wrong in ("Espressif bin", "ESPRESSIF", ""):
        with pytest.raises(PlanError, match="^Unknown adapter$"):
            method_record(wrong)


@pytest.mark.parametrize(("kind", "from_image", "label"), [
    ("BIN", True, "Espressif BIN"),
    ("ESP-IDF build", True, "Espressif BIN"),
    ("Arduino", False, "Arduino project"),
    ("PlatformIO", False, "PlatformIO project"),
    ("CMake", False, "CMake build"),
    ("ELF", True, "AVR (AVRDUDE)"),  # by its kind alone; by the image, below
    ("HEX", True, "AVR (AVRDUDE)"),
    ("UF2", True, "Raspberry Pi UF2"),
    ("ESP-IDF", False, None),
    ("Zephyr", False, None),
    ("CMake", True, None),  # an image kind never selects a project method, nor the reverse
    ("BIN", False, None),
])
def test_analysed_kind_selects_its_method(kind, from_image, label):
    found = method_serving(kind, from_image)
    assert (found.label if found else None) == label


@pytest.mark.parametrize(("image", "label"), [
    (Image("HEX", 4, "", ((0, 2), (0x3FFFE, 0x40000))), "AVR (AVRDUDE)"),
    (Image("HEX", 4, "", ((0x08000000, 0x08000004),)), "Arm debug probe"),
    (Image("ELF", 4, "", ((0, 4),), machine=83), "AVR (AVRDUDE)"),
    (Image("ELF", 4, "", ((0, 4),), machine=40), "Arm debug probe"),
    (Image("UF2", 4, "", ((0x10000000, 0x10000004),), family=0xE48BFF56), "Raspberry Pi UF2"),
    (Image("UF2", 4, "", ((0x10000000, 0x10000004),), family=0xE48BFF5B), "Raspberry Pi UF2"),
    (Image("UF2", 4, "", ((0x2000, 0x2004),), family=0x68ED2B88), None),  # a SAMD21's
    (Image("UF2", 4, "", ((0x2000, 0x2004),)), None),  # no family
])
def test_an_image_selects_the_method_for_its_machine_or_family(image, label):
    found = method_for_image(image)
    assert (found.label if found else None) == label
    assert methods.analysis_only((image, "")) is (label is None)


AVR_HEX = Image("HEX", 4, "", ((0, 4),))
PICO_UF2 = Image("UF2", 4, "", ((0x10000000, 0x10000004),), family=0xE48BFF56)
ARM_ELF = Image("ELF", 4, "", ((0x08000000, 0x08000004),), machine=40)
SAMD_UF2 = Image("UF2", 4, "", ((0x2000, 0x2004),), family=0x68ED2B88)


@pytest.mark.parametrize(("image", "installed", "notice"), [
    (AVR_HEX, True, ""),
    (AVR_HEX, False, "AVRDUDE was not found; install it or set its path on Toolchains"),
    (PICO_UF2, False, ""),  # the BOOTSEL drive needs no tool
    (SAMD_UF2, True, methods.analysis_only_notice()),
    (ARM_ELF, False, "STM32, pyOCD and OpenOCD were not found; install one of them or set its "
                     "path on Toolchains"),
])
def test_the_source_notice_names_a_missing_tool(monkeypatch, image, installed, notice):
    monkeypatch.setattr(methods.tools, "resolve",
                        lambda name, overrides=None: f"/opt/{name}" if installed else None)
    assert methods.source_notice((image, "")) == notice


def test_a_method_that_does_not_program_the_image_names_the_one_that_does(tmp_path):
    source = tmp_path / "blink.uf2"
    source.write_bytes(uf2_data(0x10000000, bytes(512)))
    with pytest.raises(PlanError, match="^Espressif BIN does not program this image; choose "
                                        "Raspberry Pi UF2$"):
        methods.preflight("espressif", source, None, {}, trusted=False)


def esp_idf_build(root: Path) -> Path:
    build = root / "build"
    build.mkdir()
    (build / "app.bin").write_bytes(bytes(4096))
    (build / "flasher_args.json").write_text('{"flash_files": {"0x10000": "app.bin"}}')
    return build


def arduino_sketch(root: Path) -> Path:
    sketch = root / "Blink"
    sketch.mkdir()
    (sketch / "Blink.ino").write_text("void setup() {}\nvoid loop() {}\n")
    return sketch


@pytest.mark.parametrize("folder, method, serving", [
    (esp_idf_build, "arm-probe", "Espressif BIN"),
    (arduino_sketch, "avr", "Arduino project"),
    (arduino_sketch, "rp2", "Arduino project"),
])
def test_an_image_method_given_a_folder_names_the_method_for_it(tmp_path, folder, method,
                                                                 serving):
    refusal = f"{method_record(method).label} does not program this source; choose {serving}"
    with pytest.raises(PlanError, match=f"^{re.escape(refusal)}$"):
        methods.preflight(method, folder(tmp_path), None, {"target": "x"}, trusted=True)
