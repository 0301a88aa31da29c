"""The remembered session: two real windows one after the other on one data folder; what the
first leaves behind on closing (or after a good job) is what the second starts with, as far
as it still holds."""

from __future__ import annotations

import hashlib
import json
import threading
from pathlib import Path

import pytest

from tuftwillow import jobs
from tuftwillow.devices import Device
from tuftwillow.storage import Store
from tuftwillow.ui import App, flash

from ui_support import ESP, UNO, ScriptedExecute, Ui, ui, write_bin  # noqa: F401

FQBN = "arduino:avr:uno"


def start(ui: Ui, found: list[Device]) -> App:
    """A new window on the data folder, once its first scan, which sees `found`, is in."""
    ui.ports.current = list(found)
    ui.app = app = App(ui.store)
    # A scan of the window before may still be out, so the scan count alone says nothing.
    ui.until(lambda: app.pages["Devices"].dev_status.get() != "Starting discovery")
    settle(ui)
    ui.pump(0.05)
    return app


def restart(ui: Ui, found: list[Device]) -> App:
    """Close the window as the user does and start a new one on the same data folder."""
    ui.app.close()
    return start(ui, found)


def pick_method(app: App, method: str) -> None:
    """Choose a method in the list as the user does."""
    app.pages["Flash"].method.set(method)
    app.pages["Flash"].mode.event_generate("<<ComboboxSelected>>")


def image(tmp_path: Path) -> Path:
    return write_bin(tmp_path / "build", manifest={"flash_files": {"0x10000": "app.bin"}})


def settle(ui: Ui) -> None:
    """The analysis of the source has been shown (folders are analysed on a worker)."""
    ui.until(lambda: ui.app.pages["Flash"].source_timer is None and not ui.app.pages["Flash"].analysing)


def chosen_everywhere(ui: Ui, tmp_path: Path) -> App:
    """A first run in which the user changed every remembered value."""
    app = ui.app
    ui.scanned([ESP, UNO])
    app.pages["Flash"].port.set(ESP.label)
    app.pages["Flash"].port_selected()
    # no manifest: the address is the user's own
    app.pages["Flash"].source.set(str(write_bin(tmp_path / "build")))
    settle(ui)
    app.pages["Flash"].address.set("0x20000")
    app.pages["Flash"].target.set("esp32c5")
    app.pages["Serial Monitor"].serial_port.set(UNO.label)
    app.pages["Serial Monitor"].baud.set("57600")
    for variable, value in ((app.pages["Serial Monitor"].hexmode, True), (app.pages["Serial Monitor"].line_ending, "CR"), (app.pages["Serial Monitor"].timestamps, True)):
        variable.set(value)
    app.show("Serial Monitor")
    wanted = f"{app.winfo_screenwidth() - 40}x{app.winfo_screenheight() - 30}+12+9"
    app.geometry(wanted)
    ui.until(lambda: app.wm_geometry() == wanted)
    return app


def test_every_value_comes_back_after_a_restart(ui: Ui, tmp_path):
    chosen_everywhere(ui, tmp_path)
    source = ui.app.pages["Flash"].source.get()
    app = restart(ui, [ESP, UNO])
    app.update()
    assert app.pages["Serial Monitor"].winfo_ismapped()
    assert app.wm_geometry() == (f"{app.winfo_screenwidth() - 40}x"
                                 f"{app.winfo_screenheight() - 30}+12+9")
    assert (app.pages["Flash"].source.get(), app.pages["Flash"].method.get(), app.pages["Flash"].target.get(), app.pages["Flash"].address.get()) == (
        source, "Espressif BIN", "esp32c5", "0x20000")
    assert (app.pages["Flash"].port.get(), app.pages["Flash"].selected_identity) == (ESP.label, ESP.identity)
    assert app.pages["Flash"].device_text.get().startswith("Espressif USB interface")
    assert (app.pages["Serial Monitor"].serial_port.get(), app.pages["Serial Monitor"].baud.get()) == (UNO.label, "57600")
    assert (app.pages["Serial Monitor"].hexmode.get(), app.pages["Serial Monitor"].line_ending.get(), app.pages["Serial Monitor"].timestamps.get()) == (True, "CR", True)
    ui.pump(0.5)  # a later analysis would have emptied it
    assert app.pages["Flash"].address.get() == "0x20000"


def test_each_method_keeps_its_own_fields(ui: Ui, tmp_path):
    app = ui.app
    sketch = tmp_path / "blink"
    sketch.mkdir()
    (sketch / "blink.ino").write_text("void setup() {}\nvoid loop() {}\n")
    app.pages["Flash"].source.set(str(sketch))
    settle(ui)
    assert app.pages["Flash"].method.get() == "Arduino project"
    app.pages["Flash"].target.set(FQBN)
    pick_method(app, "Espressif BIN")
    app.pages["Flash"].target.set("esp32s3")
    app.pages["Flash"].address.set("0x8000")
    pick_method(app, "Arduino project")
    assert app.pages["Flash"].target.get() == FQBN
    pick_method(app, "Espressif BIN")
    assert (app.pages["Flash"].target.get(), app.pages["Flash"].address.get()) == ("esp32s3", "0x8000")

    app = restart(ui, [])
    assert (app.pages["Flash"].method.get(), app.pages["Flash"].target.get(), app.pages["Flash"].address.get()) == (
        "Espressif BIN", "esp32s3", "0x8000")
    pick_method(app, "Arduino project")
    assert app.pages["Flash"].target.get() == FQBN


def test_a_successful_job_saves_the_session_and_a_failed_one_does_not(ui: Ui, tmp_path, monkeypatch):
    job = ScriptedExecute()
    monkeypatch.setattr(jobs, "execute", job)
    app = ui.app
    app.context.overrides["Espressif"] = str(Path(__file__).parent / "fakes" / "esptool")
    ui.scanned([ESP])
    app.pages["Flash"].source.set(str(image(tmp_path)))
    settle(ui)
    settings = ui.store.settings_file
    for step, saved in ((("raise", RuntimeError("no")), False), (("return", "fine"), True)):
        app.pages["Flash"].go.invoke()
        job.steps.put(step)
        ui.until(lambda: not app.context.busy)
        assert settings.exists() is saved
    session = json.loads(settings.read_text(encoding="utf-8"))["session"]
    source = app.pages["Flash"].source.get()
    assert (session["source"], session["methods"]["Espressif BIN"]) == (
        source, {"source": source, "sha256": hashlib.sha256(Path(source).read_bytes()).hexdigest(),
                 "target": "auto", "address": "0x10000"})
    assert session["port"] == {"name": ESP.port, "identity": list(ESP.identity)}


def edit_session(ui: Ui, change) -> dict:
    """Change the saved session in the file as an older version or a hand edit would."""
    settings = ui.store.settings()
    change(settings["session"])
    ui.store.save(settings)
    return settings


# A different board on the same port, and the same board on another.
OTHER_ESP = Device(ESP.port, ESP.description, ESP.vid, ESP.pid, "00:00:00", ESP.location)
MOVED_UNO = Device("/dev/ttyACM7", UNO.description, UNO.vid, UNO.pid, UNO.serial, UNO.location)


def off_screen(session, screen_width):
    session["window"]["x"] = screen_width - 100


def too_small(session, screen_width):
    session["window"].update(width=100, height=80)


def no_number(session, screen_width):
    session["window"]["height"] = "760"


@pytest.mark.parametrize("change, found, expected", [
    (lambda s, a: s.update(source=str(Path(s["source"]).with_name("gone.bin"))), [ESP, UNO],
     {"source": ""}),
    (lambda s, a: s.update(source=str(Path(s["source"]).with_name("a" * 300))), [ESP, UNO],
     {"source": ""}),  # a name the system refuses as too long
    (lambda s, a: s.update(method="Teleport"), [ESP, UNO], {"method": "Espressif BIN"}),
    (lambda s, a: s.update(page="Nowhere"), [ESP, UNO], {"page": "Flash"}),
    (lambda s, a: s.update(page=["Serial Monitor"]), [ESP, UNO], {"page": "Flash"}),
    (lambda s, a: s["methods"]["Espressif BIN"].update(address="0x1G"), [ESP, UNO],
     {"address": ""}),  # nothing proposes one
    (lambda s, a: s["methods"].update({"Espressif BIN": "esp32c5"}), [ESP, UNO],
     {"target": "auto", "address": ""}),
    (lambda s, a: s["methods"]["Espressif BIN"].pop("source"), [ESP, UNO],
     {"target": "auto", "address": ""}),  # as an older version saved them: for no known source
    (lambda s, a: s["methods"]["Espressif BIN"].update(sha256="0" * 64), [ESP, UNO],
     {"address": ""}),  # the same name, other bytes
    (lambda s, a: s["methods"]["Espressif BIN"].update(target="esp\x0032"), [ESP, UNO],
     {"target": "auto"}),
    (lambda s, a: None, [OTHER_ESP, UNO], {"port": ""}),
    (lambda s, a: s["port"].update(identity=None), [ESP, UNO], {"port": ""}),
    (lambda s, a: s["port"].update(identity=[ESP.port, "303A", 1, "", ""]), [ESP, UNO],
     {"port": ""}),
    (lambda s, a: None, [UNO], {"port": UNO.label}),  # unplugged: the one left is taken
    # the monitor's board is gone: it takes the one chosen on the Flash page
    (lambda s, a: None, [ESP], {"serial_port": ESP.label}),
    (lambda s, a: s["monitor"]["port"].update(identity=list(MOVED_UNO.identity)),
     [ESP, UNO, MOVED_UNO], {"serial_port": ESP.label}),  # name and identity disagree
    (lambda s, a: s["monitor"].update(baud="fast"), [ESP, UNO], {"baud": "115200"}),
    (lambda s, a: s["monitor"].update(baud=57600), [ESP, UNO], {"baud": "115200"}),
    (lambda s, a: s["monitor"].update(baud="12000001"), [ESP, UNO], {"baud": "115200"}),
    (lambda s, a: s["monitor"].update(hex="yes", line_ending="CRLF", timestamps=None), [ESP, UNO],
     {"hexmode": False, "line_ending": "LF", "timestamps": False}),
    # a session of a version that only appended a newline, or not
    (lambda s, a: (s["monitor"].pop("line_ending"), s["monitor"].update(newline=True)), [ESP, UNO],
     {"line_ending": "LF"}),
    (lambda s, a: (s["monitor"].pop("line_ending"), s["monitor"].update(newline=False)), [ESP, UNO],
     {"line_ending": "None"}),
    (off_screen, [ESP, UNO], {"place": "default"}),
    (too_small, [ESP, UNO], {"size": "default"}),
    (no_number, [ESP, UNO], {"size": "default", "place": "default"}),
], ids=["source gone", "source name too long", "unknown method", "unknown page", "page not text", "bad address",
        "fields not a map", "fields without their source", "other bytes", "control character", "other board on the port", "no identity",
        "identity of the wrong kind", "flash board unplugged", "monitor board unplugged",
        "monitor name and identity disagree", "baud not a number",
        "baud not text", "baud too high", "flags not flags", "newline appended", "no newline", "off screen", "too small",
        "size not a number"])
def test_a_value_that_no_longer_holds_is_ignored(ui: Ui, tmp_path, change, found, expected):
    chosen_everywhere(ui, tmp_path)
    app = restart(ui, [ESP, UNO])
    remembered = {"source": app.pages["Flash"].source.get(), "method": app.pages["Flash"].method.get(), "page": "Serial Monitor",
                  "target": app.pages["Flash"].target.get(), "address": app.pages["Flash"].address.get(),
                  "port": app.pages["Flash"].port.get(), "serial_port": app.pages["Serial Monitor"].serial_port.get(),
                  "baud": app.pages["Serial Monitor"].baud.get(), "hexmode": True, "line_ending": "CR", "timestamps": True}
    size, place = app.wm_geometry().split("+", 1)
    screen_width = app.winfo_screenwidth()
    app.destroy()
    ui.app = App(Store(tmp_path / "fresh"))  # the defaults, with no session to restore
    ui.app.update_idletasks()
    default_size, default_place = ui.app.wm_geometry().split("+", 1)
    ui.app.destroy()
    settings = edit_session(ui, lambda session: change(session, screen_width))

    app = start(ui, found)
    now = {"source": app.pages["Flash"].source.get(), "method": app.pages["Flash"].method.get(),
           "page": next(name for name, page in app.pages.items() if page.winfo_ismapped()),
           "target": app.pages["Flash"].target.get(), "address": app.pages["Flash"].address.get(), "port": app.pages["Flash"].port.get(),
           "serial_port": app.pages["Serial Monitor"].serial_port.get(), "baud": app.pages["Serial Monitor"].baud.get(),
           "hexmode": app.pages["Serial Monitor"].hexmode.get(), "line_ending": app.pages["Serial Monitor"].line_ending.get(),
           "timestamps": app.pages["Serial Monitor"].timestamps.get()}
    want = dict(remembered)
    want.update({k: v for k, v in expected.items() if k in want})
    if expected.get("source") == "":  # without the file nothing remembered for it comes back
        want.update(target="auto", address="")
    assert now == want
    now_size, now_place = app.wm_geometry().split("+", 1)
    assert now_size == (default_size if expected.get("size") else size)
    assert now_place == (default_place if expected.get("place") else place)
    assert ui.errors() == []
    app.close()
    assert ui.store.settings()["tools"] == settings["tools"]


@pytest.mark.parametrize("saved", [[], "session", None, 7, {"monitor": []}, {"window": {}},
                                   {"methods": {"Espressif BIN": {"address": 16}}}])
def test_a_session_of_the_wrong_kind_gives_the_defaults(ui: Ui, saved):
    ui.app.destroy()
    ui.store.save({"session": saved, "tools": {"CMake": "/usr/bin/cmake"}, "theme": "dark"})
    app = start(ui, [ESP])
    assert (app.pages["Flash"].source.get(), app.pages["Flash"].method.get(), app.pages["Serial Monitor"].baud.get(), app.pages["Flash"].port.get()) == (
        "", "Espressif BIN", "115200", ESP.label)
    assert ui.errors() == []
    app.close()
    settings = ui.store.settings()
    assert (settings["tools"], settings["theme"]) == ({"CMake": "/usr/bin/cmake"}, "dark")
    assert set(settings) == {"session", "tools", "theme"}


def test_a_typed_monitor_port_comes_back_as_typed(ui: Ui):
    ui.app.pages["Serial Monitor"].serial_port.set("/dev/pts/77")
    ui.scanned([ESP])  # discovery leaves a typed name alone
    assert ui.app.pages["Serial Monitor"].serial_port.get() == "/dev/pts/77"
    app = restart(ui, [ESP])
    assert app.pages["Serial Monitor"].serial_port.get() == "/dev/pts/77"


def test_a_platformio_environment_comes_back_only_while_declared(ui: Ui, tmp_path):
    project = tmp_path / "pio"
    project.mkdir()
    ini = project / "platformio.ini"
    ini.write_text("[env:board1]\n[env:board2]\n")
    ui.app.pages["Flash"].source.set(str(project))
    settle(ui)
    ui.app.pages["Flash"].target.set("board2")
    app = restart(ui, [])
    assert (app.pages["Flash"].method.get(), app.pages["Flash"].target.get()) == ("PlatformIO project", "board2")
    ini.write_text("[env:board1]\n[env:board3]\n")
    app = restart(ui, [])
    assert (app.pages["Flash"].method.get(), app.pages["Flash"].target.get()) == ("PlatformIO project", "")


def test_closing_before_a_restored_source_is_analysed_keeps_the_saved_choice(ui: Ui, tmp_path,
                                                                             monkeypatch):
    project = tmp_path / "pio"
    project.mkdir()
    (project / "platformio.ini").write_text("[env:board1]\n[env:board2]\n")
    ui.app.pages["Flash"].source.set(str(project))
    settle(ui)
    ui.app.pages["Flash"].target.set("board2")
    ui.app.close()
    held = threading.Event()
    real = flash.source_findings
    monkeypatch.setattr(flash, "source_findings", lambda path: held.wait(10) and real(path))
    ui.app = app = App(ui.store)
    assert app.pages["Flash"].analysing
    app.close()  # while the folder is still being analysed
    held.set()
    saved = ui.store.settings()["session"]
    assert (saved["method"], saved["methods"]["PlatformIO project"]) == (
        "PlatformIO project", {"source": str(project), "sha256": "", "target": "board2"})


def rebuilt(tmp_path: Path, address: str) -> Path:
    """The application image as a build leaves it: bytes and manifest address of its own."""
    return write_bin(tmp_path / "build", size=2000 + int(address, 16) // 0x100,
                     manifest={"flash_files": {address: "app.bin"}})


def test_a_remembered_address_goes_only_to_the_very_image_it_was_for(ui: Ui, tmp_path):
    page = ui.app.pages["Flash"]
    page.source.set(str(rebuilt(tmp_path, "0x10000")))
    settle(ui)
    page.address.set("0x12000")  # the user's own for these bytes, over the manifest's
    page = restart(ui, []).pages["Flash"]
    assert page.address.get() == "0x10000"  # a manifest's address is never overridden
    page.address.set("0x12000")
    rebuilt(tmp_path, "0x20000")
    page = restart(ui, []).pages["Flash"]
    assert page.address.get() == "0x20000"

    boot = write_bin(tmp_path / "other", "boot.bin")  # no manifest
    page.source.set(str(boot))
    settle(ui)
    page = restart(ui, []).pages["Flash"]
    assert (page.source.get(), page.address.get()) == (str(boot), "")
    page.source.set(str(write_bin(tmp_path / "third", "other.bin", size=999)))
    settle(ui)
    for method in ("Arduino project", "Espressif BIN"):
        pick_method(ui.app, method)
    assert page.address.get() == ""  # nothing of app.bin's comes back
    page.go.invoke()
    assert ui.errors()[-1][2].startswith("No verified flash address found")


def test_a_remembered_board_gives_way_to_the_one_detection_finds(ui: Ui, tmp_path):
    sketch = tmp_path / "blink"
    sketch.mkdir()
    (sketch / "blink.ino").write_text("void setup() {}\nvoid loop() {}\n")
    ui.app.pages["Flash"].source.set(str(sketch))
    settle(ui)
    ui.app.pages["Flash"].target.set("arduino:avr:mega")  # another board, last time
    ui.boards.answers[UNO.port] = FQBN
    page = restart(ui, [UNO]).pages["Flash"]
    ui.until(lambda: page.target.get() == FQBN)
    page.target.set("arduino:avr:nano")  # typed now: detection leaves it alone
    page.board_requests.add(UNO.identity)
    ui.app.events.put(("board", (UNO.identity, FQBN)))
    ui.app.drain()
    assert page.target.get() == "arduino:avr:nano"


def test_a_maximised_window_comes_back_maximised_over_its_normal_size(ui: Ui, monkeypatch):
    from tuftwillow.ui import app as window
    states = {"zoomed": False, "maximised again": 0}
    monkeypatch.setattr(window, "is_maximized", lambda root: states["zoomed"])
    monkeypatch.setattr(window, "maximize",
                        lambda root: states.update({"maximised again": 1, "zoomed": True}))
    ui.app.geometry("760x540+5+6")
    ui.pump(0.1)
    states["zoomed"] = True  # as the window manager maximises it: then it has the screen's size
    ui.app.geometry(f"{ui.app.winfo_screenwidth()}x{ui.app.winfo_screenheight()}+0+0")
    ui.pump(0.1)
    app = restart(ui, [])
    saved = ui.store.settings()["session"]
    assert (saved["window"], saved["maximized"]) == (
        {"width": 760, "height": 540, "x": 5, "y": 6}, True)
    assert states["maximised again"] == 1  # over the normal size it comes back with
    assert app.wm_geometry() == "760x540+5+6"
