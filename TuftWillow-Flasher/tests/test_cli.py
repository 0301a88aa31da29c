"""The command line through real subprocesses, against the fake esptool, arduino-cli and pio,
a stand-in serial listing and the real CMake: output, exit code, job log and history row."""
from __future__ import annotations

import hashlib
import io
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import pytest

from tuftwillow import formats
from tuftwillow.storage import Store
from tuftwillow.texts import ANALYSIS_ONLY, history_csv
from builds_support import arm_elf
from formats_support import hex_image, uf2_image
from storage_support import locked_by_another_program
from engine_support import idf_build
from ui_support import ESP, Ui, flash_ui, write_bin  # noqa: F401

APP = Path(__file__).resolve().parents[1]
FAKES = APP / "tests" / "fakes"
PORT = {"device": ESP.port, "description": ESP.description, "vid": ESP.vid, "pid": ESP.pid,
        "serial_number": ESP.serial, "location": ESP.location}
VERIFIED = "Programmed and explicitly verified (byte-for-byte read-back)"
UPLOADED = "Tool reported upload success; independent verification not confirmed"
HAS_CMAKE = shutil.which("cmake") is not None and shutil.which("cc") is not None


@dataclass
class Cli:
    root: Path
    env: dict[str, str]

    @property
    def store(self) -> Store:
        return Store(self.root / "local" / "TuftWillow" / "Flasher")

    def run(self, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "tuftwillow", *args], cwd=self.root,
                              env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, "-m", "tuftwillow", *args], cwd=self.root,
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)


@pytest.fixture
def cli(tmp_path) -> Cli:
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("FAKE_", "PYTHON"))}
    env.update({
        "PATH": f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}",
        "PYTHONPATH": f"{FAKES / 'pyserial'}{os.pathsep}{APP}",
        "LOCALAPPDATA": str(tmp_path / "local"),
        "FAKE_ESPTOOL_FLASH": str(tmp_path / "flash.img"),
        "FAKE_SERIAL_PORTS": json.dumps([PORT]),
    })
    return Cli(tmp_path, env)


def image(cli: Cli, size: int = 10000) -> Path:
    """A raw image alone: its address is typed."""
    return write_bin(cli.root / "firmware", size=size)


def sketch(cli: Cli) -> Path:
    folder = cli.root / "Blink"
    folder.mkdir()
    (folder / "Blink.ino").write_text("void setup() {}\nvoid loop() {}\n")
    return folder


def pio_project(cli: Cli) -> Path:
    folder = cli.root / "pio project"
    folder.mkdir()
    (folder / "platformio.ini").write_text("[env:uno]\nplatform = atmelavr\nboard = uno\n")
    return folder


def cmake_project(cli: Cli) -> Path:
    folder = cli.root / "hello"
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.13)\nproject(hello C)\nadd_executable(hello main.c)\n")
    (folder / "main.c").write_text("int main(void) { return 0; }\n")
    return folder


SOURCES = {"Espressif BIN": image, "Arduino project": sketch, "PlatformIO project": pio_project,
           "CMake build": cmake_project}


def choices(cli: Cli, method: str, **extra: str) -> list[str]:
    args = ["--method", method, "--source", str(SOURCES[method](cli)), "--port", ESP.port]
    if method == "Arduino project":
        args += ["--target", "arduino:avr:uno"]
    if method == "Espressif BIN":
        args += ["--address", "0x10000"]
    if method != "Espressif BIN":
        args.append("--trust")
    for name, value in extra.items():
        args += [f"--{name}", value]
    return args


# --- inspect, ports, history -------------------------------------------------------------

def test_inspect_reports_a_file_a_project_or_the_refusal(cli):
    path = image(cli, 4096)
    done = cli.run("inspect", str(path))
    assert done.returncode == 0
    assert done.stdout.splitlines()[:3] == [str(path), "", "Type: BIN"]
    assert cli.run("inspect", str(pio_project(cli))).stdout == "PlatformIO project · uno\n"
    data = json.loads(cli.run("inspect", str(path), "--json").stdout)["image"]
    assert (data["kind"], data["size"]) == ("BIN", 4096)
    bad = cli.root / "broken.uf2"
    bad.write_bytes(b"UF2\n" + bytes(600))
    done = cli.run("inspect", str(bad))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("UF2 block size invalid") or done.stderr.startswith("Invalid UF2")


class Writes(io.StringIO):
    """Standard output that notes the size of each write."""

    def __init__(self) -> None:
        super().__init__()
        self.sizes: list[int] = []

    def write(self, text: str) -> int:
        self.sizes.append(len(text))
        return super().write(text)


def test_inspect_json_writes_the_ranges_as_it_reads_them(cli, monkeypatch):
    from tuftwillow import cli as command_line
    path = cli.root / "scattered.hex"
    path.write_bytes(hex_image((3 * number, b"\xa5") for number in range(5000)))
    monkeypatch.setattr(command_line, "RANGES_AT_ONCE", 500)
    monkeypatch.setattr(sys, "stdout", out := Writes())
    args = command_line.parser().parse_args(["inspect", "--json", str(path)])
    assert command_line.run_inspect(args, cli.root, None) == 0
    data = json.loads(out.getvalue())["image"]
    assert data["ranges"] == [[3 * number, 3 * number + 1] for number in range(5000)]
    assert (data["path"], data["kind"], data["size"]) == (str(path), "HEX", 5000)
    assert max(out.sizes) < len(out.getvalue()) / 5  # never the whole list at once
    monkeypatch.setattr(sys, "stdout", out := Writes())
    args.path = str(image(cli))  # a raw image has no ranges of its own
    assert command_line.run_inspect(args, cli.root, None) == 0
    assert json.loads(out.getvalue())["image"]["ranges"] == []


@pytest.mark.parametrize(("folder", "code", "out", "err"), [
    ("empty", 1, "", formats.NO_PROJECT + "\n"),
    ("build", 0, "ESP-IDF build · 0x1000 bootloader.bin, 0x10000 app.bin\n", ""),
    ("idf", 0, "ESP-IDF project · target not yet confirmed · Unsupported project\n", ""),
])
def test_inspect_a_folder_as_the_flash_page_does(cli, folder, code, out, err):
    (cli.root / "empty").mkdir()
    (cli.root / "idf").mkdir()
    (cli.root / "idf" / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.16)\n")
    (cli.root / "idf" / "sdkconfig").write_text("")
    write_bin(cli.root / "build", manifest={"flash_files": {
        "0x1000": "bootloader.bin", "0x10000": "app.bin"}})
    write_bin(cli.root / "build", "bootloader.bin")
    done = cli.run("inspect", str(cli.root / folder))
    assert (done.returncode, done.stdout, done.stderr) == (code, out, err)


def test_ports_lists_devices_as_the_devices_page(cli):
    done = cli.run("ports")
    assert done.returncode == 0
    header, row, count = done.stdout.splitlines()
    assert header.split() == ["Port", "Interface", "VID:PID", "Serial", "number", "Hint"]
    assert row.startswith(ESP.port) and "303A:1001" in row and "F4:12:FA" in row
    assert count == "1 serial port"
    [port] = json.loads(cli.run("ports", "--json").stdout)
    assert (port["port"], port["label"], port["vid"]) == (ESP.port, ESP.label, 0x303A)
    # A port the serial library knows nothing of reads "n/a": the page shows a dash.
    cli.env["FAKE_SERIAL_PORTS"] = json.dumps([PORT, {"device": "/dev/ttyS0",
                                                      "description": "n/a"}])
    _header, _esp, legacy, count = cli.run("ports").stdout.splitlines()
    assert legacy.split()[:3] == ["/dev/ttyS0", "\u2014", "\u2014"]
    assert count == "2 serial ports"


def test_ports_lists_debug_probes_with_and_without_a_serial_port(cli):
    stlink = {"device": "/dev/ttyACM1", "description": "STM32 STLink", "vid": 0x0483,
              "pid": 0x374B, "serial_number": "066DFF485550755187121723"}
    cli.env.update({"FAKE_SERIAL_PORTS": json.dumps([PORT, stlink]),
                    "FAKE_PROBE_FLASH": str(cli.root / "probe.img"),
                    "FAKE_PROBE_KIND": "cmsis-dap", "FAKE_PROBE_SERIAL": "0240000034544E45"})
    listed = json.loads(cli.run("ports", "--json").stdout)
    assert [(d["port"], d["probe"], d["serial"], d["hint"]) for d in listed] == [
        (ESP.port, None, ESP.serial, "Espressif USB interface (chip not yet confirmed)"),
        ("/dev/ttyACM1", "ST-LINK", "066DFF485550755187121723", "ST-LINK debug probe"),
        ("", "CMSIS-DAP", "0240000034544E45", "CMSIS-DAP debug probe")]
    assert listed[2]["label"] == "CMSIS-DAP \u00b7 Arm DAPLink CMSIS-DAP \u00b7 0240000034544E45"
    *rows, count = cli.run("ports").stdout.splitlines()
    assert rows[3].split()[:2] == ["\u2014", "Arm"]
    assert count == "2 serial ports \u00b7 2 debug probes"
    for asked in (("ports", "--help"), ("--help",)):  # the help says what is listed
        assert "serial ports and debug probes" in " ".join(cli.run(*asked).stdout.split())


HOSTILE = "\x1b]0;pwned\x07\x1b[2J\x9b2J\x1b]52;c;ZWNobyBoaQ==\x07\r"


def test_texts_from_outside_reach_the_terminal_filtered(cli):
    """A device's description and a file name are not the product's own words: what a
    terminal would act on is dropped, as from tool output, in text and in JSON."""
    cli.env["FAKE_SERIAL_PORTS"] = json.dumps([dict(PORT, description=f"USB{HOSTILE} JTAG")])
    folder = cli.root / f"fw{HOSTILE}"
    path = write_bin(folder, manifest={"flash_files": {"0x10000": "app.bin"}})
    named = folder / f"app{HOSTILE}.bin"
    path.rename(named)
    runs = {"ports": cli.run("ports"), "ports --json": cli.run("ports", "--json"),
            "inspect": cli.run("inspect", str(named)),
            "inspect --json": cli.run("inspect", str(named), "--json"),
            "plan": cli.run("plan", "--method", "Espressif BIN", "--source", str(named),
                            "--port", ESP.port, "--address", "0x10000"),
            "missing": cli.run("inspect", str(folder / "gone.bin"))}
    for name, done in runs.items():
        for stream in (done.stdout, done.stderr):
            assert not set(stream) & set("\x1b\x07\x9b\r"), name
    assert "USB JTAG" in runs["ports"].stdout  # whole sequences go, the rest stays
    assert str(cli.root / "fw" / "app.bin") in runs["inspect"].stdout
    assert str(cli.root / "fw" / "app.bin") in runs["plan"].stdout
    # JSON keeps the exact value, escaped
    assert json.loads(runs["inspect --json"].stdout)["image"]["path"] == str(named)
    assert json.loads(runs["ports --json"].stdout)[0]["description"] == f"USB{HOSTILE} JTAG"



@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="no Arm toolchain")
@pytest.mark.parametrize("kind", ["elf", "hex"])
def test_an_arm_image_through_a_probe_that_only_pyocd_lists(cli, kind):
    cli.env.update({"FAKE_PROBE_FLASH": str(cli.root / "probe.img"), "FAKE_PROBE_KIND": "cmsis-dap",
                    "FAKE_PROBE_SERIAL": "0240000034544E45"})
    source = arm_elf(cli.root)
    if kind == "hex":
        source = source.with_suffix(".hex")
        subprocess.run(["arm-none-eabi-objcopy", "-O", "ihex", str(source.with_suffix(".elf")),
                        str(source)], check=True)
    args = ["--method", "arm-probe", "--source", str(source), "--port", "0240000034544E45",
            "--target", "stm32f411ce", "--tool", "OpenOCD"]
    shown = json.loads(cli.run("plan", *args, "--json").stdout)
    assert (shown["device"], shown["target"], shown["address"]) == (
        "0240000034544E45", "stm32f411ce", None)
    assert "interface/cmsis-dap.cfg" in shown["commands"][1]["args"]
    done = cli.run("flash", *args, "--yes")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == VERIFIED
    assert (cli.root / "probe.img").read_bytes()[0x20000:0x2000A] == b"tuftwillow"
    [*_, logfile] = cli.store.history()[0]
    assert ("Device: CMSIS-DAP (Arm DAPLink CMSIS-DAP; USB none; serial 0240000034544E45; "
            in Path(logfile).read_text(encoding="utf-8"))
    cli.env["FAKE_PROBE_GONE"] = str(cli.root / "probe.img")  # pulled out: nothing listed
    done = cli.run("flash", *args, "--yes")
    assert (done.returncode, done.stderr) == (1, "error: Select a debug probe (ST-LINK, "
                                                 "CMSIS-DAP or J-Link)\n")

# --- plan ------------------------------------------------------------------------------

@pytest.mark.parametrize(("method", "extra", "message"), [
    ("Espressif BIN", {"address": " "}, "No verified flash address found. "
                                        "Enter the address from the firmware build configuration."),
    ("Espressif BIN", {"target": "ESP32C5"}, "Enter the exact esptool chip name, e.g. esp32c5"),
    ("Espressif BIN", {"port": "/dev/ttyUSB7"}, "Select an explicitly identified serial port"),
    ("Arduino project", {"target": "arduino:avr"},
     "Enter a valid Arduino FQBN (vendor:architecture:board)"),
    ("PlatformIO project", {"target": "mega"},
     "Select a declared PlatformIO environment: declared are uno"),
    # an option that the method has no entry for is not dropped unseen
    ("Arduino project", {"address": "0x1000"}, "--address is not used by Arduino project"),
    ("Espressif BIN", {"tool": "pyOCD"}, "--tool is not used by Espressif BIN"),
])
def test_plan_refuses_with_the_preflight_message(cli, method, extra, message):
    args = choices(cli, method)
    for name, value in extra.items():
        if f"--{name}" in args:
            args[args.index(f"--{name}") + 1] = value
        else:
            args += [f"--{name}", value]
    done = cli.run("plan", *args)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"error: {message}\n")


def test_plan_refuses_an_analysis_only_source_first(cli):
    """As on the Flash page: before the address and the port."""
    (cli.root / "image.uf2").write_bytes(uf2_image(0x2000, 2, family=0x68ED2B88))  # a SAMD21's
    done = cli.run("plan", "--method", "espressif", "--source", str(cli.root / "image.uf2"))
    assert (done.returncode, done.stderr) == (1, f"error: {ANALYSIS_ONLY}\n")


def test_plan_without_trust_is_refused_before_the_plan(cli):
    args = choices(cli, "CMake build")
    args.remove("--trust")
    done = cli.run("plan", *args)
    assert (done.returncode, done.stderr) == (1, "error: Confirm that you trust the project first.\n")


def test_plan_prints_confirmation_and_command_lines_and_runs_nothing(cli):
    done = cli.run("plan", *choices(cli, "Espressif BIN"))
    assert done.returncode == 0
    text, commands = done.stdout.split("\n\nCommands:\n")
    assert text.splitlines()[1:4] == [f"Device: {ESP.label}", "Target: auto", "Address: 0x10000"]
    lines = commands.splitlines()
    assert [line.split(":")[0].strip() for line in lines] == [
        "Tool version", "Identify and read flash capacity", "Program", "Read back"]
    assert lines[3].endswith("read-flash 0x10000 10000 {readback}")
    assert not (cli.root / "flash.img").exists() and cli.store.history() == []
    plan = json.loads(cli.run("plan", *choices(cli, "Arduino project"), "--json").stdout)
    assert [c["role"] for c in plan["commands"]] == ["compile", "upload"]


# --- flash -----------------------------------------------------------------------------

def test_flash_without_yes_shows_the_plan_and_refuses(cli):
    done = cli.run("flash", *choices(cli, "Espressif BIN"))
    assert done.returncode == 2
    assert "Phases: Tool version, Identify and read flash capacity, Program, Read back" in done.stdout
    assert done.stderr == "Add --yes to run this plan\n"
    assert not (cli.root / "flash.img").exists() and cli.store.history() == []


@pytest.mark.parametrize(("method", "settings", "code", "result"), [
    ("Espressif BIN", {}, 0, VERIFIED),
    ("Espressif BIN", {"FAKE_ESPTOOL_CORRUPT": "1"}, 1,
     "Failed / unconfirmed: Read-back differs from original firmware"),
    ("Espressif BIN", {"FAKE_ESPTOOL_VERSION": "4.9.0"}, 1,
     "Failed / unconfirmed: Only esptool 5.x is supported by this adapter"),
    ("Arduino project", {}, 3, UPLOADED),
    ("PlatformIO project", {}, 3, UPLOADED),
    ("PlatformIO project", {"FAKE_PIO_FAIL": "1"}, 1,
     "Failed / unconfirmed: Build and upload: tool exit code 1 — "
     'avrdude: ser_open(): can\'t open device "/dev/ttyACM0"'),
    pytest.param("CMake build", {}, 0, "Build complete (not flashed): {build}",
                 marks=pytest.mark.skipif(not HAS_CMAKE, reason="needs cmake and a C compiler")),
])
def test_flash_runs_the_job_like_the_window(cli, method, settings, code, result):
    cli.env.update(settings)
    args = choices(cli, method)
    source = Path(args[args.index("--source") + 1]).resolve()
    result = result.format(build=source / "tuftwillow-build")
    done = cli.run("flash", *args, "--yes")
    assert done.returncode == code, done.stderr
    assert done.stdout.splitlines()[-1] == result
    assert f"==> {'Configure' if method == 'CMake build' else ''}" in done.stdout
    [(stamp, recorded_source, target, recorded_method, recorded, duration, logfile)] = (
        cli.store.history())
    assert (recorded_source, recorded_method, recorded) == (str(source), method, result)
    log = Path(logfile).read_text(encoding="utf-8")
    assert log.startswith("Job started ") and f"\nMethod: {method}\n" in log
    assert log.splitlines()[-1] == f"Result: {result} ({duration:.1f} s)"


@pytest.mark.parametrize(("settings", "code", "result"), [
    ({}, 0, VERIFIED + ": bootloader.bin, partition-table.bin, hello.bin, storage.bin"),
    ({"FAKE_ESPTOOL_CORRUPT": "0x110004"}, 1, "Failed / unconfirmed: Read-back differs from "
     "original firmware: storage.bin at offset 0x4 (0x110004)"),
    ({"FAKE_ESPTOOL_CHIP": "ESP32-S3"}, 1,
     "Failed / unconfirmed: Identify and read flash capacity: tool exit code 2 — "
     "A fatal error occurred: This chip is ESP32-S3, not ESP32C5. Wrong --chip argument?"),
])
def test_flash_writes_a_whole_build_in_one_job(cli, settings, code, result):
    build = idf_build(cli.root / "blink" / "build")
    cli.env.update(settings)
    done = cli.run("flash", "--method", "espressif", "--source", str(build / "hello.bin"),
                   "--port", ESP.port, "--yes")
    assert (done.returncode, done.stdout.splitlines()[-1]) == (code, result), done.stderr
    assert "Image 0x110000 storage.bin: 12288 bytes, SHA-256 " in done.stdout
    [row] = cli.store.history()
    assert (row[1], row[2], row[4]) == (str(build), "esp32c5", result)
    if code == 0:
        flash = (cli.root / "flash.img").read_bytes()
        assert flash[0x10000:0x10000 + 0x2A010] == (build / "hello.bin").read_bytes()


def test_read_and_erase_a_board_from_the_command_line(cli):
    contents = os.urandom(1 << 20) + b"\xff" * (3 << 20)
    (cli.root / "flash.img").write_bytes(contents)
    saved = cli.root / "board.bin"
    done = cli.run("read", "--port", ESP.port, "--output", str(saved))
    assert (done.returncode, done.stderr) == (2, "Add --yes to run this plan\n")
    assert done.stdout.startswith(f"Save the whole flash of the esp32c5 on {ESP.port} into {saved}.")
    assert not saved.exists()
    done = cli.run("read", "--port", ESP.port, "--output", "board.bin", "--yes")
    assert done.returncode == 0, done.stderr
    assert saved.read_bytes() == contents
    saved_text = (f"Flash saved to {saved}: {4 << 20} bytes, SHA-256 "
                  f"{hashlib.sha256(contents).hexdigest()}")
    assert done.stdout.splitlines()[-1] == saved_text
    done = cli.run("erase", "--port", ESP.port, "--yes")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Erase the whole flash of the esp32c5 on {ESP.port}.\n")
    assert done.stdout.splitlines()[-1] == "Flash erased"
    assert (cli.root / "flash.img").read_bytes() == b"\xff" * (4 << 20)
    assert sorted((row[1], row[4]) for row in cli.store.history()) == [
        (ESP.port, "Flash erased"), (ESP.port, saved_text)]
    cli.env["FAKE_SERIAL_PORTS"] = "[]"
    done = cli.run("erase", "--port", ESP.port, "--yes")
    assert (done.returncode, done.stderr) == (
        1, "error: Select an explicitly identified serial port\n")


def test_history_and_its_csv_show_jobs_of_the_shared_data_folder(cli):
    assert cli.run("history").stdout.splitlines() == [
        "Date  Method  Source  Target  Device  Duration  Result"]
    store = cli.store  # a job of the window, in the same data folder
    store.add(str(cli.root / "a, \"b\".bin"), "auto", "Espressif BIN", VERIFIED, 1.5, "/x.log")
    assert cli.run("flash", *choices(cli, "PlatformIO project"), "--yes").returncode == 3
    rows = cli.run("history").stdout.splitlines()
    assert rows[0].split() == ["Date", "Method", "Source", "Target", "Device", "Duration", "Result"]
    assert "PlatformIO project" in rows[1] and rows[2].endswith(VERIFIED)
    assert f"  {ESP.port} \u00b7 S/N {ESP.serial}  " in rows[1]
    assert rows[2].split()[6:9] == ["auto", "\u2014", "1.5"]  # recorded without its board
    expected = io.StringIO(newline="")
    history_csv(expected, store.history())
    done = subprocess.run([sys.executable, "-m", "tuftwillow", "history", "--csv"], cwd=cli.root,
                          env=cli.env, capture_output=True, timeout=60)
    assert done.stdout == b"\xef\xbb\xbf" + expected.getvalue().encode("utf-8")


def test_data_folder_that_cannot_be_made_is_a_sentence(cli):
    (cli.root / "blocker").write_text("")
    cli.env["LOCALAPPDATA"] = str(cli.root / "blocker")
    folder = cli.root / "blocker" / "TuftWillow" / "Flasher"
    done = cli.run("history")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"error: The data folder {folder} cannot be made: Not a directory\n"


def test_a_history_row_without_a_duration_lists_and_exports_with_empty_cells(cli):
    cli.store.add("/fw/app.bin", "auto", "Espressif BIN", VERIFIED, None, "/x.log")
    listed = cli.run("history")
    assert listed.returncode == 0 and f"  auto    \u2014       \u2014         {VERIFIED}" in listed.stdout
    exported = cli.run("history", "--csv")
    assert (exported.returncode, exported.stderr) == (0, "")
    assert exported.stdout.splitlines()[1].endswith(f",Espressif BIN,{VERIFIED},,/x.log")


# Where importing tkinter fails, as on a bench or CI machine without Tk.
WITHOUT_TK = ("import runpy, sys; sys.modules['tkinter'] = None; sys.argv[0] = 'tuftwillow'; "
              "runpy.run_module('tuftwillow', run_name='__main__', alter_sys=True)")


def test_the_command_line_needs_no_tk_and_says_the_same(cli):
    cli.store.add(str(cli.root / "app.bin"), "auto", "Espressif BIN", VERIFIED, 1.5, "/x.log")
    for args in (["inspect", str(image(cli, 4096))], ["inspect", str(pio_project(cli))],
                 ["ports"], ["plan", *choices(cli, "Espressif BIN")], ["history"],
                 ["history", "--csv"]):
        without = subprocess.run([sys.executable, "-c", WITHOUT_TK, *args], cwd=cli.root,
                                 env=cli.env, capture_output=True, timeout=60)
        assert (without.returncode, without.stderr) == (0, b""), args
        with_tk = subprocess.run([sys.executable, "-m", "tuftwillow", *args], cwd=cli.root,
                                 env=cli.env, capture_output=True, timeout=60)
        assert without.stdout == with_tk.stdout, args


def test_output_read_by_a_reader_that_stops_early_is_no_internal_error(cli):
    """`... | head`: the reader goes away; a job runs to its end and is recorded."""
    # More than a pipe holds (64 KiB; the history lists at most 500 rows), so the writer is
    # still writing when the reader goes.
    name = "x" * 200
    for number in range(400):
        cli.store.add(f"/fw/{name}{number}.bin", "auto", "Espressif BIN", VERIFIED, 1.0, "/x.log")
    cli.env["FAKE_ESPTOOL_DELAY"] = "1"
    for args, code in ((["history"], 1), (["flash", *choices(cli, "Espressif BIN"), "--yes"], 0)):
        process = cli.start(*args)
        process.stdout.readline()
        process.stdout.close()  # before the rest of the output is written
        assert process.wait(60) == code
    assert not (cli.store.root / "flasher.log").exists()
    assert cli.store.history()[0][4] == VERIFIED


def test_a_damaged_history_database_is_named_as_in_the_window(cli):
    folder = cli.root / "local" / "TuftWillow" / "Flasher"
    folder.mkdir(parents=True)
    (folder / "history.sqlite3").write_bytes(b"not a database" * 400)
    done = cli.run("history")
    [kept] = folder.glob("history.sqlite3.damaged-*")
    assert done.returncode == 0
    assert done.stderr == (f"warning: The history database was damaged and has been kept as "
                           f"{kept}. A new history database was started: "
                           f"{folder / 'history.sqlite3'}\n")


LOCKED = "The history database is in use by another program (database is locked)"
UNSAVED = f"History record could not be saved: {LOCKED}"


@pytest.mark.parametrize(("fail", "warned"), [("write-flash", True), ("flash-id", False)])
def test_a_failure_while_writing_warns_of_a_partial_image_on_stderr(cli, fail, warned):
    cli.env["FAKE_ESPTOOL_FAIL"] = fail
    done = cli.run("flash", *choices(cli, "Espressif BIN"), "--yes")
    assert done.returncode == 1
    warning = "warning: The board may hold a partial image: program it again before use.\n"
    assert (warning in done.stderr) is warned
    assert done.stdout.splitlines()[-1].startswith("Failed / unconfirmed: ")


@pytest.mark.parametrize("command, code, stderr", [
    ("inspect", 0, ""),
    ("ports", 0, ""),
    ("plan", 0, ""),
    ("flash", 0, f"warning: {UNSAVED}\n"),
    ("history", 1, f"error: {LOCKED}\n"),
], ids=["inspect", "ports", "plan", "flash", "history"])
def test_a_history_database_another_program_holds(cli, command, code, stderr):
    source = image(cli)
    args = {"inspect": [str(source)], "ports": [], "history": [],
            "plan": choices(cli, "Espressif BIN"),
            "flash": choices(cli, "Espressif BIN") + ["--yes"]}[command]
    db = cli.store.db
    cli.store.add(str(source), "auto", "Espressif BIN", VERIFIED, 1.0, "/x.log")
    with locked_by_another_program(db):
        done = cli.run(command, *args)
    assert (done.returncode, done.stderr) == (code, stderr)
    if command == "flash":  # the job ran; its log and its output name the lost row
        assert done.stdout.endswith(f"{UNSAVED}\n\n{VERIFIED}\n")
        [log] = db.parent.glob("flash-*.log")
        assert log.read_text(encoding="utf-8").splitlines()[-2] == UNSAVED
        assert len(cli.store.history()) == 1
    db.unlink()
    if command in ("inspect", "ports", "plan"):  # nor do they wait for it: they leave it alone
        assert cli.run(command, *args).returncode == 0
        assert not db.exists()


# --- Ctrl+C and the other interrupts ---------------------------------------------------

def interrupt_in(process: subprocess.Popen, phase: str, signum: int = signal.SIGINT) -> str:
    """Read the output until the phase starts, send the signal, then read the rest."""
    seen = []
    for line in process.stdout:
        seen.append(line)
        if line == f"==> {phase}\n":
            time.sleep(0.3)
            process.send_signal(signum)
            break
    seen.append(process.stdout.read())
    process.wait(60)
    return "".join(seen)


@pytest.mark.parametrize(("method", "slow", "phase", "code", "notice", "result"), [
    # Outside a writing phase the request stops the tool and no further phase starts.
    ("Arduino project", {"FAKE_ARDUINO_COMPILE": "30"}, "Compile", 1, "Cancellation requested",
     "Failed / unconfirmed: Operation cancelled"),
    # While writing, the window's Cancel is greyed out: the request is refused, the job goes on.
    ("Espressif BIN", {"FAKE_ESPTOOL_DELAY": "1.5"}, "Program", 0,
     "Cancel is not available while this phase writes to the device", VERIFIED),
])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_ctrl_c_is_the_cancel_button(cli, method, slow, phase, code, notice, result, signum):
    cli.env.update(slow)
    temporary = cli.root / "temporary"
    temporary.mkdir()
    cli.env["TMPDIR"] = str(temporary)
    process = cli.start("flash", *choices(cli, method), "--yes")
    output = interrupt_in(process, phase, signum)
    assert not list(temporary.iterdir())  # the private copy of the image went with the job
    assert process.returncode == code
    assert f"\n{notice}\n" in output
    assert output.splitlines()[-1] == result
    if code:
        assert "==> Upload with requested verification" not in output  # no later phase starts
    assert cli.store.history()[0][4] == result


class Asking:
    """The console view and Ctrl+C in one: the user presses Ctrl+C once after each phase starts."""

    def __init__(self) -> None:
        self.shown: list[str] = []
        self.asked = False

    def phase(self, name: str) -> None:
        self.shown.append(f"==> {name}")
        self.asked = True

    def notice(self, text: str) -> None:
        self.shown.append(text)

    def pending(self) -> bool:
        asked, self.asked = self.asked, False
        return asked


def test_ctrl_c_follows_the_writing_flag_of_the_command_not_its_text():
    from tuftwillow.cli import CANCEL_REQUESTED, CANCEL_WAITS, follow
    from tuftwillow.engine import Command, Role, Runner
    runner = Runner(lambda *_event: None)
    events: queue.Queue = queue.Queue()
    for command in (Command("Program", ("esptool",), writing=True, role=Role.PROGRAM),
                    Command("Write the image", ("esptool",), writing=True, role=Role.PROGRAM),
                    Command("Program", ("esptool",)),  # the same text, yet it does not write
                    Command("Read back", ("esptool",), role=Role.READ_BACK)):
        events.put(("phase", command))
    events.put(("done", "Result"))
    asking = Asking()
    job = SimpleNamespace(runner=runner)  # all `follow` needs of a job
    assert follow(job, events, asking, asking) == "Result"
    assert asking.shown == ["==> Program", CANCEL_WAITS, "==> Write the image", CANCEL_WAITS,
                            "==> Program", CANCEL_REQUESTED, "==> Read back"]  # a second request adds nothing
    assert runner.cancel.is_set()


# --- usage -----------------------------------------------------------------------------

@pytest.mark.parametrize("args", [
    ("plan", "--source", "x"),
    ("flash", "--method", "Espressif", "--source", "x"),
    ("erase",),
    (),
])
def test_wrong_usage_is_one_line_and_status_2(cli, args):
    done = cli.run(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert len(done.stderr.splitlines()) == 1 and "error:" in done.stderr



@pytest.mark.parametrize("args", [
    ("inspect", "-h"), ("-h", "inspect"), ("--help",), ("ports", "--help"), ("history", "-x"),
    ("plan", "-h"), ("flash", "--method", "nothing", "--source", "x"), ("read", "-h"),
    ("erase", "--port"), ("inspect",), ("inspect", "a", "b"), ("inspekt", "a"), ("-x", "inspect"),
], ids=lambda args: " ".join(args))
def test_the_command_line_built_for_its_command_answers_as_the_whole_one(args, capsys):
    """The parser made for the command word alone prints the same help, usage and errors."""
    from tuftwillow import cli as command_line
    answers = []
    for run in (command_line.main, command_line.parser().parse_args):
        with pytest.raises(SystemExit) as stopped:
            run(list(args))
        answers.append((stopped.value.code, *capsys.readouterr()))
    assert answers[0] == answers[1]
    assert answers[0][1] or answers[0][2]



@pytest.mark.parametrize("columns", ["50", "200", "0", "wide", None])
def test_help_is_wrapped_to_the_width_argparse_finds(columns, monkeypatch):
    import argparse

    from tuftwillow import cli as command_line
    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    for words in ((), ("plan",)):
        made = command_line.parser()
        for word in words:
            made = made._subparsers._group_actions[0].choices[word]
        ours = made.format_help()
        made.formatter_class = argparse.HelpFormatter
        assert ours == made.format_help()


# --- the same confirmation as the Flash page -------------------------------------------

@pytest.mark.parametrize("method", list(SOURCES))
def test_plan_and_flash_page_confirm_the_same_text(cli, flash_ui: Ui, monkeypatch, method):
    if method == "CMake build" and shutil.which("cmake") is None:
        pytest.skip("needs cmake")
    args = choices(cli, method)
    done = cli.run("plan", *args)
    assert done.returncode == 0, done.stderr
    printed = done.stdout.split("\n\nCommands:\n")[0]

    monkeypatch.setenv("PATH", cli.env["PATH"])
    flash = flash_ui.app.pages["Flash"]
    flash_ui.scanned([ESP])
    flash.source.set(args[args.index("--source") + 1])
    flash_ui.analysed()
    assert flash.method.get() == method
    for name, entry in (("--target", flash.target), ("--address", flash.address)):
        if name in args:
            entry.set(args[args.index(name) + 1])
    flash.trust.set("--trust" in args)
    flash_ui.dialogs.ok = False  # look at the confirmation, then cancel it
    flash.start()
    [(kind, title, text)] = flash_ui.dialogs.shown
    assert (kind, title) == ("askokcancel", "Confirm operation")
    assert text == printed


# --- the console view ------------------------------------------------------------------

class Console(io.StringIO):
    def __init__(self, tty: bool) -> None:
        super().__init__()
        self.tty = tty

    def isatty(self) -> bool:
        return self.tty


@pytest.mark.parametrize(("tty", "expected"), [
    # Piped: each line once, in its final state, as the job log keeps it.
    (False, "==> Program\nWriting 100%\ndone\n\nResult\n"),
    # A terminal: the redraw replaces the line in place; the phase and its percentage stay on
    # a status line below the finished lines, and go before the result.
    (True, "==> Program\n[Program]\r\x1b[KWriting 10%\r\x1b[KWriting 5\r\x1b[KWriting 100%\n"
           "[Program 100%]\r\x1b[Kdone\n[Program 100%]\r\x1b[K\nResult\n"),
])
def test_console_view_redraws_on_a_terminal_and_keeps_final_lines_otherwise(tty, expected):
    from tuftwillow.cli import ConsoleView
    out = Console(tty)
    view = ConsoleView(out)
    view.phase("Program")
    for chunk in ("Writing 10%", "\rWriting 5", "5%\rWriting 100%\n", "done\n"):
        view.log(chunk)
    view.result("Result")
    assert out.getvalue() == expected
