"""The remembered entries per method: to which source they may go back, and what wins over
them."""
import pytest

from tuftwillow import session
from tuftwillow.session import Analysed, Entered, yields_to_detection

APP, BOOT = "/fw/build/app.bin", "/fw/build/boot.bin"
ONE, TWO = "1" * 64, "2" * 64
KEPT = Entered(APP, ONE, {"target": "esp32c3", "address": "0x12000"})


@pytest.mark.parametrize(("now", "recalled"), [
    (Analysed(APP, ONE), {"target": "esp32c3", "address": "0x12000"}),  # the very image
    (Analysed(APP, TWO), {"target": "esp32c3"}),  # rebuilt: other bytes
    (Analysed(APP, ONE, "0x10000"), {"target": "esp32c3"}),  # its manifest proposes one
    (Analysed(BOOT, ONE), {}),  # another source: nothing
    (Analysed(), {}),  # nothing analysed
])
def test_remembered_entries_go_back_only_to_their_source(now, recalled):
    assert KEPT.recalled(now) == recalled


def test_entries_kept_for_another_source_are_replaced_not_merged():
    assert KEPT.updated(Analysed(APP, ONE), {"target": "esp32"}).values == {
        "target": "esp32", "address": "0x12000"}
    assert KEPT.updated(Analysed(APP, TWO), {"target": "esp32"}) == Entered(
        APP, TWO, {"target": "esp32"})
    assert KEPT.updated(Analysed(BOOT), {"target": "esp32"}) == Entered(
        BOOT, "", {"target": "esp32"})


@pytest.mark.parametrize(("target", "recalled", "yields"), [
    ("", None, True), ("arduino:avr:mega", "arduino:avr:mega", True),
    ("arduino:avr:nano", "arduino:avr:mega", False), ("arduino:avr:nano", None, False),
])
def test_detection_replaces_an_empty_or_recalled_target_only(target, recalled, yields):
    assert yields_to_detection(target, recalled) is yields


PROBE = Entered("/fw/blink.elf", ONE, {"target": "stm32f411ce", "tool": "OpenOCD"})


@pytest.mark.parametrize("method, entered", [
    ("Espressif BIN", KEPT),
    ("Arm debug probe", PROBE),  # a field beyond the chip and the address
])
def test_saved_entries_read_back_and_those_without_a_source_are_dropped(method, entered):
    saved = session.dump(session.Session(fields={method: entered}))
    assert session.parse(saved, ()).fields == {method: entered}
    for spoil in ({"source": None}, {"sha256": "ABC"}, {"source": "x\x1b"}):
        entry = {**saved["methods"][method], **spoil}
        assert session.parse({"methods": {method: entry}}, ()).fields == {}
