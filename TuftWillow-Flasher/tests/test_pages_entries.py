"""What the Flash page's entries held per method comes back only where it still holds."""

from __future__ import annotations

import pytest

from tuftwillow.session import Analysed
from tuftwillow.ui.entries import EntriesMemory

IMAGE = Analysed("/fw/app.bin", "aa11")

CASES = {
    # name: (method, entered, analysed when recalled, fixed, declared, recalled)
    "same image": ("Espressif BIN", {"target": "esp32s3", "address": "0x10000"}, IMAGE, (), (),
                   {"target": "esp32s3", "address": "0x10000"}),
    "blank is no choice": ("Espressif BIN", {"target": " ", "address": "0x10000"}, IMAGE, (), (),
                           {"address": "0x10000"}),
    "rebuilt image keeps no address": ("Espressif BIN", {"target": "esp32s3", "address": "0x10000"},
                                       Analysed("/fw/app.bin", "bb22"), (), (),
                                       {"target": "esp32s3"}),
    "manifest's address wins": ("Espressif BIN", {"address": "0x20000"},
                                Analysed("/fw/app.bin", "aa11", "0x10000"), (), (), {}),
    "another source": ("Espressif BIN", {"target": "esp32s3"}, Analysed("/fw/other.bin", "aa11"),
                       (), (), {}),
    "no address that does not parse": ("Espressif BIN", {"address": "0x1g"}, IMAGE, (), (), {}),
    "fixed by the source": ("Espressif BIN", {"target": "esp32s3"}, IMAGE, ("target",), (), {}),
    "a field of another method": ("AVR (AVRDUDE)", {"target": "atmega328p", "address": "0x0"},
                                  IMAGE, (), (), {"target": "atmega328p"}),
    "environment still declared": ("PlatformIO project", {"target": "uno"}, IMAGE, (),
                                   ("uno", "mega"), {"target": "uno"}),
    "environment gone": ("PlatformIO project", {"target": "nano"}, IMAGE, (), ("uno", "mega"),
                         {}),
    "a board the project does not name": ("Arduino project", {"target": "arduino:avr:uno"},
                                          IMAGE, (), ("uno",), {"target": "arduino:avr:uno"}),
}


@pytest.mark.parametrize("name", CASES)
def test_entries_come_back_only_where_they_still_hold(name):
    method, entered, now, fixed, declared, recalled = CASES[name]
    memory = EntriesMemory(analysed=IMAGE)
    memory.keep(method, entered)
    memory.analysed = now
    assert memory.recall(method, fixed, declared) == recalled


def test_each_method_keeps_its_own_and_a_later_keep_adds_to_it():
    memory = EntriesMemory(analysed=IMAGE)
    memory.keep("Espressif BIN", {"target": "esp32s3"})
    memory.keep("AVR (AVRDUDE)", {"target": "atmega328p"})
    memory.keep("Espressif BIN", {"address": "0x10000"})
    assert memory.recall("Espressif BIN", (), ()) == {"target": "esp32s3", "address": "0x10000"}
    assert memory.recall("AVR (AVRDUDE)", (), ()) == {"target": "atmega328p"}
    assert memory.recall("CMake build", (), ()) == {}
