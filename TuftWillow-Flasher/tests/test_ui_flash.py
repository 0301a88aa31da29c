"""Flash page: analysis after typing, what each source sets, preflight, confirmation and the
busy state of a job, driven on the page alone with a scripted `execute`; what the window does
while a job runs (closing, saving settings), through the whole window."""

from __future__ import annotations

import hashlib
import os
import shutil
import threading
import time
from pathlib import Path

import pytest

from tuftwillow import formats, jobs, tools
from tuftwillow.devices import ST_LINK, Device
from tuftwillow.engine import Command, Role
from tuftwillow.errors import NotVerified, ToolFailed
from tuftwillow.methods import labels
from tuftwillow.ui import FAILURE, FG, SUCCESS, flash

from engine_support import FAKES
from builds_support import arm_elf
from formats_support import uf2_image
from ui_support import ESP, UNO, ScriptedExecute, Ui, flash_ui, ui, write_bin  # noqa: F401

FAKES = Path(__file__).parent / "fakes"
ERASE = ("Programming may erase flash sectors. "
         "Confirm the target and firmware before continuing.")
ESP_PHASES = "Tool version, Identify and read flash capacity, Program, Read back"


def settle(ui: Ui) -> None:
    ui.analysed()


def choose_source(ui: Ui, path: Path) -> None:
    ui.app.pages["Flash"].source.set(str(path))
    settle(ui)


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()[:12]


def make_folder(root: Path, name: str, files: dict[str, str]) -> Path:
    folder = root / name
    folder.mkdir()
    for file_name, text in files.items():
        (folder / file_name).write_text(text, encoding="utf-8")
    return folder


def test_typing_analyses_once_after_the_last_key(flash_ui: Ui, tmp_path, monkeypatch):
    # Far longer than the keys' 0.1 s apart, so that a loaded machine's pause between two
    # keys does not pass for the end of typing.
    monkeypatch.setattr(flash, "ANALYSIS_DELAY_MS", 1500)
    calls = []
    real = formats.project
    monkeypatch.setattr(formats, "project", lambda path: calls.append(path) or real(path))
    path = str(write_bin(tmp_path))
    for end in range(len(path) - 5, len(path) + 1):
        flash_ui.app.pages["Flash"].trust.set(True)
        flash_ui.app.pages["Flash"].source.set(path[:end])
        assert not flash_ui.app.pages["Flash"].trust.get()  # every write switches trust off at once
        typed = time.monotonic()
        flash_ui.pump(0.1)
    assert calls == []
    flash_ui.until(lambda: calls)
    assert calls == [path] and time.monotonic() - typed >= 1.5
    assert flash_ui.app.pages["Flash"].inspect_text.get().startswith("BIN · 1,234 bytes")


FAMILIES = {"pico-uf2": 0xE48BFF56, "samd-uf2": 0x68ED2B88}
SOURCES = {
    # name: (files to create, method, target, address, source line; {root}/{digest} filled)
    "bin with manifest": ("bin-manifest", "Espressif BIN", "auto", "0x10000",
                          "BIN · 1,234 bytes · SHA-256 {digest}…"),
    "bin alone": ("bin", "Espressif BIN", "auto", "", "BIN · 1,234 bytes · SHA-256 {digest}…"),
    "hex": ("hex", "AVR (AVRDUDE)", "", "", "HEX · 4 bytes · SHA-256 {digest}…"),
    "pico uf2": ("pico-uf2", "Raspberry Pi UF2", "", "", "UF2 · 512 bytes · SHA-256 {digest}…"),
    "samd uf2": ("samd-uf2", "PlatformIO project", "", "",
                 "UF2 · 512 bytes · SHA-256 {digest}… · Analysis only"),
    "pio one env": ({"platformio.ini": "[env:uno]\nboard = uno\n"}, "PlatformIO project", "uno", "",
                    "PlatformIO project · uno"),
    "pio two envs": ({"platformio.ini": "[env:board1]\n[env:board2]\n"}, "PlatformIO project", "",
                     "", "PlatformIO project · board1, board2"),
    "arduino": ({"Blink.ino": "void setup(){}\nvoid loop(){}\n"}, "Arduino project", "", "",
                "Arduino project · target not yet confirmed"),
    "cmake": ({"CMakeLists.txt": "project(x)\n"}, "CMake build", "", "",
              "CMake project · target not yet confirmed"),
    "esp-idf": ({"CMakeLists.txt": "project(x)\n", "sdkconfig": ""}, "PlatformIO project", "", "",
                "ESP-IDF project · target not yet confirmed · Unsupported project"),
    "missing": ("missing", "PlatformIO project", "", "", "Select an existing file"),
}


@pytest.mark.parametrize("name", SOURCES)
def test_analysis_derives_method_target_and_address(flash_ui: Ui, tmp_path, name):
    files, method, target, address, line = SOURCES[name]
    app = flash_ui.app
    app.pages["Flash"].method.set("PlatformIO project")  # to see which sources leave the method alone
    app.pages["Flash"].mode_changed()
    app.pages["Flash"].target.set("stale")
    app.pages["Flash"].address.set("0x9000")
    if files == "bin-manifest":
        path = write_bin(tmp_path / "build", manifest={"flash_files": {"0x10000": "app.bin"}})
    elif files == "bin":
        path = write_bin(tmp_path / "build")
    elif files == "hex":
        path = tmp_path / "fw.hex"
        path.write_text(":0400000001020304F2\n:00000001FF\n")
    elif files in ("pico-uf2", "samd-uf2"):
        path = tmp_path / "fw.uf2"
        path.write_bytes(uf2_image(0x10000000, 2, family=FAMILIES[files]))
    elif files == "missing":
        path = tmp_path / "nothing.bin"
    else:
        path = make_folder(tmp_path, "Blink", files)
    app.pages["Flash"].trust.set(True)
    choose_source(flash_ui, path)
    expected_line = line.format(digest=digest(path) if path.is_file() else "")
    assert (app.pages["Flash"].method.get(), app.pages["Flash"].target.get(), app.pages["Flash"].address.get(), app.pages["Flash"].inspect_text.get()) == (
        method, target, address, expected_line)
    assert not app.pages["Flash"].trust.get()


class Held:
    """Wraps an analysis function so that calls on the named paths wait for `release`."""

    def __init__(self, real, *held: Path) -> None:
        self.real = real
        self.gates = {str(path): threading.Event() for path in held}

    def __call__(self, path):
        gate = self.gates.get(str(path))
        if gate is not None:
            assert threading.current_thread() is not threading.main_thread(), \
                "a project folder is analysed on the window's thread"
            assert gate.wait(10)
        return self.real(path)

    def release(self, path: Path) -> None:
        self.gates[str(path)].set()


def answered(ui: Ui) -> None:
    """Every analysis worker has ended and the window has handled what it posted."""
    ui.until(lambda: not any(t.name.startswith("analysis") for t in threading.enumerate())
             and ui.app.events.empty())
    ui.app.update()


def test_folder_is_analysed_on_a_worker_and_the_newest_selection_wins(flash_ui: Ui, tmp_path,
                                                                      monkeypatch):
    app = flash_ui.app
    first = make_folder(tmp_path, "first", {"platformio.ini": "[env:uno]\n"})
    second = make_folder(tmp_path, "second", {"platformio.ini": "[env:mega]\n"})
    held = Held(formats.project, first, second)
    monkeypatch.setattr(formats, "project", held)
    app.pages["Flash"].source.set(str(first))
    flash_ui.until(lambda: app.pages["Flash"].inspect_text.get() == "Analysing\u2026")
    ticks = []
    app.after(10, lambda: ticks.append(1))
    flash_ui.until(lambda: ticks)  # the window goes on while the folder is read
    app.pages["Flash"].source.set(str(second))
    flash_ui.until(lambda: app.pages["Flash"].source_timer is None)
    held.release(second)
    flash_ui.until(lambda: not app.pages["Flash"].analysing)
    assert (app.pages["Flash"].inspect_text.get(), app.pages["Flash"].target.get()) == ("PlatformIO project · mega", "mega")
    held.release(first)  # the older analysis ends last and is dropped
    answered(flash_ui)
    assert (app.pages["Flash"].inspect_text.get(), app.pages["Flash"].target.get()) == ("PlatformIO project · mega", "mega")

    held.gates[str(first)] = threading.Event()
    app.pages["Flash"].source.set(str(first))  # a small file chosen meanwhile wins too, analysed at once
    flash_ui.until(lambda: app.pages["Flash"].analysing)
    choose_source(flash_ui, write_bin(tmp_path / "fw"))
    assert app.pages["Flash"].inspect_text.get().startswith("BIN · 1,234 bytes")
    held.release(first)
    answered(flash_ui)
    assert app.pages["Flash"].inspect_text.get().startswith("BIN · 1,234 bytes")


def test_start_during_a_worker_analysis_analyses_first(flash_ui: Ui, tmp_path, monkeypatch):
    folder = make_folder(tmp_path, "Blink", {"Blink.ino": ""})
    held = Held(formats.project, folder)
    monkeypatch.setattr(formats, "project", held)
    flash_ui.app.pages["Flash"].source.set(str(folder))
    flash_ui.until(lambda: flash_ui.app.pages["Flash"].analysing)
    gate = held.gates.pop(str(folder))  # the analysis that start() runs itself is not held
    flash_ui.app.pages["Flash"].start()
    gate.set()
    assert flash_ui.app.pages["Flash"].inspect_text.get() == "Arduino project · target not yet confirmed"
    assert flash_ui.dialogs.shown == [("showerror", "Preflight failed",
                                 "Confirm that you trust the project first.")]


@pytest.mark.parametrize("method, address, target, hint", [
    ("Espressif BIN", "normal", "normal", "Chip / Flash address"),
    ("Arduino project", "disabled", "normal", "Board (FQBN)"),
    ("PlatformIO project", "disabled", "normal", "PlatformIO environment"),
    ("CMake build", "disabled", "disabled", "Build only"),
])
def test_method_sets_entries_and_hint(flash_ui: Ui, method, address, target, hint):
    app = flash_ui.app
    app.pages["Flash"].method.set(method)
    app.pages["Flash"].mode_changed()
    assert (str(app.pages["Flash"].addr_entry.cget("state")), str(app.pages["Flash"].target_entry.cget("state")),
            app.pages["Flash"].modehint.cget("text")) == (address, target, hint)


@pytest.mark.parametrize("method, before, after", [
    ("Espressif BIN", "", "auto"),
    ("Espressif BIN", "esp32c5", "esp32c5"),
    ("Arduino project", "auto", ""),
    ("Arduino project", "arduino:avr:uno", "arduino:avr:uno"),
])
def test_method_change_resets_target_and_trust(flash_ui: Ui, method, before, after):
    app = flash_ui.app
    app.pages["Flash"].target.set(before)
    app.pages["Flash"].trust.set(True)
    app.pages["Flash"].method.set(method)
    app.pages["Flash"].mode_changed()
    assert (app.pages["Flash"].target.get(), app.pages["Flash"].trust.get()) == (after, False)


@pytest.mark.parametrize("source, method, typed, picked, target, offered", [
    ("app.bin", "Espressif BIN", "esp32s3", "Arm debug probe", "", "stm32f411ce"),
    ("blink.hex", "AVR (AVRDUDE)", "Arduino Uno / Nano", "Arm debug probe", "", "stm32f411ce"),
    ("blink.hex", "AVR (AVRDUDE)", "atmega328p", "Espressif BIN", "auto", None),
    ("app.bin", "Espressif BIN", "esp32s3", "Raspberry Pi UF2", "", "picotool"),
])
def test_a_method_chosen_by_hand_shows_its_own_entries(flash_ui: Ui, tmp_path, source, method, typed,
                                                      picked, target, offered):
    page = flash_ui.app.pages["Flash"]
    path = write_bin(tmp_path, source)
    if source.endswith(".hex"):
        path.write_text(":0400000001020304F2\n:00000001FF\n")
    choose_source(flash_ui, path)
    assert page.method.get() == method
    page.target.set(typed)
    page.method.set(picked)
    page.mode.event_generate("<<ComboboxSelected>>")
    assert page.target.get() == target  # not the other method's chip or board
    assert (offered in page.target_entry.cget("values")) if offered else (
        not page.target_entry.cget("values"))


def test_a_further_field_shows_its_default_for_each_new_source(flash_ui: Ui, tmp_path):
    page = flash_ui.app.pages["Flash"]
    for name in ("one.hex", "two.hex"):  # at 0x08000000: for a probe, not for an AVR
        source = tmp_path / name
        source.write_text(":020000040800F2\n:0400000001020304F2\n:00000001FF\n")
        choose_source(flash_ui, source)
        assert (page.method.get(), page.values["tool"].get()) == ("Arm debug probe", "auto")


MEGA = Device("/dev/ttyACM5", "Arduino Mega 2560", 0x2341, 0x0042, "7553", "1-3")


@pytest.mark.parametrize("typed, chosen, target", [
    ("", (UNO, MEGA), "Arduino Mega 2560"),  # a proposal follows the board chosen
    ("", (UNO, ESP), ""),  # a board that proposes nothing leaves no other board's preset
    ("Arduino Nano (old bootloader)", (UNO, MEGA), "Arduino Nano (old bootloader)"),
])
def test_a_proposed_board_follows_the_chosen_port_until_the_user_changes_it(
        flash_ui: Ui, tmp_path, typed, chosen, target):
    page = flash_ui.app.pages["Flash"]
    flash_ui.scanned([ESP, UNO, MEGA])
    source = tmp_path / "blink.hex"
    source.write_text(":0400000001020304F2\n:00000001FF\n")
    choose_source(flash_ui, source)
    for number, device in enumerate(chosen):
        page.port.set(device.label)
        page.port_selected()
        if number == 0 and typed:
            page.target.set(typed)
    assert page.target.get() == target


PICO = Device("/dev/ttyACM7", "Board CDC", 0x2E8A, 0x000A, "E6614C77", "1-4")


@pytest.mark.parametrize("listed, offered", [
    ([UNO, PICO], [PICO]),  # only a running Pico is put into BOOTSEL mode through its port
    ([UNO], []),  # another board's port plays no part: the job reaches a board in BOOTSEL mode
])
def test_a_uf2_offers_only_the_ports_of_running_picos(flash_ui: Ui, tmp_path, listed, offered):
    page = flash_ui.app.pages["Flash"]
    flash_ui.scanned(listed)
    source = tmp_path / "blink.uf2"
    source.write_bytes(uf2_image(0x10000000, 2))
    choose_source(flash_ui, source)
    assert page.method.get() == "Raspberry Pi UF2"
    assert list(page.ports.cget("values")) == [device.label for device in offered]
    assert page.port.get() == (offered[0].label if offered else "")


@pytest.mark.parametrize("route, line", [
    ("picotool", "Raspberry Pi board in BOOTSEL mode"), ("BOOTSEL drive", "BOOTSEL drive"),
    ("nowhere", "No device selected"),  # a route the plan refuses reaches nothing yet
])
def test_a_uf2_without_a_running_pico_names_what_the_job_reaches(flash_ui: Ui, tmp_path,
                                                                   route, line):
    page = flash_ui.app.pages["Flash"]
    flash_ui.scanned([UNO])
    source = tmp_path / "blink.uf2"
    source.write_bytes(uf2_image(0x10000000, 2))
    choose_source(flash_ui, source)
    page.target.set(route)
    assert page.device_text.get() == line
    flash_ui.scanned([UNO, PICO])  # a running Pico is the device the job starts from
    assert page.device_text.get().startswith("Raspberry Pi RP2040 · Serial: E6614C77")


def esptool_override(ui: Ui) -> None:
    ui.app.context.overrides["Espressif"] = str(FAKES / "esptool")


def preflight_case(ui: Ui, tmp_path, case: str) -> str:
    app = ui.app
    esptool_override(ui)
    if case == "device changed":
        ui.scanned([ESP])
        choose_source(ui, write_bin(tmp_path, manifest={"flash_files": {"0x10000": "app.bin"}}))
        app.pages["Flash"].selected_identity = UNO.identity
        return "Device changed. Select the port again."
    if case == "no address":
        ui.scanned([ESP])
        choose_source(ui, write_bin(tmp_path))
        app.pages["Flash"].address.set("   ")
        return ("No verified flash address found. "
                "Enter the address from the firmware build configuration.")
    if case == "no device":
        choose_source(ui, write_bin(tmp_path))
        app.pages["Flash"].address.set("0x10000")
        return "Select an explicitly identified serial port"
    if case == "misaligned":
        ui.scanned([ESP])
        choose_source(ui, write_bin(tmp_path))
        app.pages["Flash"].address.set("0x10001")
        return "For this adapter use a 4 KiB aligned flash address"
    folder = make_folder(tmp_path, "Blink", {"Blink.ino": ""})
    if case == "untrusted":
        choose_source(ui, folder)
    else:  # ticked within 350 ms of the change: the analysis runs first and clears it
        app.pages["Flash"].source.set(str(folder))
    app.pages["Flash"].trust.set(case == "trusted too early")
    return "Confirm that you trust the project first."


@pytest.mark.parametrize("case", ["device changed", "no address", "no device", "misaligned",
                                  "untrusted", "trusted too early"])
def test_preflight_refuses_with_its_message(flash_ui: Ui, tmp_path, case):
    message = preflight_case(flash_ui, tmp_path, case)
    flash_ui.app.pages["Flash"].start()
    assert flash_ui.dialogs.shown == [("showerror", "Preflight failed", message)]
    assert not flash_ui.app.context.busy and list(flash_ui.store.root.glob("flash-*.log")) == []


STLINK = Device("/dev/ttyACM1", "STM32 STLink", 0x0483, 0x374B, "066DFF485550755187121723",
                "1-2", probe=ST_LINK)

def confirm_case(ui: Ui, tmp_path: Path, method: str) -> tuple[Path, str]:
    """Prepare a trusted source for `method`; give it and the device and target lines."""
    app = ui.app
    app.context.overrides.update({"Espressif": str(FAKES / "esptool"),
                          "Arduino": str(FAKES / "arduino-cli"), "PlatformIO": str(FAKES / "pio"),
                          "Pico": str(FAKES / "picotool")})
    avrdude = tmp_path / "avrdude"  # planned, never run
    avrdude.write_text("")
    app.context.overrides["AVRDUDE"] = str(avrdude)
    if method == "Arm debug probe":  # an ELF carries its addresses: none is asked for
        app.context.overrides["OpenOCD"] = str(FAKES / "openocd")
        ui.scanned([STLINK])
        source = arm_elf(tmp_path)
        choose_source(ui, source)
        page = app.pages["Flash"]
        assert str(page.addr_entry.cget("state")) == "disabled"
        assert "stm32f411ce" in page.target_entry.cget("values")
        assert page.values["tool"].get() == "auto"  # a field's default shows in its entry
        page.target.set("stm32f411ce")
        return source, f"Device: {STLINK.label}\nTarget: stm32f411ce\nAddress: defined by project"
    ui.scanned([UNO])
    if method == "Espressif BIN":
        source = write_bin(tmp_path / "fw", manifest={"flash_files": {"0x10000": "app.bin"}})
        choose_source(ui, source)
        assert app.pages["Flash"].address.get() == "0x10000"
        app.pages["Flash"].address.set("65536")
        return source, f"Device: {UNO.label}\nTarget: auto\nAddress: 0x10000"
    if method == "Arduino project":
        source = make_folder(tmp_path, "Blink", {"Blink.ino": ""})
        choose_source(ui, source)
        app.pages["Flash"].target.set("arduino:avr:uno")
        lines = f"Device: {UNO.label}\nTarget: arduino:avr:uno\nAddress: defined by project"
    elif method == "AVR (AVRDUDE)":
        source = tmp_path / "blink.hex"
        source.write_text(":0400000001020304F2\n:00000001FF\n")
        choose_source(ui, source)  # the Uno's USB identity proposes its preset, in view
        assert app.pages["Flash"].target.get() == "Arduino Uno / Nano"
        lines = f"Device: {UNO.label}\nTarget: Arduino Uno / Nano\nAddress: 0x0"
    elif method == "Raspberry Pi UF2":
        source = tmp_path / "blink.uf2"
        source.write_bytes(uf2_image(0x10000000, 2, family=FAMILIES["pico-uf2"]))
        choose_source(ui, source)  # the Uno's port has no part in it
        lines = "Device: Raspberry Pi board in BOOTSEL mode\nTarget: picotool\nAddress: 0x10000000"
    elif method == "PlatformIO project":
        source = make_folder(tmp_path, "pio", {"platformio.ini": "[env:uno]\n"})
        choose_source(ui, source)
        lines = f"Device: {UNO.label}\nTarget: uno\nAddress: defined by project"
    else:
        source = make_folder(tmp_path, "proj", {"CMakeLists.txt": "project(x)\n"})
        choose_source(ui, source)
        lines = "Device: local build only\nTarget: project configuration\nAddress: defined by project"
    app.pages["Flash"].trust.set(True)
    return source, lines


@pytest.mark.parametrize("method, tail", [
    ("Espressif BIN", f"{ERASE}\n\nPhases: {ESP_PHASES}"),
    ("Arm debug probe", f"{ERASE}\n\nPhases: Tool version, Identify the chip, Program, "
                        "Read back, Reset and run"),
    ("Arduino project", f"{ERASE}\n\nPhases: Compile, Upload with requested verification"),
    ("PlatformIO project", f"{ERASE}\n\nPhases: Build and upload"),
    ("CMake build", "Phases: Configure, Build"),
    ("AVR (AVRDUDE)", f"{ERASE}\n\nPhases: Tool version, Identify the board, Program, Read back"),
    ("Raspberry Pi UF2", f"{ERASE}\n\nPhases: Tool version, Identify the board, Program, "
                         "Read back 0x10000000, Start the program"),
])
def test_confirmation_text_and_cancel_changes_nothing(flash_ui: Ui, tmp_path, method, tail):
    source, lines = confirm_case(flash_ui, tmp_path, method)
    assert flash_ui.app.pages["Flash"].method.get() == method
    flash_ui.dialogs.ok = False
    flash_ui.app.pages["Flash"].start()
    assert flash_ui.dialogs.shown == [("askokcancel", "Confirm operation",
                                 f"Source: {source.resolve()}\n{lines}\n\n{tail}")]
    assert not flash_ui.app.context.busy and list(flash_ui.store.root.glob("flash-*.log")) == []


def start_job(ui: Ui, tmp_path, monkeypatch) -> ScriptedExecute:
    """A confirmed Espressif job whose execution the test scripts."""
    scripted = ScriptedExecute()
    monkeypatch.setattr(jobs, "execute", scripted)
    esptool_override(ui)
    ui.scanned([ESP])
    choose_source(ui, write_bin(tmp_path / "fw", manifest={"flash_files": {"0x10000": "app.bin"}}))
    ui.app.pages["Flash"].target.set("")
    ui.app.pages["Flash"].start()
    assert scripted.started.wait(5)
    return scripted


@pytest.fixture
def job(flash_ui: Ui, tmp_path, monkeypatch) -> ScriptedExecute:
    """A job on the Flash page alone."""
    return start_job(flash_ui, tmp_path, monkeypatch)


@pytest.fixture
def window_job(ui: Ui, tmp_path, monkeypatch) -> ScriptedExecute:
    """A job in the whole window, for what the window does while it runs."""
    return start_job(ui, tmp_path, monkeypatch)


FROZEN = ("src_entry", "mode", "ports", "target_entry", "addr_entry", "trust_check")


def states(app) -> dict[str, str]:
    return {name: str(getattr(app.pages["Flash"], name).cget("state")) for name in FROZEN + ("go", "cancel")}


def test_busy_job_freezes_the_page_and_pauses_discovery(ui: Ui, window_job):
    app = ui.app
    assert app.context.busy and app.pages["Flash"].status.get() == "Preparing"
    assert states(app) == dict.fromkeys(FROZEN, "disabled") | {"go": "disabled",
                                                              "cancel": "normal"}
    assert str(app.pages["Flash"].progress.cget("mode")) == "indeterminate"
    shown = app.pages["Flash"].inspect_text.get()
    app.pages["Flash"].choose(False)
    app.pages["Flash"].source.set("/elsewhere.bin")
    calls = ui.ports.calls
    ui.pump(0.5)
    assert ui.dialogs.asked == [] and app.pages["Flash"].inspect_text.get() == shown
    assert ui.ports.calls == calls
    app.close()
    assert ui.dialogs.shown[-1][:2] == ("showwarning", "Operation in progress")
    assert app.winfo_exists()
    window_job.steps.put(("return", "Programmed and explicitly verified (byte-for-byte read-back)"))
    ui.until(lambda: not app.context.busy)
    assert states(app) == {"src_entry": "normal", "mode": "readonly", "ports": "readonly",
                           "target_entry": "normal", "addr_entry": "normal",
                           "trust_check": "normal", "go": "normal", "cancel": "disabled"}
    assert (str(app.pages["Flash"].progress.cget("mode")), float(app.pages["Flash"].progress.cget("value"))) == (
        "determinate", 0.0)
    assert (app.pages["Flash"].target.get(), app.pages["Flash"].trust.get()) == ("auto", False)
    ui.until(lambda: ui.ports.calls > calls)  # discovery resumes at once


def starts(phase: str, writing: bool = False, role: Role = Role.TOOL) -> tuple:
    """A step of the scripted job: the runner starts a command."""
    return ("emit", "phase", Command(phase, ("tool",), writing=writing, role=role))


# The command's own flag decides, not its text: the plan's "Program" writes, yet the same
# text on a command that does not write leaves Cancel open, and a renamed one still locks it.
@pytest.mark.parametrize("step, cancellable", [
    (starts("Identify and read flash capacity", role=Role.IDENTIFY), True),
    (starts("Program", writing=True, role=Role.PROGRAM), False),
    (starts("Program"), True),
    (starts("Write the image", writing=True, role=Role.PROGRAM), False),
])
def test_cancel_follows_the_writing_flag_of_the_command(flash_ui: Ui, job, step, cancellable):
    phase = step[2].phase
    job.steps.put(step)
    flash_ui.until(lambda: flash_ui.app.pages["Flash"].status.get() == phase)
    assert str(flash_ui.app.pages["Flash"].cancel.cget("state")) == ("normal" if cancellable else "disabled")
    job.steps.put(("return", "done"))
    flash_ui.until(lambda: not flash_ui.app.context.busy)


def test_cancel_request_ends_the_job_as_failed(flash_ui: Ui, job):
    app = flash_ui.app
    job.steps.put(starts("Identify and read flash capacity", role=Role.IDENTIFY))
    job.steps.put(("until-cancel",))
    flash_ui.until(lambda: app.pages["Flash"].status.get() == "Identify and read flash capacity")
    app.pages["Flash"].cancel.invoke()
    assert app.pages["Flash"].status.get() == "Cancellation requested"
    assert str(app.pages["Flash"].cancel.cget("state")) == "disabled"
    flash_ui.until(lambda: not app.context.busy)
    assert app.pages["Flash"].status.get() == "Failed / unconfirmed: Operation cancelled"
    assert flash_ui.store.history()[0][4] == "Failed / unconfirmed: Operation cancelled"


@pytest.mark.parametrize("step, colour", [
    (("return", "Programmed and explicitly verified (byte-for-byte read-back)"), SUCCESS),
    (("raise", NotVerified("Read-back differs from original firmware")), FAILURE),
    (("until-cancel",), FAILURE),
])
@pytest.mark.parametrize("change", [
    lambda page, tmp_path: page.source.set(str(tmp_path / "other.bin")),
    lambda page, tmp_path: page.method.set(labels()[1]),
    lambda page, tmp_path: page.target.set("esp32s3"),
], ids=["new-source", "new-method", "new-target"])
def test_status_shows_the_outcome_in_colour_until_a_new_choice(flash_ui: Ui, job, tmp_path, step, colour,
                                                               change):
    app = flash_ui.app
    assert app.pages["Flash"].status_line.cget("fg") == FG
    job.steps.put(step)
    if step[0] == "until-cancel":
        app.pages["Flash"].cancel.invoke()
    flash_ui.until(lambda: not app.context.busy)
    flash_ui.pump(0.1)
    shown = app.pages["Flash"].status.get()
    assert shown not in ("Ready", "Preparing")  # the job's own end changes no choice
    assert app.pages["Flash"].status_line.cget("fg") == colour
    change(app.pages["Flash"], tmp_path)
    assert (app.pages["Flash"].status.get(), app.pages["Flash"].status_line.cget("fg")) == ("Ready", FG)


def test_each_job_on_a_proposed_board_shows_its_outcome(flash_ui: Ui, tmp_path, monkeypatch):
    scripted = ScriptedExecute()
    monkeypatch.setattr(jobs, "execute", scripted)
    avrdude = tmp_path / "avrdude"  # planned, never run
    avrdude.write_text("")
    flash_ui.app.context.overrides["AVRDUDE"] = str(avrdude)
    flash_ui.scanned([UNO])
    source = tmp_path / "blink.hex"
    source.write_text(":0400000001020304F2\n:00000001FF\n")
    choose_source(flash_ui, source)
    page = flash_ui.app.pages["Flash"]
    assert page.target.get() == "Arduino Uno / Nano"  # proposed by the Uno's USB identity
    for outcome in ("first", "second"):
        scripted.started.clear()
        page.start()
        assert scripted.started.wait(5)
        scripted.steps.put(("return", outcome))
        flash_ui.until(lambda: not flash_ui.app.context.busy)
        flash_ui.pump(0.1)
        assert page.status.get() == outcome


@pytest.mark.parametrize("writing, warned", [(True, True), (False, False)])
def test_a_failure_while_writing_warns_of_a_partial_image(flash_ui: Ui, job, writing, warned):
    app = flash_ui.app
    job.steps.put(starts("Program", writing=writing, role=Role.PROGRAM))
    job.steps.put(("raise", ToolFailed.exit("Program", 2, "A fatal error occurred: gone")))
    flash_ui.until(lambda: not app.context.busy)
    result = "Failed / unconfirmed: Program: tool exit code 2 \u2014 A fatal error occurred: gone"
    assert app.pages["Flash"].status.get() == (f"{result}\n{jobs.PARTIAL_IMAGE}" if warned else result)
    assert flash_ui.store.history()[0][4] == result
    assert flash_ui.log_text().endswith(f"\n{result}\n" + (f"{jobs.PARTIAL_IMAGE}\n" if warned else ""))


def test_done_records_history_and_the_job_log_holds_every_line(flash_ui: Ui, job, tmp_path):
    app = flash_ui.app
    lines = ["esptool version", "esptool v5.3.1", "ünïcode · line\nand a second one", ""]
    job.steps.put(starts("Tool version", role=Role.VERSION))
    for line in lines:
        job.steps.put(("emit", "log", line + "\n"))
    job.steps.put(("raise", NotVerified("Only esptool 5.x is supported by this adapter")))
    flash_ui.until(lambda: not app.context.busy)
    result = "Failed / unconfirmed: Only esptool 5.x is supported by this adapter"
    assert app.pages["Flash"].status.get() == result
    assert flash_ui.log_text() == "".join(f"{line}\n" for line in lines) + f"\n{result}\n"
    [(stamp, source, target, method, recorded, duration, logfile)] = flash_ui.store.history()
    assert (source, target, method, recorded) == (
        str((tmp_path / "fw" / "app.bin").resolve()), "auto", "Espressif BIN", result)
    assert 0 < duration < 30
    log = Path(logfile)
    assert log.parent == flash_ui.store.root and len(log.name) == len("flash-") + 12 + len(".log")
    text = log.read_text(encoding="utf-8")
    assert text.startswith("Job started ")
    assert text.endswith("\nAddress: 0x10000\n" + "".join(f"{line}\n" for line in lines)
                         + f"Result: {result} ({duration:.1f} s)\n")


def test_programming_fault_in_a_job_is_an_internal_error_not_a_python_message(flash_ui: Ui, job):
    app = flash_ui.app
    job.steps.put(("raise", IndexError("tuple index out of range")))
    flash_ui.until(lambda: not app.context.busy)
    result = "Failed / unconfirmed: Internal error \u2014 details in flasher.log"
    assert app.pages["Flash"].status.get() == result and flash_ui.log_text().endswith(f"\n{result}\n")
    assert flash_ui.store.history()[0][4] == result
    fault = (flash_ui.store.root / "flasher.log").read_text(encoding="utf-8")
    assert "IndexError: tuple index out of range" in fault


def test_job_log_that_cannot_be_created_leaves_the_window_idle(flash_ui: Ui, tmp_path, monkeypatch):
    scripted = ScriptedExecute()
    monkeypatch.setattr(jobs, "execute", scripted)
    esptool_override(flash_ui)
    flash_ui.scanned([ESP])
    choose_source(flash_ui, write_bin(tmp_path, manifest={"flash_files": {"0x10000": "app.bin"}}))
    shutil.rmtree(flash_ui.store.root)
    flash_ui.app.pages["Flash"].start()
    [(kind, title, message)] = flash_ui.errors()
    assert (kind, title) == ("showerror", "Flash / Build")
    assert message.startswith("Job log could not be created:")
    assert not flash_ui.app.context.busy and flash_ui.app.context.job.job is None and flash_ui.app.pages["Flash"].status.get() == message
    assert str(flash_ui.app.pages["Flash"].go.cget("state")) == "normal" and not scripted.started.is_set()
    assert flash_ui.app.pages["Flash"].status_line.cget("fg") == FAILURE
    flash_ui.app.pages["Flash"].target.set("esp32s3")  # a new choice: the message was about the last one
    assert flash_ui.app.pages["Flash"].status.get() == "Ready"


def test_storage_failures_during_a_job_are_shown_and_the_window_recovers(ui: Ui, window_job):
    app = ui.app
    app.context.job.job.log._file = open("/dev/full", "w", encoding="utf-8")  # the job log's disk is full
    os.remove(ui.store.db)
    ui.store.db.mkdir()       # nor the history database
    for text in ("one", "two"):
        window_job.steps.put(("emit", "log", text))
    window_job.steps.put(("return", "Build complete (not flashed): x"))
    ui.until(lambda: not app.context.busy)
    text = ui.log_text()
    assert text.count("Job log could not be written") == 1
    assert "History record could not be saved" in text
    assert app.context.job.job is None and str(app.pages["Flash"].go.cget("state")) == "normal"
    app.close()
    assert ui.store.settings_file.exists()


ANALYSIS_ONLY = ("Analysis only: program a raw BIN with Espressif BIN, an AVR HEX or ELF with "
                 "AVR (AVRDUDE), an RP2040 or RP2350 UF2 with Raspberry Pi UF2, an "
                 "Arm ELF or HEX with Arm debug probe, or choose a project folder")
NO_PROJECT = ("No project found in this folder (looked for platformio.ini, CMakeLists.txt, "
              "a .ino sketch and build/flasher_args.json)")


def test_folder_without_markers_says_what_was_looked_for(flash_ui: Ui, tmp_path):
    folder = make_folder(tmp_path, "notes", {"readme.txt": "hi"})
    choose_source(flash_ui, folder)
    assert flash_ui.app.pages["Flash"].inspect_text.get() == NO_PROJECT
    choose_source(flash_ui, folder / "readme.txt")  # a file still gets the image analysis
    assert flash_ui.app.pages["Flash"].inspect_text.get() == "Unsupported image format; no write allowed"


def test_a_build_folder_or_any_image_it_places_plans_the_whole_build(flash_ui: Ui, tmp_path):
    app = flash_ui.app.pages["Flash"]
    release = tmp_path / "release"
    write_bin(release / "build", "bootloader.bin", manifest={"flash_files": {
        "0x1000": "bootloader.bin", "0x10000": "app.bin"}, "extra_esptool_args": {
        "chip": "esp32s3"}})
    write_bin(release / "build", "app.bin")
    flash_ui.app.context.overrides["Espressif"] = str(FAKES / "esptool")
    for source in (release, release / "build" / "app.bin"):
        choose_source(flash_ui, source)
        assert app.inspect_text.get() == ("ESP-IDF build · 0x1000 bootloader.bin, 0x10000 app.bin"
                                          if source == release else app.inspect_text.get())
        assert (app.method.get(), app.target.get(), app.address.get()) == (
            "Espressif BIN", "esp32s3", "")
        assert str(app.addr_entry.cget("state")) == "disabled"  # the manifest places the images
        assert app.modehint.cget("text") == ("Chip · every image goes where flasher_args.json "
                                             "places it")
        assert not app.analysis_only and not app.only_line.winfo_ismapped()
    flash_ui.scanned([ESP])
    flash_ui.dialogs.ok = False
    app.start()
    [(kind, title, text)] = flash_ui.dialogs.shown
    assert (kind, title) == ("askokcancel", "Confirm operation")
    assert f"Source: {release / 'build'}" in text and "Image 0x1000 bootloader.bin: 1234 bytes" in text


@pytest.mark.parametrize("marker, files, line", [
    ("platformio.ini", {"platformio.ini": "[env:uno]\n"}, "PlatformIO project · uno"),
    ("CMakeLists.txt", {"CMakeLists.txt": "project(x)\n"}, "CMake project · target not yet confirmed"),
    ("sketch.ino", {"sketch.ino": ""}, NO_PROJECT),  # not named after its folder
])
def test_marker_file_chosen_with_file_stands_for_its_folder(flash_ui: Ui, tmp_path, marker, files,
                                                           line):
    folder = make_folder(tmp_path, "proj", files)
    flash_ui.dialogs.paths.append(f'"{folder / marker}"')
    flash_ui.app.pages["Flash"].choose(False)
    settle(flash_ui)
    assert flash_ui.app.pages["Flash"].inspect_text.get() == line


def test_environment_combobox_lists_declared_environments(flash_ui: Ui, tmp_path):
    app = flash_ui.app
    folder = make_folder(tmp_path, "pio", {"platformio.ini": (
        "[platformio]\ndefault_envs = esp32dev\n[env:uno]\n[env:nano]\n[env:esp32dev]\n"
        "[env:pico]\n")})
    choose_source(flash_ui, folder)
    assert app.pages["Flash"].inspect_text.get() == "PlatformIO project · uno, nano, esp32dev, pico"
    assert tuple(app.pages["Flash"].target_entry.cget("values")) == ("uno", "nano", "esp32dev", "pico")
    assert (app.pages["Flash"].target.get(), str(app.pages["Flash"].target_entry.cget("state"))) == ("esp32dev", "normal")
    app.pages["Flash"].target.set("esp32")  # still typeable: a typo gets the declared list
    app.pages["Flash"].trust.set(True)
    flash_ui.scanned([UNO])
    app.pages["Flash"].start()
    assert flash_ui.errors() == [("showerror", "Preflight failed",
                            "Select a declared PlatformIO environment: "
                            "declared are uno, nano, esp32dev, pico")]
    choose_source(flash_ui, write_bin(tmp_path / "fw"))
    assert tuple(app.pages["Flash"].target_entry.cget("values")) == ()


@pytest.mark.parametrize("method", ["Espressif BIN", "PlatformIO project"])
def test_analysis_only_source_says_so_before_address_and_port(flash_ui: Ui, tmp_path, monkeypatch,
                                                             method):
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    app = flash_ui.app
    notice = app.pages["Flash"].only_line
    path = tmp_path / "fw.uf2"
    path.write_bytes(uf2_image(0x2000, 2, family=FAMILIES["samd-uf2"]))
    app.pages["Flash"].method.set(method)
    app.pages["Flash"].mode_changed()
    choose_source(flash_ui, path)
    app.update()
    assert notice.winfo_ismapped() and notice.cget("text") == ANALYSIS_ONLY
    assert app.pages["Flash"].inspect_text.get().endswith(" · Analysis only")
    app.pages["Flash"].start()  # no address, no port, no trust: the notice comes first
    assert flash_ui.errors() == [("showerror", "Preflight failed", ANALYSIS_ONLY)]
    choose_source(flash_ui, write_bin(tmp_path / "bin"))
    app.update()
    assert not notice.winfo_ismapped()
    app.pages["Flash"].start()
    assert flash_ui.errors()[-1][2].startswith("No verified flash address found.")


def test_a_source_whose_tool_is_missing_says_which(flash_ui: Ui, tmp_path, monkeypatch):
    monkeypatch.setattr(tools, "resolve", lambda name, overrides=None: None)
    page = flash_ui.app.pages["Flash"]
    path = tmp_path / "blink.hex"
    path.write_text(":0400000001020304F2\n:00000001FF\n")
    choose_source(flash_ui, path)
    flash_ui.app.update()
    assert page.only_line.winfo_ismapped()
    assert page.only_line.cget("text") == ("AVRDUDE was not found; install it or set its path "
                                           "on Toolchains")
    assert page.method.get() == "AVR (AVRDUDE)" and not page.analysis_only
    # Its path set on Toolchains, as the notice says: back on the page the notice is gone.
    monkeypatch.setattr(tools, "resolve", lambda name, overrides=None:
                        (overrides or {}).get(name))
    flash_ui.app.context.overrides["AVRDUDE"] = "/opt/avrdude/avrdude"
    flash_ui.app.show("Toolchains")
    flash_ui.app.show("Flash")
    flash_ui.app.update()
    assert not page.only_line.winfo_ismapped()
