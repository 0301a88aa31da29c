"""The method records: one table names every method, and everything else reads it."""
import ast
from pathlib import Path

import pytest

from tuftwillow import engine
from tuftwillow.engine import METHOD_TABLE, METHODS, method_record, method_serving
from tuftwillow.errors import PlanError

PACKAGE = Path(engine.__file__).resolve().parent


def label_literals() -> list[tuple[str, str, int]]:
    """Every text literal in the package that equals a method label, with file and line."""
    found = []
    for path in sorted(PACKAGE.rglob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and node.value in METHODS:
                found.append((node.value, path.relative_to(PACKAGE).as_posix(), node.lineno))
    return found


def test_no_method_label_outside_the_table():
    table_lines = {method.label: line for method, line in zip(METHOD_TABLE, _table_lines())}
    assert sorted(label_literals()) == sorted(
        (label, "engine.py", line) for label, line in table_lines.items())


def _table_lines() -> list[int]:
    tree = ast.parse(Path(engine.__file__).read_text(encoding="utf-8"))
    [table] = [node.value for node in tree.body if isinstance(node, ast.Assign)
               and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["METHOD_TABLE"]]
    return [call.args[0].lineno for call in table.elts]


def test_methods_are_the_table_labels_in_order():
    assert METHODS == ("Espressif BIN", "Arduino project", "PlatformIO project", "CMake build")
    assert [method_record(label).label for label in METHODS] == list(METHODS)
    with pytest.raises(PlanError, match="^Unknown adapter$"):
        method_record("Espressif bin")


@pytest.mark.parametrize(("kind", "from_image", "label"), [
    ("BIN", True, "Espressif BIN"),
    ("Arduino", False, "Arduino project"),
    ("PlatformIO", False, "PlatformIO project"),
    ("CMake", False, "CMake build"),
    ("HEX", True, None),
    ("ESP-IDF", False, None),
    ("Zephyr", False, None),
    ("CMake", True, None),  # an image kind never selects a project method, nor the reverse
    ("BIN", False, None),
])
def test_analysed_kind_selects_its_method(kind, from_image, label):
    found = method_serving(kind, from_image)
    assert (found.label if found else None) == label
