"""Device discovery: automatic choice, keeping the choice by identity, the Devices table,
board answers and scan failures, as a user of the window sees them."""

from __future__ import annotations

import dataclasses
import hashlib
import os
from pathlib import Path

import pytest

from tuftwillow import devices
from tuftwillow.devices import CMSIS_DAP, ST_LINK, Device
from tuftwillow.engine import Command, Plan
from tuftwillow.errors import INTERNAL
from tuftwillow import jobs, methods
from tuftwillow.ui import devices as devices_page, discovery, flash

from pages_support import button, dialogs, host, store  # noqa: F401
from ui_support import ESP, LEGACY, UNO, ScriptedExecute, Ui, flash_ui, ui  # noqa: F401

ESP_LINE = "Espressif USB interface (chip not yet confirmed) · Serial: F4:12:FA"


def rows(ui: Ui) -> list[tuple[str, ...]]:
    tree = ui.app.pages["Devices"].dev_tree
    return [tuple(tree.item(item, "values")) for item in tree.get_children()]


def test_single_usb_device_is_chosen_beside_a_legacy_port(ui: Ui):
    ui.scanned([LEGACY, ESP])
    app = ui.app
    assert app.pages["Flash"].port.get() == ESP.label
    assert app.pages["Flash"].selected_identity == ESP.identity
    assert app.pages["Flash"].device_text.get() == ESP_LINE
    assert list(app.pages["Flash"].ports.cget("values")) == [LEGACY.label, ESP.label]
    assert rows(ui) == [("/dev/ttyS0", "ttyS0", "—", "—", "—"),
                        ("/dev/ttyACM0", "USB JTAG/serial debug unit", "303A:1001", "F4:12:FA",
                         "—")]
    assert app.pages["Devices"].dev_status.get() == "2 serial ports"


@pytest.mark.parametrize("found, status", [([], "0 serial ports"),
                                           ([LEGACY], "1 serial port")])
def test_status_counts_ports_and_no_usb_means_no_choice(ui: Ui, found, status):
    ui.scanned(found)
    assert ui.app.pages["Devices"].dev_status.get() == status
    assert (ui.app.pages["Flash"].port.get(), ui.app.pages["Flash"].device_text.get()) == ("", "No device selected")


def test_a_raspberry_pi_board_is_named_from_its_usb_identity(ui: Ui):
    pico = Device("/dev/ttyACM2", "Board CDC", 0x2E8A, 0x000A, "E66118604B1F", "1-4")
    ui.scanned([pico])
    assert rows(ui) == [("/dev/ttyACM2", "Raspberry Pi RP2040", "2E8A:000A", "E66118604B1F",
                         "—")]
    assert ui.app.pages["Flash"].device_text.get() == "Raspberry Pi RP2040 · Serial: E66118604B1F"


def test_a_port_the_serial_library_knows_nothing_of_shows_a_dash(ui: Ui):
    ui.scanned([Device("/dev/ttyAMA0", "n/a")])
    assert rows(ui) == [("/dev/ttyAMA0", "—", "—", "—", "—")]
    # the same dash in the port lists of the Flash page and the Serial Monitor
    for listed in (ui.app.pages["Flash"].ports, ui.app.pages["Serial Monitor"].serial_combo):
        assert tuple(listed.cget("values")) == ("/dev/ttyAMA0 · —",)


def test_two_usb_devices_choose_none_until_the_user_picks(flash_ui: Ui):
    flash_ui.scanned([ESP, UNO])
    flash_ui.scanned([ESP, UNO])
    assert (flash_ui.app.pages["Flash"].port.get(), flash_ui.app.pages["Flash"].device_text.get()) == ("", "No device selected")
    flash_ui.app.pages["Flash"].port.set(UNO.label)
    flash_ui.app.pages["Flash"].ports.event_generate("<<ComboboxSelected>>")
    assert flash_ui.app.pages["Flash"].device_text.get() == "Arduino USB interface (board not yet confirmed) · Serial: 7563"
    flash_ui.scanned([ESP, UNO])
    assert flash_ui.app.pages["Flash"].port.get() == UNO.label


def test_picked_legacy_port_stays_while_listed_with_the_same_identity(flash_ui: Ui):
    flash_ui.scanned([LEGACY, ESP])
    flash_ui.app.pages["Flash"].port.set(LEGACY.label)
    flash_ui.app.pages["Flash"].port_selected()
    flash_ui.scanned([LEGACY, ESP])
    assert flash_ui.app.pages["Flash"].port.get() == LEGACY.label
    assert flash_ui.app.pages["Flash"].device_text.get() == "Serial interface (MCU unknown) · Serial: unknown"


@pytest.mark.parametrize("after, chosen", [
    ([LEGACY, UNO], UNO.label),                                       # unplugged: the other one
    ([LEGACY], ""),                                                   # unplugged: nothing left
    ([dataclasses.replace(ESP, serial="OTHER"), LEGACY, UNO], ""),    # same label, new identity
])
def test_choice_is_lost_when_its_device_changes(flash_ui: Ui, after, chosen):
    flash_ui.scanned([ESP, LEGACY])
    assert flash_ui.app.pages["Flash"].port.get() == ESP.label
    flash_ui.scanned(after)
    assert flash_ui.app.pages["Flash"].port.get() == chosen
    assert flash_ui.app.pages["Flash"].selected_identity == (next((d.identity for d in after if d.label == chosen),
                                             None))


def test_reappearing_device_with_another_serial_is_chosen_anew(flash_ui: Ui):
    flash_ui.scanned([ESP])
    other = dataclasses.replace(ESP, serial="NEW")
    flash_ui.scanned([other])
    assert flash_ui.app.pages["Flash"].selected_identity == other.identity
    assert flash_ui.app.pages["Flash"].device_text.get().endswith("Serial: NEW")


def test_monitor_choice_is_emptied_only_while_the_monitor_is_closed(ui: Ui):
    app = ui.app
    ui.scanned([ESP, UNO])
    app.pages["Serial Monitor"].serial_port.set(UNO.label)
    app.pages["Serial Monitor"].serial = object()  # the monitor holds the port open
    ui.scanned([ESP])
    assert app.pages["Serial Monitor"].serial_port.get() == UNO.label
    app.pages["Serial Monitor"].serial = None
    ui.scanned([ESP])
    # the gone board leaves the choice, which takes the board chosen on the Flash page
    assert app.pages["Serial Monitor"].serial_port.get() == app.pages["Flash"].port.get() == ESP.label
    assert list(app.pages["Serial Monitor"].serial_combo.cget("values")) == [ESP.label]


def arduino_selected(ui: Ui):
    ui.app.pages["Flash"].method.set("Arduino project")
    ui.app.pages["Flash"].mode_changed()
    ui.scanned([UNO])
    assert ui.app.pages["Flash"].selected_identity == UNO.identity


def test_board_answer_fills_an_empty_arduino_target(flash_ui: Ui):
    flash_ui.boards.answers[UNO.port] = "arduino:avr:uno"
    arduino_selected(flash_ui)
    flash_ui.until(lambda: flash_ui.app.pages["Flash"].target.get() == "arduino:avr:uno")
    assert flash_ui.app.pages["Flash"].board_requests == set()


@pytest.mark.parametrize("case", ["typed target", "other device", "empty answer", "busy",
                                  "other method"])
def test_board_answer_is_applied_only_under_its_conditions(flash_ui: Ui, case):
    arduino_selected(flash_ui)
    flash_ui.pump(0.1)
    app = flash_ui.app
    identity, fqbn = UNO.identity, "arduino:avr:uno"
    if case == "typed target":
        app.pages["Flash"].target.set("arduino:avr:mega")
    elif case == "other device":
        identity = ESP.identity
    elif case == "empty answer":
        fqbn = ""
    elif case == "busy":
        app.context.job.busy = True
    else:
        app.pages["Flash"].method.set("PlatformIO project")
    app.pages["Flash"].board_requests.add(identity)
    app.events.put(("board", (identity, fqbn)))
    app.drain()
    app.context.job.busy = False
    assert app.pages["Flash"].target.get() == ("arduino:avr:mega" if case == "typed target" else "")
    assert identity not in app.pages["Flash"].board_requests


def test_board_query_that_breaks_is_logged_and_means_no_answer(flash_ui: Ui):
    flash_ui.boards.error = KeyError("injected")
    arduino_selected(flash_ui)
    flash_ui.until(lambda: UNO.port in flash_ui.boards.asked and not flash_ui.app.pages["Flash"].board_requests)
    assert flash_ui.app.pages["Flash"].target.get() == ""
    logged = flash_ui.app.context.faults.path.read_text(encoding="utf-8")
    assert "while identifying the board" in logged and "KeyError: 'injected'" in logged


def test_board_is_asked_again_each_scan_while_the_target_is_empty(flash_ui: Ui):
    arduino_selected(flash_ui)
    flash_ui.scanned([UNO])
    flash_ui.scanned([UNO])
    assert flash_ui.boards.asked.count(UNO.port) >= 3
    flash_ui.app.pages["Flash"].target.set("arduino:avr:uno")
    flash_ui.pump(0.1)  # a request already out may still arrive
    asked = len(flash_ui.boards.asked)
    flash_ui.scanned([UNO])
    flash_ui.scanned([UNO])
    assert len(flash_ui.boards.asked) == asked


MISSING_SERIAL = "PySerial is missing. Install requirements.txt to enable device discovery."


@pytest.mark.parametrize("failure, shown", [
    (MISSING_SERIAL, MISSING_SERIAL),
    (OSError(5, "Input/output error"), INTERNAL),  # a fault below the listing: never its Python text
])
def test_scan_failure_is_shown_and_retried(ui: Ui, failure, shown):
    ui.ports.error = failure
    calls = ui.ports.calls
    ui.until(lambda: ui.ports.calls >= calls + 2)
    assert ui.app.pages["Devices"].dev_status.get() == shown
    assert ui.app.pages["Flash"].device_text.get() == shown
    logged = ui.app.faults.path.read_text(encoding="utf-8") if ui.app.faults.path.exists() else ""
    assert ("Input/output error" in logged) == (shown == INTERNAL)
    ui.ports.error = None
    ui.scanned([ESP])
    assert (ui.app.pages["Devices"].dev_status.get(), ui.app.pages["Flash"].device_text.get()) == ("1 serial port", ESP_LINE)


def test_select_for_flashing_picks_the_row_and_shows_flash(ui: Ui, monkeypatch):
    app = ui.app
    ui.scanned([ESP, UNO])
    app.show("Devices")
    app.pages["Devices"].dev_tree.selection_set(app.pages["Devices"].dev_tree.get_children()[1])
    app.pages["Devices"].use_device()
    assert app.pages["Flash"].port.get() == UNO.label and app.pages["Flash"].selected_identity == UNO.identity
    assert app.pages["Flash"].winfo_manager() == "pack"


STLINK = Device("/dev/ttyACM1", "STM32 STLink", 0x0483, 0x374B, "066DFF485550755187121723",
                "1-2", probe=ST_LINK)
DAPLINK = Device("", "Arm DAPLink CMSIS-DAP", serial="0240000034544E45", probe=CMSIS_DAP)


def test_probes_are_listed_and_selected_like_ports(ui: Ui, monkeypatch):
    """A probe on a serial port is one row; one that only the probe tool lists has no port,
    is asked for once every few scans and is kept in between."""
    asked = []
    monkeypatch.setattr(devices, "probe_lister", lambda overrides=None: "/opt/pyocd")
    monkeypatch.setattr(devices, "listed_probes",
                        lambda lister: asked.append(lister) or [DAPLINK])
    monkeypatch.setattr(discovery, "PROBE_LIST_EVERY", 3)
    app = ui.app
    lists = []
    app.context.listen("device-list", lambda: lists.append(list(app.context.devices)))
    for _ in range(4):
        ui.scanned([ESP, STLINK])
    assert 1 <= len(asked) < ui.ports.calls  # one scan in three asks
    first = next(i for i, found in enumerate(lists) if DAPLINK in found)
    assert all(DAPLINK in found for found in lists[first:])  # kept in between
    assert rows(ui) == [
        ("/dev/ttyACM0", "USB JTAG/serial debug unit", "303A:1001", "F4:12:FA", "—"),
        ("/dev/ttyACM1", "STM32 STLink", "0483:374B", STLINK.serial, "ST-LINK"),
        ("—", "Arm DAPLink CMSIS-DAP", "—", DAPLINK.serial, "CMSIS-DAP")]
    assert app.pages["Devices"].dev_status.get() == "2 serial ports · 2 debug probes"
    flash_page = app.pages["Flash"]  # a serial-port method: a probe without a port is not offered
    assert list(flash_page.ports.cget("values")) == [ESP.label, STLINK.label]
    app.show("Devices")
    tree = app.pages["Devices"].dev_tree
    tree.selection_set(tree.get_children()[2])
    app.pages["Devices"].use_device()  # so a method that programs through probes is chosen
    assert flash_page.method.get() == "Arm debug probe"
    assert flash_page.target.get() == ""  # a part to type, not the chip the other method had
    assert list(flash_page.ports.cget("values")) == [STLINK.label, DAPLINK.label]
    assert (flash_page.port.get(), flash_page.selected_identity) == (DAPLINK.label,
                                                                      DAPLINK.identity)
    assert flash_page.device_text.get() == f"CMSIS-DAP debug probe · Serial: {DAPLINK.serial}"
    monitor = app.pages["Serial Monitor"]  # nothing to monitor on a probe without a port
    assert DAPLINK.label not in monitor.serial_combo.cget("values")
    assert monitor.serial_port.get() != DAPLINK.label


def test_a_probe_method_chooses_the_only_probe(ui: Ui):
    flash_page = ui.app.pages["Flash"]
    ui.scanned([ESP, STLINK])
    assert flash_page.port.get() == ""  # two USB devices: the user picks
    flash_page.method.set("Arm debug probe")
    flash_page.mode_changed()
    assert list(flash_page.ports.cget("values")) == [STLINK.label]
    assert flash_page.port.get() == STLINK.label


def test_select_for_flashing_and_scans_do_nothing_during_a_job(ui: Ui, monkeypatch, tmp_path):
    app = ui.app
    ui.scanned([ESP, UNO])
    job = ScriptedExecute()
    monkeypatch.setattr(jobs, "execute", job)
    project = tmp_path / "proj"
    project.mkdir()
    (project / "CMakeLists.txt").write_text("project(x)\n")
    app.pages["Flash"].source.set(str(project))
    ui.analysed()
    app.pages["Flash"].trust.set(True)
    monkeypatch.setattr(methods, "preflight", lambda *args: fake_plan(project))
    app.pages["Flash"].start()
    assert app.context.busy
    app.show("Devices")
    app.pages["Devices"].dev_tree.selection_set(app.pages["Devices"].dev_tree.get_children()[0])
    app.pages["Devices"].use_device()
    assert app.pages["Flash"].port.get() == "" and app.pages["Devices"].winfo_manager() == "pack"
    calls = ui.ports.calls
    ui.ports.current = [ESP]
    app.discovery.scan()  # "Refresh"
    ui.pump(0.3)
    assert ui.ports.calls == calls and len(rows(ui)) == 2
    app.discovery.running = True  # a scan from before the job reports late: its list is dropped
    app.events.put(("devices", [ESP]))
    app.drain()
    assert not app.discovery.running and app.context.devices == [ESP, UNO] and len(rows(ui)) == 2
    job.steps.put(("return", "Build complete (not flashed): x"))
    ui.until(lambda: not app.context.busy)
    ui.until(lambda: len(rows(ui)) == 1)  # discovery resumed at the job's end


def fake_plan(project):
    return Plan("CMake build", project, None, "", None, (Command("Configure", ("cmake",)),))


def test_devices_page_lists_each_scan_and_hands_the_selected_device_to_flashing(host):
    window = host("Devices")
    page, context = window.pages["Devices"], window.context
    asked = []
    context.provide("flash-device", asked.append)
    window.show("Devices")
    context.devices = [LEGACY, ESP]
    context.announce("device-list")
    assert [page.dev_tree.set(row, "port") for row in page.dev_tree.get_children()] == [
        LEGACY.port, ESP.port]
    assert page.dev_status.get() == "2 serial ports"
    button(page, "Select for flashing").invoke()  # nothing selected: nothing asked
    assert asked == [] and page.shown
    page.dev_tree.selection_set(page.dev_tree.get_children()[1])
    context.job.busy = True  # not during a job
    button(page, "Select for flashing").invoke()
    assert asked == [] and page.shown
    context.job.busy = False
    button(page, "Select for flashing").invoke()
    assert asked == [ESP] and not page.shown  # the Flash page is shown instead
    context.announce("scan-failed", "Serial devices cannot be listed")
    assert page.dev_status.get() == "Serial devices cannot be listed"


@pytest.mark.parametrize("after, selected", [
    ([LEGACY, ESP], [ESP.port]),  # the same list again
    ([ESP, UNO], [ESP.port]),  # moved up a row
    ([LEGACY, UNO], []),  # gone
    ([LEGACY, dataclasses.replace(ESP, serial="F4:12:FA:00")], []),  # another board on its port
])
def test_the_selected_row_stays_selected_through_scans_that_still_list_it(host, after,
                                                                           selected):
    window = host("Devices")
    page, context = window.pages["Devices"], window.context
    context.devices = [LEGACY, ESP]
    context.announce("device-list")
    page.dev_tree.selection_set(page.dev_tree.get_children()[1])
    context.devices = after
    context.announce("device-list")  # the next scan
    assert [page.dev_tree.set(row, "port") for row in page.dev_tree.selection()] == selected
    asked = []
    context.provide("flash-device", asked.append)
    button(page, "Select for flashing").invoke()
    assert asked == [d for d in after if d.port in selected]


FAKES = Path(__file__).parent / "fakes"


def board_job(ui: Ui, button: str, answer: bool) -> str:
    """Press a board job's button on the Devices page for the first row; give the
    confirmation it asked, after the job (if confirmed) has ended."""
    app = ui.app
    page = app.pages["Devices"]
    page.dev_tree.selection_set(page.dev_tree.get_children()[0])
    ui.dialogs.ok = answer
    shown = len(ui.dialogs.shown)
    {"save": page.save_flash, "erase": page.erase_flash}[button]()
    ui.until(lambda: len(ui.dialogs.shown) > shown)
    ui.until(lambda: not app.context.busy and page.asking is None)
    return ui.dialogs.shown[-1][2]


def test_save_and_erase_a_boards_flash_from_the_devices_page(ui: Ui, tmp_path, monkeypatch):
    app = ui.app
    flash = tmp_path / "flash.img"
    contents = os.urandom(1 << 20) + b"\xff" * (3 << 20)
    flash.write_bytes(contents)
    monkeypatch.setenv("FAKE_ESPTOOL_FLASH", str(flash))
    app.context.overrides["Espressif"] = str(FAKES / "esptool")
    ui.scanned([ESP])
    app.show("Devices")
    saved = tmp_path / "saved.bin"
    ui.dialogs.paths.append(str(saved))
    text = board_job(ui, "save", answer=True)
    assert text.startswith(f"Save the whole flash of the esp32c5 on {ESP.port} into {saved}.\n")
    status = app.pages["Flash"].status.get()
    assert status == (f"Flash saved to {saved}: {4 << 20} bytes, SHA-256 "
                      f"{hashlib.sha256(contents).hexdigest()}")
    assert saved.read_bytes() == contents and app.pages["Flash"].shown
    app.show("Devices")
    text = board_job(ui, "erase", answer=False)  # Cancel: nothing is erased
    assert text.startswith(f"Erase the whole flash of the esp32c5 on {ESP.port}.\n")
    assert flash.read_bytes() == contents
    assert board_job(ui, "erase", answer=True) == text
    assert app.pages["Flash"].status.get() == "Flash erased"
    assert flash.read_bytes() == b"\xff" * (4 << 20)
    assert [(row[1], row[4]) for row in ui.store.history()] == [(ESP.port, "Flash erased"),
                                                                 (ESP.port, status)]


def test_a_board_that_does_not_answer_gets_no_board_job(ui: Ui, tmp_path, monkeypatch):
    app = ui.app
    monkeypatch.setenv("FAKE_ESPTOOL_FAIL", "port")
    app.context.overrides["Espressif"] = str(FAKES / "esptool")
    ui.scanned([ESP])
    app.show("Devices")
    assert board_job(ui, "erase", answer=True) == f"No Espressif chip answered on {ESP.port}"
    assert ui.dialogs.shown[-1][:2] == ("showerror", "Erase flash\u2026")
    assert ui.store.history() == [] and not app.context.busy


@pytest.mark.parametrize("device", [STLINK, DAPLINK,
                                    Device("/dev/ttyACM2", "Board CDC", 0x2E8A, 0x000A)],
                         ids=["probe-on-a-port", "probe-without-port", "running-pico"])
@pytest.mark.parametrize("job", ["save", "erase"])
def test_a_board_job_on_a_device_that_is_no_espressif_board_says_why(ui: Ui, device, job):
    app = ui.app
    ui.scanned([device])
    app.show("Devices")
    page = app.pages["Devices"]
    page.dev_tree.selection_set(page.dev_tree.get_children()[0])
    {"save": page.save_flash, "erase": page.erase_flash}[job]()
    kind, title, text = ui.dialogs.shown[-1]
    assert (kind, title) == ("showwarning", {"save": "Save flash\u2026",
                                             "erase": "Erase flash\u2026"}[job])
    assert text == devices_page.NO_BOARD_JOB
    assert ui.dialogs.paths == [] and page.asking is None and not app.context.busy
