"""Whole programming jobs through the Flash page's Flash / Build button: an Espressif image
against the fake esptool, an Uno's HEX written by the real avrdude into the bootloader
simulator, a Pico's UF2 against the fake picotool, and a real CMake build of a small C
project."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from avr_board import Board
from formats_support import hex_image, uf2_data
from tuftwillow import avr
from tuftwillow.devices import Device
from ui_support import ESP, Ui, flash_ui, write_bin  # noqa: F401

FAKES = Path(__file__).parent / "fakes"


def run_job(flash_ui: Ui) -> tuple:
    flash_ui.app.pages["Flash"].go.invoke()
    assert flash_ui.app.context.busy, flash_ui.dialogs.shown
    flash_ui.until(lambda: not flash_ui.app.context.busy, timeout=180)
    [record] = flash_ui.store.history()
    return record


def espressif_source(flash_ui: Ui, tmp_path, monkeypatch) -> tuple[Path, Path]:
    """A 10000-byte image chosen for the fake esptool's device; gives (image, flash file)."""
    flash_file = tmp_path / "device-flash.bin"
    monkeypatch.setenv("FAKE_ESPTOOL_FLASH", str(flash_file))
    flash_ui.app.context.overrides["Espressif"] = str(FAKES / "esptool")
    image = write_bin(tmp_path / "build", size=10000,
                      manifest={"flash_files": {"0x10000": "app.bin"}})
    flash_ui.scanned([ESP])
    flash_ui.app.pages["Flash"].source.set(str(image))
    flash_ui.analysed()
    return image, flash_file


def test_espressif_image_is_written_and_read_back(flash_ui: Ui, tmp_path, monkeypatch):
    image, flash_file = espressif_source(flash_ui, tmp_path, monkeypatch)
    assert (flash_ui.app.pages["Flash"].target.get(), flash_ui.app.pages["Flash"].address.get()) == ("auto", "0x10000")

    stamp, source, target, method, result, duration, logfile = run_job(flash_ui)
    assert result == "Programmed and explicitly verified (byte-for-byte read-back)"
    assert (source, target, method) == (str(image.resolve()), "auto", "Espressif BIN")
    assert flash_ui.app.pages["Flash"].status.get() == result
    assert flash_file.read_bytes()[0x10000:0x10000 + 10000] == image.read_bytes()
    log = Path(logfile).read_text(encoding="utf-8")
    for expected in ("version", "Detected flash size: 4MB", "Confirmed MCU: esp32c5",
                     "--chip esp32c5 --port /dev/ttyACM0 write-flash 0x10000",
                     "read-flash 0x10000 10000"):
        assert expected in log
    assert flash_ui.log_text().endswith(f"\n{result}\n")
    assert log.splitlines()[-1] == f"Result: {result} ({duration:.1f} s)"


@pytest.mark.skipif(shutil.which("avrdude") is None, reason="needs avrdude")
def test_an_uno_is_written_and_read_back_with_its_proposed_preset(flash_ui: Ui, tmp_path):
    part = avr.PARTS["atmega328p"]
    board = Board("arduino", part.signature, part.flash)
    try:
        flash_ui.scanned([Device(board.path, "Arduino Uno", 0x2341, 0x0043, "8573", "1-2")])
        image = tmp_path / "blink.ino.hex"
        data = bytes(range(256)) * 4
        image.write_bytes(hex_image([(0, data)]))
        flash_ui.app.pages["Flash"].source.set(str(image))
        flash_ui.analysed()
        assert flash_ui.app.pages["Flash"].target.get() == "Arduino Uno / Nano"  # in view
        _stamp, source, target, method, result, _duration, logfile = run_job(flash_ui)
        assert board.image(0, len(data)) == data
    finally:
        board.close()
    assert (source, target, method, result) == (
        str(image), "Arduino Uno / Nano", "AVR (AVRDUDE)",
        "Programmed and explicitly verified (byte-for-byte read-back)")
    assert "Confirmed MCU: ATmega328P" in Path(logfile).read_text(encoding="utf-8")


def test_a_pico_is_written_read_back_and_started(flash_ui: Ui, tmp_path, monkeypatch):
    monkeypatch.setenv("FAKE_PICOTOOL_FLASH", str(tmp_path / "pico-flash.bin"))
    monkeypatch.delenv("FAKE_PICOTOOL_CHIP", raising=False)
    flash_ui.app.context.overrides["Pico"] = str(FAKES / "picotool")
    image = tmp_path / "blink.uf2"
    image.write_bytes(uf2_data(0x10000000, bytes(range(256)) * 8))
    flash_ui.scanned([])
    flash_ui.app.pages["Flash"].source.set(str(image))
    flash_ui.analysed()
    _stamp, source, target, method, result, _duration, logfile = run_job(flash_ui)
    assert (source, target, method, result) == (
        str(image), "picotool", "Raspberry Pi UF2",
        "Programmed and explicitly verified (byte-for-byte read-back)")
    assert (tmp_path / "pico-flash.bin").read_bytes()[:2048] == bytes(range(256)) * 8
    log = Path(logfile).read_text(encoding="utf-8")
    assert "Device: Raspberry Pi board in BOOTSEL mode" in log and "reboot" in log


def test_progress_redraws_show_as_one_line_and_drive_the_bar(flash_ui: Ui, tmp_path, monkeypatch):
    monkeypatch.setenv("FAKE_ESPTOOL_DELAY", "0.9")  # three redraws, 0.3 s apart
    espressif_source(flash_ui, tmp_path, monkeypatch)
    seen = []  # (phase event or None, bar mode, bar value, status) as the window handled them
    app = flash_ui.app
    for kind in ("phase", "log"):
        [handler] = app.context.listeners[kind]

        def watch(value, handler=handler, kind=kind):
            handler(value)
            seen.append((value.phase if kind == "phase" else None, str(app.pages["Flash"].progress.cget("mode")),
                         float(app.pages["Flash"].progress.cget("value")), app.pages["Flash"].status.get()))
        app.context.listeners[kind] = [watch]

    stamp, source, target, method, result, duration, logfile = run_job(flash_ui)
    assert result == "Programmed and explicitly verified (byte-for-byte read-back)"
    starts = [i for i, (phase, *_rest) in enumerate(seen) if phase is not None]
    assert all(seen[i][1] == "indeterminate" for i in starts)  # each phase starts unknown
    program = [entry for entry in seen if entry[0] is None and entry[1] == "determinate"
               and entry[3].startswith("Program — ")]
    values = [value for _phase, _mode, value, _status in program]
    assert len(values) >= 2 and values == sorted(values) and values[-1] == 100
    assert program[-1][3] == "Program — 100%"
    read_back = next(i for i, entry in enumerate(seen) if entry[0] == "Read back")
    assert seen.index(program[-1]) < read_back  # 100 before read-back began
    assert (str(app.pages["Flash"].progress.cget("mode")), float(app.pages["Flash"].progress.cget("value"))) == ("determinate", 0)

    for text in (flash_ui.log_text(), Path(logfile).read_text(encoding="utf-8")):
        writing = [line for line in text.splitlines() if line.startswith("Writing at")]
        reading = [line for line in text.splitlines() if line.startswith("Reading at")]
        assert [line.split("]")[1].split()[0] for line in writing + reading] == ["100.0%"] * 2
        assert "\r" not in text


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("cc") is None,
                    reason="needs cmake and a C compiler")
def test_cmake_project_is_built_into_its_build_folder(flash_ui: Ui, tmp_path):
    project = tmp_path / "hello"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.13)\nproject(hello C)\nadd_executable(hello main.c)\n")
    (project / "main.c").write_text("int main(void) { return 0; }\n")
    flash_ui.app.pages["Flash"].source.set(str(project))
    flash_ui.analysed()
    assert flash_ui.app.pages["Flash"].method.get() == "CMake build"
    flash_ui.app.pages["Flash"].trust.set(True)

    stamp, source, target, method, result, duration, logfile = run_job(flash_ui)
    build = project.resolve() / "tuftwillow-build"
    assert result == f"Build complete (not flashed): {build}"
    assert (source, target, method) == (str(project.resolve()), "", "CMake build")
    assert (build / "CMakeCache.txt").is_file()
    log = Path(logfile).read_text(encoding="utf-8")
    assert f"-S {project.resolve()} -B {build}" in log and "--build" in log
    assert "Built target hello" in log
    assert flash_ui.app.pages["Flash"].trust.get() is False

    flash_ui.app.pages["Flash"].trust.set(True)  # the folder is the product's own: built there again
    flash_ui.app.pages["Flash"].go.invoke()
    flash_ui.until(lambda: not flash_ui.app.context.busy, timeout=30)
    assert flash_ui.store.history()[0][4] == result
