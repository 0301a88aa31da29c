"""Plan execution end to end against the fake esptool, arduino-cli and pio and the real CMake."""
import dataclasses
import os
import shutil
import tempfile
import threading
from pathlib import Path

import pytest

from engine_support import BOARD, Events, bench, ports, wait_dead  # noqa: F401
from tuftwillow import engine
from tuftwillow.methods.espressif import esp_capacity, esp_version
from tuftwillow.devices import Device
from tuftwillow.engine import Runner, execute
from tuftwillow.methods import make_plan
from tuftwillow.errors import Cancelled, DeviceError, NotVerified

VERIFIED = "Programmed and explicitly verified (byte-for-byte read-back)"
UPLOADED = "Tool reported upload success; independent verification not confirmed"
ESP_PHASES = ["Tool version", "Identify and read flash capacity", "Program", "Read back"]


@pytest.fixture
def image(tmp_path):
    def write(size=9040, name="app.bin"):
        path = tmp_path / "my firmware" / name
        path.parent.mkdir(exist_ok=True)
        # 0xE9 opens an Espressif image; a leading ":" would make the file Intel HEX
        path.write_bytes(b"\xe9" + os.urandom(size - 1))
        return path
    return write


@pytest.fixture
def clean_temp(tmp_path, monkeypatch):
    """A private system temporary folder that must be empty again after the test."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    yield
    assert list(temp.iterdir()) == [], "work folder left behind"


def espressif(path, target="esp32c5", address="0x10000"):
    return make_plan("Espressif BIN", path, BOARD, target, address)


def attempt(plan, events=None):
    """Run the plan; give (result or failure message, events)."""
    events = events if events is not None else Events()
    runner = Runner(events)
    try:
        return execute(plan, runner), events
    except Exception as exc:  # noqa: BLE001 - the message is what the user sees
        return str(exc), events


# --- Espressif -------------------------------------------------------------------------

def test_espressif_programs_a_private_copy_and_verifies(bench, ports, image, clean_temp):
    path = image()
    original = path.read_bytes()
    result, events = attempt(espressif(path))
    assert result == VERIFIED
    assert events.phases == ESP_PHASES
    calls = bench.calls("esptool")
    head = ["--chip", "esp32c5", "--port", "COM9"]
    staged = Path(calls[2][-1])
    work = staged.parents[2]
    assert calls == [["version"], [*head, "flash-id"],
                     [*head, "write-flash", "0x10000", str(staged)],
                     [*head, "read-flash", "0x10000", "9040", str(work / "readback-0.bin")]]
    assert staged.name == "app.bin"  # its own name
    assert work.parent == Path(tempfile.gettempdir())
    assert work.name.startswith("tw-flasher-")
    assert not any(str(path) in arg for call in calls for arg in call)  # tools never see the source
    assert bench.flash.read_bytes()[0x10000:0x10000 + 9040] == original
    assert path.read_bytes() == original
    assert ports.calls == 3  # start, before "Program", before "Read back"
    assert "Confirmed MCU: esp32c5" in events.log
    assert "Hash of data verified." in events.log


def test_auto_target_takes_the_confirmed_chip(bench, ports, image):
    result, events = attempt(espressif(image(), target=""))
    assert result == VERIFIED
    chips = [call[1] for call in bench.calls("esptool")[1:]]
    assert chips == ["auto", "esp32c5", "esp32c5"]
    assert ("log", "Confirmed MCU: esp32c5\n") in events.pairs
    assert events.pairs.index(("log", "Confirmed MCU: esp32c5\n")) < events.pairs.index(("phase", "Program"))


def test_explicit_target_goes_on_without_a_chip_line(bench, ports, image):
    bench.set("FAKE_ESPTOOL_CHIP", "")
    result, events = attempt(espressif(image(), target="esp32c5"))
    assert result == VERIFIED
    assert "Confirmed MCU" not in events.log


@pytest.mark.parametrize(("settings", "target", "size", "address", "message", "runs"), [
    ({"FAKE_ESPTOOL_VERSION": "4.9.0"}, "esp32c5", 64, "0x10000",
     "Only esptool 5.x is supported by this adapter", 1),
    ({"FAKE_ESPTOOL_FAIL": "version"}, "esp32c5", 64, "0x10000",
     "Tool version: tool exit code 2 — A fatal error occurred: cannot report the version", 1),
    ({"FAKE_ESPTOOL_SIZE": ""}, "esp32c5", 64, "0x10000",
     "Flash size not confirmed by esptool; write blocked", 2),
    ({"FAKE_ESPTOOL_SIZE": "Unknown"}, "auto", 64, "0x10000",
     "Flash size not confirmed by esptool; write blocked", 2),
    ({"FAKE_ESPTOOL_CHIP": ""}, "auto", 64, "0x10000",
     "Exact chip could not be confirmed; write blocked", 2),
    ({"FAKE_ESPTOOL_CHIP": "ESP32-C6", "FAKE_ESPTOOL_LAX": "1"}, "esp32c5", 64, "0x10000",
     "Detected chip does not match the selected target", 2),
    ({"FAKE_ESPTOOL_CHIP": "ESP32-C6"}, "esp32c5", 64, "0x10000",
     "Identify and read flash capacity: tool exit code 2 — A fatal error occurred: "
     "This chip is ESP32-C6, not ESP32C5. Wrong --chip argument?", 2),
    ({"FAKE_ESPTOOL_FAIL": "port"}, "auto", 64, "0x10000",
     "Identify and read flash capacity: tool exit code 1 — A fatal error occurred: "
     "Could not open COM9, the port is busy or doesn't exist.", 2),
    ({"FAKE_ESPTOOL_SIZE": "64KB"}, "esp32c5", 8, "0x10000",
     "Image including erased sectors exceeds confirmed flash capacity", 2),
    ({"FAKE_ESPTOOL_SIZE": "64KB"}, "esp32c5", 8, "0xF000", VERIFIED, 4),  # one sector, ends at 64 KiB
    ({"FAKE_ESPTOOL_SIZE": "64KB"}, "esp32c5", 4097, "0xF000",
     "Image including erased sectors exceeds confirmed flash capacity", 2),
    ({"FAKE_ESPTOOL_SIZE": "63KB"}, "esp32c5", 8, "0xF000",  # the bytes fit, their sector does not
     "Image including erased sectors exceeds confirmed flash capacity", 2),
    ({"FAKE_ESPTOOL_FAIL": "write-flash"}, "esp32c5", 64, "0x10000",
     "Program: tool exit code 2 — A fatal error occurred: Failed to write-flash: the chip stopped responding.", 3),
    ({"FAKE_ESPTOOL_FAIL": "read-flash"}, "esp32c5", 64, "0x10000",
     "Read back: tool exit code 2 — A fatal error occurred: Failed to read-flash: the chip stopped responding.", 4),
    ({"FAKE_ESPTOOL_CORRUPT": "1"}, "esp32c5", 64, "0x10000", "Read-back differs from original firmware", 4),
    ({"FAKE_ESPTOOL_CORRUPT": "short"}, "esp32c5", 64, "0x10000", "Read-back differs from original firmware", 4),
], ids=["esptool-4", "version-fails", "no-size", "unknown-size", "no-chip", "other-chip",
        "esptool-refuses-chip", "port-busy", "past-capacity", "ends-at-capacity", "one-byte-past-capacity",
        "erased-sector-past-capacity", "write-fails", "read-fails", "corrupt-read-back", "short-read-back"])
@pytest.mark.parametrize("renamed", [False, True], ids=["as-planned", "every-phase-renamed"])
def test_espressif_interlocks(bench, ports, image, clean_temp, settings, target, size, address, message,
                              runs, renamed):
    for name, value in settings.items():
        bench.set(name, value)
    path = image(size)
    original = path.read_bytes()
    plan = espressif(path, target, address)
    phases = ESP_PHASES
    if renamed:  # the interlocks hang on what a command does, never on what it is called
        phases = [f"Step {number} of {len(plan.commands)}" for number in range(1, 5)]
        plan = dataclasses.replace(plan, commands=tuple(
            dataclasses.replace(command, phase=phase) for command, phase in zip(plan.commands, phases)))
        for old, new in zip(ESP_PHASES, phases):
            message = message.replace(f"{old}: tool exit code", f"{new}: tool exit code")
    result, events = attempt(plan)
    assert result == message
    assert events.phases == phases[:runs]
    assert len(bench.calls("esptool")) == runs
    assert path.read_bytes() == original


@pytest.mark.parametrize("change", [
    lambda path: path.write_bytes(b"\x00" + path.read_bytes()[1:]),
    lambda path: path.unlink(),  # gone altogether: no longer the confirmed image either
    lambda path: (path.unlink(), path.mkdir()),
    lambda path: (path.unlink(), os.mkfifo(path)),  # would block a reader for ever
    lambda path: (path.unlink(), path.symlink_to(os.devnull)),  # a device: no image either
], ids=["other-bytes", "deleted", "now-a-folder", "now-a-fifo", "now-a-device"])
def test_changed_image_stops_before_any_tool(bench, ports, image, clean_temp, change):
    path = image()
    plan = espressif(path)
    change(path)
    done = []

    def attempt() -> None:
        with pytest.raises(NotVerified, match="^Image changed after preflight$"):
            execute(plan, Runner(events := Events()))
        assert events.items == []
        done.append(True)

    worker = threading.Thread(target=attempt, daemon=True)  # a reader that blocks stays here
    worker.start()
    worker.join(30)
    assert done == [True] and bench.calls("esptool") == []


REPLACED = Device("COM9", "USB JTAG/serial debug unit", 0x303A, 0x1001, "OTHER-SERIAL", "1-4")


@pytest.mark.parametrize(("change_at", "runs"), [
    (None, 0),
    ("Identify and read flash capacity", 2),
    ("Program", 3),
])
def test_device_change_is_caught_before_writing(bench, ports, image, clean_temp, change_at, runs):
    plan = espressif(image())
    events = Events()
    if change_at is None:
        ports.present = [REPLACED]
    else:
        events.hooks[change_at] = lambda: ports.present.__setitem__(0, REPLACED)
    result, events = attempt(plan, events)
    assert result == "Selected device disconnected or changed; reselect it."
    assert len(bench.calls("esptool")) == runs


def test_device_with_new_description_is_still_the_same(bench, ports, image):
    ports.present = [Device("COM9", "Another text", 0x303A, 0x1001, "D0:CF:13:E0:12:34", "1-4")]
    assert attempt(espressif(image()))[0] == VERIFIED


def test_discovery_failure_passes_through(bench, ports, image, monkeypatch):
    def broken():
        raise DeviceError("PySerial is missing. Install requirements.txt to enable device discovery.")
    monkeypatch.setattr(engine.devices, "discover", broken)
    assert attempt(espressif(image()))[0] == (
        "PySerial is missing. Install requirements.txt to enable device discovery.")


def test_cancel_during_program_waits_for_it_then_blocks_read_back(bench, ports, image, clean_temp):
    bench.set("FAKE_ESPTOOL_DELAY", "0.8")
    events = Events()
    runner = Runner(events)
    events.hooks["Program"] = lambda: threading.Timer(0.2, runner.cancel.set).start()
    with pytest.raises(Cancelled, match="^Operation cancelled before next phase$"):
        execute(espressif(image(20000)), runner)
    assert events.phases == ESP_PHASES[:3]
    assert "Hash of data verified." in events.log  # "Program" ran to its end


def test_unremovable_work_folder_is_reported(bench, ports, image, monkeypatch):
    removed = []

    def refuse(path):
        removed.append(path)
        raise PermissionError(13, "Permission denied", str(path))

    monkeypatch.setattr(engine.shutil, "rmtree", refuse)
    result, events = attempt(espressif(image()))
    monkeypatch.undo()
    shutil.rmtree(removed[0])
    assert result == VERIFIED
    assert events.pairs[-1][0] == "log" and str(removed[0]) in events.pairs[-1][1]


# --- Arduino and PlatformIO ------------------------------------------------------------

UNO = Device("COM8", "Arduino Uno", 0x2341, 0x0043, "85735313", "1-2")


@pytest.fixture
def sketch(tmp_path):
    folder = tmp_path / "Blink"
    folder.mkdir()
    (folder / "Blink.ino").write_text("void setup() {}\nvoid loop() {}\n")
    return folder


def test_arduino_compiles_into_work_folder_and_uploads(bench, ports, sketch, clean_temp):
    ports.present = [UNO]
    result, events = attempt(make_plan("Arduino project", sketch, UNO, "arduino:avr:uno"))
    assert result == UPLOADED
    assert events.phases == ["Compile", "Upload with requested verification"]
    compile_call, upload_call = bench.calls("arduino-cli")
    build = compile_call[compile_call.index("--output-dir") + 1]
    assert Path(build).name == "build" and Path(build).parent.name.startswith("tw-flasher-")
    assert upload_call == ["upload", "--fqbn", "arduino:avr:uno", "--port", "COM8", "--input-dir", build,
                           "--verify", str(sketch)]
    assert "924 bytes of flash verified" in events.log
    assert ports.calls == 2
    assert not Path(build).exists()


def test_arduino_device_gone_before_upload(bench, ports, sketch):
    ports.present = [UNO]
    events = Events()
    events.hooks["Compile"] = lambda: ports.present.clear()
    result, _ = attempt(make_plan("Arduino project", sketch, UNO, "arduino:avr:uno"), events)
    assert result == "Selected device disconnected or changed; reselect it."
    assert [call[0] for call in bench.calls("arduino-cli")] == ["compile"]


def test_cancel_during_compile_stops_the_compiler_tree(bench, ports, sketch, tmp_path, clean_temp):
    ports.present = [UNO]
    pidfile = tmp_path / "compiler.pids"
    bench.set("FAKE_ARDUINO_COMPILE", "30")
    bench.set("FAKE_ARDUINO_PIDS", str(pidfile))
    events = Events()
    runner = Runner(events)
    events.hooks["Compile"] = lambda: threading.Timer(1.0, runner.cancel.set).start()
    with pytest.raises(Cancelled, match="^Operation cancelled$"):
        execute(make_plan("Arduino project", sketch, UNO, "arduino:avr:uno"), runner)
    assert wait_dead([int(pid) for pid in pidfile.read_text().split()])
    assert events.phases == ["Compile"]


def test_arduino_upload_failure(bench, ports, sketch):
    ports.present = [UNO]
    bench.set("FAKE_ARDUINO_FAIL", "upload")
    result, events = attempt(make_plan("Arduino project", sketch, UNO, "arduino:avr:uno"))
    assert result == ("Upload with requested verification: tool exit code 1 — "
                      'avrdude: ser_open(): can\'t open device "COM8": No such file or directory')
    assert "Failed uploading" in events.log


@pytest.mark.parametrize(("fail", "result"), [
    ("", UPLOADED),
    ("1", 'Build and upload: tool exit code 1 — avrdude: ser_open(): can\'t open device "COM8"'),
])
def test_platformio_builds_and_uploads(bench, ports, tmp_path, fail, result):
    ports.present = [UNO]
    bench.set("FAKE_PIO_FAIL", fail)
    folder = tmp_path / "pio"
    folder.mkdir()
    (folder / "platformio.ini").write_text("[env:uno]\nboard = uno\n")
    outcome, events = attempt(make_plan("PlatformIO project", folder, UNO, "uno"))
    assert outcome == result
    assert bench.calls("pio") == [["run", "-d", str(folder), "-e", "uno", "-t", "upload", "--upload-port", "COM8"]]
    assert ports.calls == 2  # at the start and before the writing phase


# --- CMake (the real one) --------------------------------------------------------------

needs_cmake = pytest.mark.skipif(not (shutil.which("cmake") and shutil.which("cc")),
                                 reason="needs cmake and a C compiler")


@needs_cmake
def test_cmake_builds_into_tuftwillow_build_and_rebuilds_there(tmp_path, ports, clean_temp):
    folder = tmp_path / "demo project"
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.13)\nproject(demo C)\nadd_executable(demo main.c)\n")
    (folder / "main.c").write_text("int main(void) { return 0; }\n")
    plan = make_plan("CMake build", folder)
    result, events = attempt(plan)
    build = folder / "tuftwillow-build"
    assert result == f"Build complete (not flashed): {build}"
    assert events.phases == ["Configure", "Build"]
    assert (build / "CMakeCache.txt").is_file()
    assert (build / "demo").is_file()
    assert ports.calls == 0

    # the folder is the product's own: the next build reuses it
    (build / "demo").unlink()
    again, events = attempt(plan)
    assert again == result
    assert events.phases == ["Configure", "Build"]
    assert (build / "demo").is_file()


@needs_cmake
def test_failed_cmake_configure_keeps_its_build_folder(tmp_path, ports):
    folder = tmp_path / "broken"
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text("this is not cmake(\n")
    result, _ = attempt(make_plan("CMake build", folder))
    assert result == "Configure: tool exit code 1 — CMake Error at CMakeLists.txt:1:"
    assert (folder / "tuftwillow-build").is_dir()


def _marked_by(method):
    return lambda build: (build.mkdir(), (build / engine.BUILD_MARKER).write_text(
        f"Build folder of TuftWillow Flasher ({method}); reused by its next build.\n"))


@needs_cmake
@pytest.mark.parametrize("make", [
    lambda build: build.mkdir(),  # the maker's own folder of that name
    lambda build: (build.mkdir(), (build / "notes.txt").write_text("mine\n")),
    _marked_by("Arduino project"),  # a marker, but of another method
    lambda build: (build.mkdir(), (build / engine.BUILD_MARKER).mkdir()),
    lambda build: build.write_text("a file\n"),
], ids=["empty-folder", "maker-files", "other-method", "marker-is-a-folder", "a-file"])
def test_a_build_folder_the_product_did_not_make_is_refused(tmp_path, ports, make):
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text("project(demo C)\n")
    build = folder / "tuftwillow-build"
    make(build)
    before = sorted(p.name for p in build.iterdir()) if build.is_dir() else build.read_text()
    result, events = attempt(make_plan("CMake build", folder))
    assert result == "Build output exists; rename tuftwillow-build before rebuilding"
    assert events.items == []
    assert (sorted(p.name for p in build.iterdir()) if build.is_dir() else build.read_text()) == before


# --- esptool output --------------------------------------------------------------------

@pytest.mark.parametrize(("text", "capacity"), [
    ("Manufacturer: c8\nDetected flash size: 4MB\n", 4 << 20),
    ("detected FLASH size:\n  16 mb", 16 << 20),
    ("Detected flash size: 512KB", 512 << 10),
    ("Detected flash size: 1GB", 1 << 30),
    ("Detected flash size: 2MB\nDetected flash size: 8MB", 2 << 20),
    ("Detected flash size: Unknown", None),
    ("Detected flash size: 4MBit", None),
    ("Flash size: 4MB", None),
])
def test_esp_capacity(text, capacity):
    if capacity is None:
        with pytest.raises(NotVerified, match="^Flash size not confirmed by esptool; write blocked$"):
            esp_capacity(text)
    else:
        assert esp_capacity(text) == capacity


@pytest.mark.parametrize(("text", "supported"), [
    ("esptool v5.7.0\n5.7.0", True),
    ("esptool.py v5.0.0", True),
    ("ESPTOOL 5.1", True),
    ("esptool.py v4.9", False),
    ("esptool.py v4.9.0\n4.9.0", False),
    ("esptool v50.1", False),
    ("myesptool v5.1", False),
    ("5.3.1", False),
])
def test_esp_version(text, supported):
    assert esp_version(text) is supported
