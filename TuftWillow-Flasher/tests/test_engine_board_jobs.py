"""Saving and erasing a board's whole flash against the fake esptool: the board names its chip
first, the confirmation names chip and port, and the job checks the chip again."""
import hashlib
import os
import queue

import pytest

from engine_support import BOARD, Events, bench, ports  # noqa: F401
from tuftwillow import jobs, methods
from tuftwillow.engine import Runner, execute
from tuftwillow.errors import PlanError
from tuftwillow.report import FaultLog
from tuftwillow.storage import Store

MIB = 1 << 20


@pytest.fixture
def espressif():
    return methods.board_jobs()


def attempt(plan):
    try:
        return execute(plan, Runner(Events()))
    except Exception as exc:  # noqa: BLE001 - the message is what the user sees
        return str(exc)


def test_save_reads_the_whole_flash_into_the_chosen_file(bench, ports, tmp_path, espressif):
    contents = os.urandom(4 * MIB)
    bench.flash.write_bytes(contents)
    chip = espressif.identify(BOARD, None)
    assert chip == "esp32c5"
    output = tmp_path / "saved" / "board.bin"
    output.parent.mkdir()
    plan = espressif.save(espressif, BOARD, chip, output, None)
    assert jobs.confirm_text(plan).splitlines()[0] == (
        f"Save the whole flash of the esp32c5 on COM9 into {output}.")
    assert [c.phase for c in plan.commands] == [
        "Tool version", "Identify and read flash capacity", "Save flash"]
    assert jobs.header(plan)[-3:] == ["Target: esp32c5", "Address: whole flash",
                                      f"Saved to: {output}"]
    result = attempt(plan)
    assert result == (f"Flash saved to {output}: {4 * MIB} bytes, "
                      f"SHA-256 {hashlib.sha256(contents).hexdigest()}")
    assert output.read_bytes() == contents
    assert bench.calls("esptool")[-1][4:7] == ["read-flash", "0", "ALL"]


@pytest.mark.parametrize(("settings", "message"), [
    ({"FAKE_ESPTOOL_CORRUPT": "short"},
     "Saved flash not confirmed: its size differs from the flash capacity"),
    ({"FAKE_ESPTOOL_FAIL": "read-flash"}, "Save flash: tool exit code 2 — A fatal error occurred: "
     "Failed to read-flash: the chip stopped responding."),
    ({"FAKE_ESPTOOL_CHIP": "ESP32-S3"}, "Identify and read flash capacity: tool exit code 2 — "
     "A fatal error occurred: This chip is ESP32-S3, not ESP32C5. Wrong --chip argument?"),
])
def test_a_save_that_is_not_whole_leaves_no_file(bench, ports, tmp_path, espressif, settings,
                                                  message):
    plan = espressif.save(espressif, BOARD, "esp32c5", tmp_path / "board.bin", None)
    for name, value in settings.items():
        bench.set(name, value)
    assert attempt(plan) == message
    assert not (tmp_path / "board.bin").exists()


def test_erase_leaves_every_byte_0xff_and_is_recorded(bench, ports, tmp_path, espressif):
    bench.flash.write_bytes(os.urandom(MIB))
    plan = espressif.erase(espressif, BOARD, espressif.identify(BOARD, None), None)
    text = jobs.confirm_text(plan).splitlines()
    assert text[0] == "Erase the whole flash of the esp32c5 on COM9."
    assert "Address: whole flash" in text and jobs.ERASE_WARNING in text
    assert [(c.phase, c.writing) for c in plan.commands][-1] == ("Erase flash", True)
    store = Store(tmp_path / "data")
    events: queue.Queue = queue.Queue()
    job = jobs.prepare(plan, store.root, events.put)
    assert jobs.run(job, store, FaultLog(store.root), events.put) == "Flash erased"
    assert bench.flash.read_bytes() == b"\xff" * (4 * MIB)
    [(_stamp, source, target, _method, result, _d, _log)] = store.history()
    assert (source, target, result) == ("COM9", "esp32c5", "Flash erased")


@pytest.mark.parametrize("name", [".", "missing/board.bin"])
def test_a_save_needs_a_file_in_a_folder_that_exists(bench, tmp_path, espressif, name):
    output = tmp_path / name
    with pytest.raises(PlanError) as caught:
        espressif.save(espressif, BOARD, "esp32c5", output, None)
    assert str(caught.value) == (f"The flash cannot be saved as {output}: choose a file in a "
                                 "folder that exists")
    assert bench.calls("esptool") == []


def test_a_board_that_names_no_chip_gets_no_board_job(bench, ports, tmp_path, espressif):
    bench.set("FAKE_ESPTOOL_FAIL", "port")
    chip = espressif.identify(BOARD, None)
    assert chip == ""
    for make in (lambda: espressif.erase(espressif, BOARD, chip, None),
                 lambda: espressif.save(espressif, BOARD, chip, tmp_path / "x.bin", None)):
        with pytest.raises(PlanError, match="^No Espressif chip answered on COM9$"):
            make()
    assert bench.calls("esptool") == [["--port", "COM9", "flash-id"]]
