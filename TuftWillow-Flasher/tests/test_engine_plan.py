"""Flash plans: every check, in order, and the exact commands."""
import hashlib
import shutil

import pytest

from engine_support import BOARD, bench  # noqa: F401  (fixture)
from tuftwillow import engine, formats, tools
from tuftwillow.devices import Device
from tuftwillow.engine import Command, Role, parse_address
from tuftwillow.methods import make_plan
from tuftwillow.errors import FlasherError, PlanError, ToolPathError
from tuftwillow.formats import FormatError

UNO = Device("COM8", "Arduino Uno", 0x2341, 0x0043, "85735313", "1-2")


@pytest.fixture
def firmware(tmp_path):
    def write(size=9040, name="app.bin", folder="my firmware"):
        path = tmp_path / folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(bytes(range(256)) * (size // 256) + b"\xa5" * (size % 256))
        return path
    return write


@pytest.fixture
def sketch(tmp_path):
    folder = tmp_path / "sketches" / "Blink"
    folder.mkdir(parents=True)
    (folder / "Blink.ino").write_text("void setup() {}\nvoid loop() {}\n")
    return folder


def pio_project(tmp_path, ini="[env]\nframework = arduino\n\n[env:uno]\nboard = uno\n"):
    folder = tmp_path / "pio project"
    folder.mkdir()
    (folder / "platformio.ini").write_text(ini)
    return folder


def cmake_project(tmp_path, *extra):
    folder = tmp_path / "cmake project"
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text("")
    for name in extra:
        (folder / name).write_text("")
    return folder


# --- Espressif -------------------------------------------------------------------------

def test_espressif_plan_has_the_four_commands(bench, firmware):
    path = firmware()
    esptool = shutil.which("esptool")
    plan = make_plan("Espressif BIN", str(path), BOARD, " esp32c5 ", " 0x10000 ")
    head = (esptool, "--chip", "esp32c5", "--port", "COM9")
    assert plan.commands == (
        Command("Tool version", (esptool, "version"), None, 15, False, Role.VERSION),
        Command("Identify and read flash capacity", (*head, "flash-id"), None, 45, False,
                Role.IDENTIFY),
        Command("Program", (*head, "write-flash", "0x10000", str(path)), None, 600, True, Role.PROGRAM),
        Command("Read back", (*head, "read-flash", "0x10000", "9040", "{readback}"), None, 600, True,
                Role.READ_BACK, region=0),
    )
    assert (plan.method, plan.source, plan.device, plan.target, plan.address) == (
        "Espressif BIN", path, BOARD, "esp32c5", 0x10000)
    assert plan.image_hash == hashlib.sha256(path.read_bytes()).hexdigest()
    assert bench.calls("esptool") == []  # making a plan starts no tool


def test_empty_target_becomes_auto_and_source_is_made_absolute(bench, firmware, monkeypatch, tmp_path):
    path = firmware(4096)
    monkeypatch.setenv("HOME", str(tmp_path))
    plan = make_plan("Espressif BIN", "~/my firmware/../my firmware/app.bin", BOARD, "", "0")
    assert plan.source == path
    assert plan.target == "auto"
    assert [c.args[2] for c in plan.commands[1:]] == ["auto"] * 3
    assert plan.commands[2].args[-2:] == ("0x0", str(path))


@pytest.mark.parametrize(("device", "name", "size", "target", "address", "message"), [
    # each row breaks the later rules too, so the order of the checks shows
    (None, "missing.bin", None, "ESP32C5", "bad", "Select an explicitly identified serial port"),
    (BOARD, "missing.bin", None, "ESP32C5", "bad", "Select an existing file"),
    (BOARD, "app.hex", ":0100000000FF\n:00000001FF\n", "ESP32C5", "bad", "Espressif adapter accepts raw BIN only"),
    (BOARD, "app.bin", 16, "ESP32C5", "bad", "Enter the exact esptool chip name, e.g. esp32c5"),
    (BOARD, "app.bin", 16, "esp32-c5", "0x10000", "Enter the exact esptool chip name, e.g. esp32c5"),
    (BOARD, "app.bin", 16, "esp32c", "0x10000", "Enter the exact esptool chip name, e.g. esp32c5"),
    (BOARD, "app.bin", 16, "esp8266x", "0x10000", "Enter the exact esptool chip name, e.g. esp32c5"),
    (BOARD, "app.bin", 16, "esp32c5", "", "Enter an explicit address (decimal or 0x hexadecimal)"),
    (BOARD, "app.bin", 16, "esp32c5", "0x100000000", "Address out of range"),
    (BOARD, "app.bin", 4097, "esp32c5", "0xFFFFF001", "For this adapter use a 4 KiB aligned flash address"),
    (BOARD, "app.bin", 4097, "esp32c5", "0xFFFFF000", "Image exceeds address space"),
], ids=["no-device-first", "missing-file", "hex", "capitals", "hyphen", "no-digits", "suffix",
        "no-address", "range", "unaligned", "past-4-GiB"])
def test_espressif_checks_in_order(bench, firmware, tmp_path, device, name, size, target, address,
                                   message):
    path = tmp_path / name
    if isinstance(size, str):
        path.write_text(size)
    elif size is not None:
        path = firmware(size, name)
    with pytest.raises(FlasherError) as failure:
        make_plan("Espressif BIN", path, device, target, address)
    assert str(failure.value) == message


@pytest.mark.parametrize(("target", "size", "address"), [
    ("esp8266", 16, "4096"),
    ("esp32c61", 16, "0x1000"),
    ("esp32", 16, "0x0"),
    ("esp32s3", 4096, "0xFFFFF000"),  # ends exactly at 4 GiB
])
def test_espressif_accepts(bench, firmware, target, size, address):
    plan = make_plan("Espressif BIN", firmware(size), BOARD, target, address)
    assert plan.target == target
    assert plan.address == parse_address(address)


@pytest.mark.parametrize(("text", "value"), [
    ("0x10000", 0x10000), ("  0x1000\t", 4096), ("0X1f", 31), ("0x0", 0), ("0010", 10),
    ("4294967295", 2**32 - 1), ("0xFFFFFFFF", 2**32 - 1),
])
def test_parse_address_reads_explicit_values(text, value):
    assert parse_address(text) == value


@pytest.mark.parametrize(("text", "message"), [
    ("", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("-1", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("+4096", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("1;foo", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("0x", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("1_000", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("64K", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("\u0661\u0662", "Enter an explicit address (decimal or 0x hexadecimal)"),
    ("0x100000000", "Address out of range"),
    ("4294967296", "Address out of range"),
])
def test_parse_address_refuses(text, message):
    with pytest.raises(PlanError) as failure:
        parse_address(text)
    assert str(failure.value) == message


# --- projects --------------------------------------------------------------------------

@pytest.mark.parametrize("select_sketch_file", [False, True])
def test_arduino_plan(bench, sketch, select_sketch_file):
    cli = shutil.which("arduino-cli")
    source = sketch / "Blink.ino" if select_sketch_file else sketch
    plan = make_plan("Arduino project", source, UNO, "arduino:avr:uno")
    root = str(sketch)
    assert plan.commands == (
        Command("Compile", (cli, "compile", "--fqbn", "arduino:avr:uno", "--output-dir", "{build}", root),
                root, 1800, False, Role.COMPILE),
        Command("Upload with requested verification",
                (cli, "upload", "--fqbn", "arduino:avr:uno", "--port", "COM8", "--input-dir", "{build}",
                 "--verify", root), root, 600, True, Role.UPLOAD),
    )
    # A chosen sketch file stands for its folder.
    assert (plan.source, plan.target, plan.address, plan.image_hash) == (sketch, "arduino:avr:uno", None, "")


@pytest.mark.parametrize(("fqbn", "ok"), [
    ("esp32:esp32:esp32:FlashSize=4M", True),
    ("esp32:esp32:esp32s3:FlashSize=16M,PartitionScheme=app3M_fat9M_16MB,CDCOnBoot=cdc", True),
    ("rp2040:rp2040:rpipico:flash=2097152_0,opt=Optimize+/usb=picoprobe", True),
    ("\u00e4rduino:avr-x:uno.r3", True),
    ("arduino:avr", False),
    ("arduino:avr:", False),
    ("arduino:avr:uno:", False),
    ("arduino avr:x:uno", False),
    ("arduino:avr:uno:opt;reboot", False),
    ("arduino:avr:uno:a:b", False),
])
def test_arduino_fqbn(bench, sketch, fqbn, ok):
    if ok:
        assert make_plan("Arduino project", sketch, UNO, fqbn).target == fqbn
    else:
        with pytest.raises(PlanError, match=r"^Enter a valid Arduino FQBN \(vendor:architecture:board\)$"):
            make_plan("Arduino project", sketch, UNO, fqbn)


def test_platformio_plan(bench, tmp_path):
    folder = pio_project(tmp_path)
    pio = shutil.which("pio")
    plan = make_plan("PlatformIO project", folder, UNO, "uno")
    root = str(folder)
    assert plan.commands == (
        Command("Build and upload", (pio, "run", "-d", root, "-e", "uno", "-t", "upload", "--upload-port", "COM8"),
                root, 1800, True, Role.BUILD_UPLOAD),
    )


@pytest.mark.parametrize("ini, target, message", [
    *[("[env]\n[env:uno]\n[env:my env]\n", target,
       "Select a declared PlatformIO environment: declared are uno, my env")
      for target in ("", "env", "nano", "my env", "Uno")],
    ("[platformio]\n", "uno", "Select a declared PlatformIO environment"),
])
def test_platformio_needs_declared_environment(bench, tmp_path, ini, target, message):
    folder = pio_project(tmp_path, ini)
    with pytest.raises(PlanError) as caught:
        make_plan("PlatformIO project", folder, UNO, target)
    assert str(caught.value) == message


def test_cmake_plan(bench, tmp_path):
    folder = cmake_project(tmp_path)
    cmake = tools.resolve("CMake")
    plan = make_plan("CMake build", folder, None, "  anything  ")
    root = str(folder)
    assert plan.commands == (
        Command("Configure", (cmake, "-S", root, "-B", "{build}"), root, 600, False, Role.CONFIGURE),
        Command("Build", (cmake, "--build", "{build}"), root, 1800, False, Role.BUILD),
    )
    assert (plan.device, plan.target, plan.address) == (None, "", None)  # it takes no target


@pytest.mark.parametrize(("method", "make", "device", "message"), [
    ("Arduino project", "cmake", None, "No Arduino project detected at selected path"),
    ("Arduino project", "sketch", None, "Select serial port"),
    ("PlatformIO project", "sketch", None, "No PlatformIO project detected at selected path"),
    ("PlatformIO project", "pio", None, "Select serial port; debug-probe and OTA upload are not supported here"),
    ("CMake build", "esp-idf", None, "No CMake project detected at selected path"),
    ("CMake build", "zephyr", None, "No CMake project detected at selected path"),
    ("CMake build", "nothing", None, "No CMake project detected at selected path"),
    ("Espressif", "sketch", BOARD, "Unknown adapter"),
])
def test_project_refusals(bench, tmp_path, sketch, method, make, device, message):
    source = {
        "cmake": lambda: cmake_project(tmp_path),
        "sketch": lambda: sketch,
        "pio": lambda: pio_project(tmp_path),
        "esp-idf": lambda: cmake_project(tmp_path, "sdkconfig"),
        "zephyr": lambda: cmake_project(tmp_path, "prj.conf"),
        "nothing": lambda: tmp_path,
    }[make]()
    with pytest.raises(FlasherError) as failure:
        make_plan(method, source, device, "")  # no valid target either: the earlier check speaks
    assert str(failure.value) == message


def test_unreadable_platformio_ini_passes_detection_failure(bench, tmp_path):
    folder = pio_project(tmp_path, "board = uno\n[env:uno]\n")
    with pytest.raises(FormatError) as direct:
        formats.project(folder)
    with pytest.raises(FormatError) as failure:
        make_plan("PlatformIO project", folder, UNO, "uno")
    assert str(failure.value) == str(direct.value)


@pytest.mark.parametrize("source", ["file:///tmp/app%00.bin", "/tmp/app\0.bin", "/tmp/\ud800.bin"])
def test_source_that_is_no_path_fails_with_a_sentence(bench, source):
    with pytest.raises(PlanError, match="^The source is not a file or folder name: it holds "
                                        "characters no path can hold$"):
        make_plan("Espressif BIN", source, BOARD, "", "0x10000")


# --- tools -----------------------------------------------------------------------------

@pytest.mark.parametrize(("method", "name", "target", "address"), [
    ("Espressif BIN", "Espressif", "esp32c5", "0x10000"),
    ("Arduino project", "Arduino", "arduino:avr:uno", ""),
    ("PlatformIO project", "PlatformIO", "uno", ""),
    ("CMake build", "CMake", "", ""),
])
def test_missing_tool_is_the_last_check(bench, tmp_path, firmware, sketch, monkeypatch, method, name,
                                        target, address):
    source = {"Espressif BIN": lambda: firmware(), "Arduino project": lambda: sketch,
              "PlatformIO project": lambda: pio_project(tmp_path),
              "CMake build": lambda: cmake_project(tmp_path)}[method]()
    device = None if method == "CMake build" else BOARD
    monkeypatch.setattr(tools, "resolve", lambda tool, overrides=None: None)
    with pytest.raises(PlanError) as failure:
        make_plan(method, source, device, target, address)
    assert str(failure.value) == f"{name} tool missing; open Toolchains to locate/install it"
    if method == "Espressif BIN":  # an earlier check still wins over the missing tool
        with pytest.raises(PlanError, match="aligned"):
            make_plan(method, source, device, target, "0x10")


def test_require_uses_overrides_and_passes_resolver_failure(bench, tmp_path):
    assert engine.require("Espressif") == shutil.which("esptool")
    own = tmp_path / "my-esptool"
    shutil.copy(shutil.which("esptool"), own)
    assert engine.require("Espressif", {"Espressif": str(own)}) == str(own)
    with pytest.raises(ToolPathError, match="^CMake: configured executable not found$"):
        engine.require("CMake", {"CMake": str(tmp_path / "absent")})
    with pytest.raises(ToolPathError, match="^CMake: the configured path holds characters"):
        engine.require("CMake", {"CMake": str(tmp_path / "cm\0ake")})
