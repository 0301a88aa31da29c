"""The method records: one table names every method, and everything else reads it."""
import ast
from pathlib import Path

import pytest

from tuftwillow import methods
from tuftwillow.methods import METHOD_TABLE, labels, method_record, method_serving
from tuftwillow.errors import PlanError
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


def test_no_method_label_outside_the_records():
    assert spelled_labels() == []


def test_every_record_gives_its_label_once():
    records = [(method.id, method.label) for method in METHOD_TABLE]
    assert records == [("espressif", "Espressif BIN"), ("avr", "AVR bootloader (AVRDUDE)"),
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
    ("ELF", True, "Arm debug probe"),
    ("HEX", True, "Arm debug probe"),
    ("UF2", True, None),
    ("ESP-IDF", False, None),
    ("Zephyr", False, None),
    ("CMake", True, None),  # an image kind never selects a project method, nor the reverse
    ("BIN", False, None),
])
def test_analysed_kind_selects_its_method(kind, from_image, label):
    found = method_serving(kind, from_image)
    assert (found.label if found else None) == label


@pytest.mark.parametrize(("image", "label"), [
    (Image("HEX", 4, "", ((0, 2), (0x3FFFE, 0x40000))), "AVR bootloader (AVRDUDE)"),
    (Image("HEX", 4, "", ((0x08000000, 0x08000004),)), None),  # an Arm chip's flash
    (Image("ELF", 4, "", ((0, 4),), machine=83), "AVR bootloader (AVRDUDE)"),
    (Image("ELF", 4, "", ((0, 4),), machine=40), None),
    (Image("UF2", 4, "", ((0x10000000, 0x10000004),), family=0xE48BFF56), "Raspberry Pi UF2"),
    (Image("UF2", 4, "", ((0x10000000, 0x10000004),), family=0xE48BFF5B), "Raspberry Pi UF2"),
    (Image("UF2", 4, "", ((0x2000, 0x2004),), family=0x68ED2B88), None),  # a SAMD21's
    (Image("UF2", 4, "", ((0x2000, 0x2004),)), None),  # no family
])
def test_an_image_selects_the_method_for_its_machine_or_family(image, label):
    found = method_serving(image.kind, True, image)
    assert (found.label if found else None) == label
    assert methods.analysis_only((image, "")) is (label is None)
