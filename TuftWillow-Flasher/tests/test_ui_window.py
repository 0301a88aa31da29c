"""Main window: size rule, navigation, the event drain, text views, icon and closing."""

from __future__ import annotations

import ctypes
import json
import threading
import tkinter as tk
import types

import pytest

from tuftwillow import dpi
from tuftwillow.ui import branding
from tuftwillow.ui import ACCENT, GOLD, SIDE, App
from tuftwillow.ui import app as app_module
from tuftwillow.ui.app import window_size
from tuftwillow.ui.pages import PAGES
from tuftwillow.ui.widgets import put

from ui_support import Ui, flash_ui, ui  # noqa: F401

POINTS = 72


@pytest.mark.parametrize("dpi, screen, expected", [
    (96, (1920, 1080), (1120, 760, 890, 660)),
    (144, (1920, 1080), (1680, 980, 1335, 980)),   # the minimum is held to the initial size
    (144, (2560, 1600), (1680, 1140, 1335, 990)),
    (120, (1366, 768), (1286, 668, 1112, 668)),
    (192, (2560, 1600), (2240, 1500, 1780, 1320)),
    (72, (1920, 1080), (1120, 760, 890, 660)),   # below 96 DPI the scale stays 1
    (96, (800, 600), (720, 500, 720, 500)),      # never opened below its minimum
])
def test_window_size_follows_display_dpi(dpi, screen, expected):
    assert window_size(dpi / POINTS, *screen) == expected


def test_window_opens_at_the_scaled_size_on_the_flash_page(ui: Ui):
    app = ui.app
    width, height, min_w, min_h = window_size(float(app.tk.call("tk", "scaling")),
                                              app.winfo_screenwidth(), app.winfo_screenheight())
    assert app.wm_minsize() == (min_w, min_h)
    assert (app.winfo_width(), app.winfo_height()) == (width, height)
    assert app.title() == "TuftWillow Flasher"
    assert app.nav.winfo_width() == 205
    titles = [entry.title for entry in PAGES]
    assert list(app.pages) == titles and list(app.navbuttons) == titles
    assert app.pages["Flash"].winfo_ismapped()
    assert app.navbuttons["Flash"].cget("bg") == ACCENT


def test_show_switches_page_and_reloads_history_and_tools(ui: Ui, monkeypatch):
    app = ui.app
    calls = []
    monkeypatch.setattr(app.pages["History"], "load_history", lambda: calls.append("history"))
    monkeypatch.setattr(app.pages["Toolchains"], "refresh_tools", lambda: calls.append("tools"))
    for name in ("Devices", "History", "Toolchains", "Flash"):
        app.show(name)
        app.update()
        assert [n for n, page in app.pages.items() if page.winfo_ismapped()] == [name]
        colours = {n: (b.cget("bg"), b.cget("fg")) for n, b in app.navbuttons.items()}
        assert colours.pop(name) == (ACCENT, "#ffffff")
        assert set(colours.values()) == {(SIDE, "#eeeae5")}
    assert calls == ["history", "tools"]


@pytest.mark.parametrize(("seconds", "handled"), [
    (60, 120),  # at most 120 events a pass
    (0, 1),  # and no more than its time allows: the window answers in between
])
def test_a_drain_pass_is_bounded_by_events_and_by_time(ui: Ui, monkeypatch, seconds, handled):
    app = ui.app
    monkeypatch.setattr(app_module, "DRAIN_TIME", seconds)
    # A device scan reporting in the middle would take one of the places.
    monkeypatch.setattr(app.discovery, "scan", lambda: None)
    ui.until(lambda: not app.discovery.running and app.events.empty())
    for number in range(121):
        app.events.put(("log", f"line {number}\n"))
    app.drain()
    assert ui.log_text().splitlines()[-1] == f"line {handled - 1}"
    assert app.events.qsize() == 121 - handled
    ui.until(lambda: app.events.empty())
    assert ui.log_text().splitlines()[-1] == "line 120"


INTERNAL = "Internal error \u2014 details in flasher.log"


def fault_log(ui: Ui) -> str:
    return (ui.store.root / "flasher.log").read_text(encoding="utf-8")


def test_failing_handler_is_reported_and_draining_goes_on(ui: Ui):
    app = ui.app
    app.events.put(("devices", None))   # a handler that raises
    app.events.put(("unknown", "ignored"))
    app.events.put(("log", "still draining\n"))
    app.drain()
    assert ui.log_text() == f"{INTERNAL}\nstill draining\n"
    log = fault_log(ui)
    assert "while handling the event 'devices'" in log
    assert "Traceback" in log and "TypeError" in log


def test_failing_callback_and_worker_thread_end_in_flasher_log(ui: Ui, monkeypatch):
    app = ui.app
    # pytest puts its own thread hook in place for each test; the window's goes back on top.
    monkeypatch.setattr(threading, "excepthook", app.thread_fault)
    app.after(0, lambda: [][1])  # a timer callback that fails
    ui.until(lambda: ui.errors())
    assert ui.errors() == [("showerror", "TuftWillow Flasher", INTERNAL)]
    assert "in a window callback" in fault_log(ui) and "IndexError" in fault_log(ui)

    worker = threading.Thread(target=lambda: {}["missing"], name="worker-x")
    worker.start()
    worker.join()
    ui.until(lambda: INTERNAL in ui.log_text())
    assert "in thread worker-x" in fault_log(ui) and "KeyError: 'missing'" in fault_log(ui)


@pytest.mark.parametrize("lines, first_kept, count", [
    (4999, 0, 4999),      # below the limit nothing goes
    (5000, 1000, 4000),   # 5000 complete lines: the last 4000 remain
    (6500, 2500, 4000),
])
def test_text_view_is_trimmed_to_its_newest_lines(flash_ui: Ui, lines, first_kept, count):
    view = flash_ui.app.pages["Flash"].log
    put(view, "".join(f"{n}\n" for n in range(lines)), clear=True)
    kept = view.get("1.0", "end-1c").splitlines()
    assert (len(kept), kept[0], kept[-1]) == (count, str(first_kept), str(lines - 1))
    assert view.cget("state") == "disabled"
    flash_ui.app.update()
    assert view.dlineinfo("end-1c") is not None  # scrolled to the end


def test_put_clears_and_scrolls_even_when_scrolled_up(flash_ui: Ui):
    view = flash_ui.app.pages["Flash"].log
    put(view, "old\n" * 300)
    view.yview_moveto(0)
    put(view, "new\n")
    flash_ui.app.update()
    assert view.dlineinfo("end-1c") is not None
    put(view, "fresh", clear=True)
    assert view.get("1.0", "end-1c") == "fresh"


def test_close_refused_while_busy_then_saves_settings(ui: Ui):
    app = ui.app
    settings_file = ui.store.settings_file
    app.context.job.busy = True
    app.close()
    assert ui.dialogs.shown == [("showwarning", "Operation in progress",
                                 "Wait until the active programming operation finishes safely.")]
    assert app.winfo_exists() and not settings_file.exists()
    app.context.job.busy = False
    app.context.overrides["Espressif"] = "/opt/esptool"
    app.close()
    saved = json.loads(settings_file.read_text(encoding="utf-8"))
    assert saved.pop("session")["page"] == "Flash"
    assert saved == {"tools": {"Espressif": "/opt/esptool"}}
    with pytest.raises(tk.TclError):
        app.winfo_exists()


def test_overrides_are_the_settings_map_and_other_keys_survive(tmp_path, ui: Ui):
    ui.app.destroy()
    ui.store.save({"tools": {"CMake": "/usr/bin/cmake"}, "theme": "dark"})
    app = App(ui.store)
    ui.app = app
    assert app.context.overrides == {"CMake": "/usr/bin/cmake"}
    app.context.overrides["Git"] = "/usr/bin/git"
    app.close()
    saved = ui.store.settings()
    assert saved.pop("session")["page"] == "Flash"
    assert saved == {"tools": {"CMake": "/usr/bin/cmake", "Git": "/usr/bin/git"}, "theme": "dark"}


@pytest.mark.parametrize("asset, shown_width", [
    (None, None),        # no PNG: the brand block keeps its two labels
    (96, 48),            # shrunk by a whole factor to about 48 pixels
    (40, 40),            # smaller than 48: shown as it is
    ("broken", None),    # unreadable PNG is left out
])
def test_brand_image(ui: Ui, tmp_path, monkeypatch, asset, shown_width):
    assets = tmp_path / "assets"
    assets.mkdir()
    if asset == "broken":
        (assets / "tuftwillow.png").write_bytes(b"\x89PNG not really")
    elif asset is not None:
        image = tk.PhotoImage(master=ui.app, width=asset, height=10)
        image.write(str(assets / "tuftwillow.png"), format="png")
    ui.app.destroy()
    monkeypatch.setattr(branding, "assets_dir", lambda: assets)
    app = ui.app = App(ui.store)
    texts = [w.cget("text") for w in app.nav.winfo_children()[0].winfo_children()]
    if shown_width is None:
        assert app.brand_image is None and texts == ["TUFTWILLOW", "Flasher"]
    else:
        assert app.brand_image.width() == shown_width and texts == ["", "TUFTWILLOW", "Flasher"]
    gold = app.nav.winfo_children()[0].winfo_children()[-2]
    assert gold.cget("fg") == GOLD


class WinLibrary:
    """A Windows DLL stand-in: each entry point answers from `results` (an exception is
    raised) and records its call; names not in `results` are missing entry points."""

    def __init__(self, name: str, results: dict, calls: list) -> None:
        self._name, self._results, self._calls = name, results, calls

    def __getattr__(self, entry: str):
        if entry not in self._results:
            raise AttributeError(entry)
        outcome = self._results[entry]

        def call(*args):
            self._calls.append((entry, *[getattr(a, "value", a) for a in args]))
            if isinstance(outcome, Exception):
                raise outcome
            return outcome
        return call


def windows(monkeypatch, module, libraries: dict[str, dict]) -> list:
    """Make `module` believe it runs on Windows with these DLLs; give the list of calls."""
    calls: list = []

    class WinDll:
        def __getattr__(self, name: str):
            if name not in libraries:
                raise OSError(f"{name}.dll not found")
            return WinLibrary(name, libraries[name], calls)

    monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform="win32"))
    monkeypatch.setattr(ctypes, "windll", WinDll(), raising=False)
    return calls


CONTEXT = ("SetProcessDpiAwarenessContext", ctypes.c_void_p(-4).value)
AWARENESS = ("SetProcessDpiAwareness", 2)
SYSTEM_AWARE = ("SetProcessDPIAware",)


@pytest.mark.parametrize("libraries, expected", [
    ({"user32": {CONTEXT[0]: 1}}, [CONTEXT]),
    ({"user32": {CONTEXT[0]: 0, SYSTEM_AWARE[0]: 1}, "shcore": {AWARENESS[0]: 0}},
     [CONTEXT, AWARENESS]),
    # Windows 8.1: no per-monitor v2 context; shcore refuses (E_ACCESSDENIED)
    ({"user32": {SYSTEM_AWARE[0]: 1}, "shcore": {AWARENESS[0]: -2147024891}},
     [AWARENESS, SYSTEM_AWARE]),
    # Windows 7: no shcore at all
    ({"user32": {CONTEXT[0]: OSError("failed"), SYSTEM_AWARE[0]: 0}}, [CONTEXT, SYSTEM_AWARE]),
    ({}, []),  # nothing there: still no failure
])
def test_dpi_awareness_falls_back_to_older_calls(monkeypatch, libraries, expected):
    calls = windows(monkeypatch, dpi, libraries)
    dpi.enable()
    assert calls == expected


def test_dpi_awareness_is_left_alone_elsewhere(monkeypatch):
    monkeypatch.setattr(dpi, "sys", types.SimpleNamespace(platform="linux"))
    monkeypatch.delattr(ctypes, "windll", raising=False)
    dpi.enable()  # would fail on the missing windll if it tried


@pytest.mark.parametrize("platform, files, shell32, expected", [
    ("win32", {"ico", "png"}, True, "ico"),
    ("win32", {"png"}, True, "png"),          # no .ico: the PNG serves on Windows too
    ("win32", set(), False, None),            # no icon, no shell32 entry point: default icon
    ("linux", {"ico", "png"}, None, "png"),   # .ico is for Windows only
    ("linux", {"broken"}, None, None),        # an unreadable PNG keeps the default icon
])
def test_icon_prefers_ico_on_windows_then_png(ui: Ui, tmp_path, monkeypatch, platform, files,
                                              shell32, expected):
    assets = tmp_path / "assets"
    assets.mkdir()
    if "ico" in files:
        (assets / "tuftwillow.ico").write_bytes(b"\0\0\1\0")
    if "png" in files:
        tk.PhotoImage(master=ui.app, width=16, height=16).write(str(assets / "tuftwillow.png"),
                                                                format="png")
    if "broken" in files:
        (assets / "tuftwillow.png").write_bytes(b"\x89PNG not really")
    monkeypatch.setattr(branding, "assets_dir", lambda: assets)
    if platform == "win32":
        entries = {"SetCurrentProcessExplicitAppUserModelID": 0} if shell32 else {}
        calls = windows(monkeypatch, branding, {"shell32": entries})
    else:
        monkeypatch.setattr(branding, "sys", types.SimpleNamespace(platform=platform))
        calls = []
    window = ui.app
    set_icons: list = []
    monkeypatch.setattr(window, "iconbitmap", lambda **options: set_icons.append(("ico", options)),
                        raising=False)
    monkeypatch.setattr(window, "iconphoto",
                        lambda default, image: set_icons.append(("png", default, image)),
                        raising=False)
    branding.apply_icon(window)
    assert calls == ([("SetCurrentProcessExplicitAppUserModelID", "TuftWillow.Flasher")]
                     if shell32 else [])
    if expected == "ico":
        assert set_icons == [("ico", {"default": str(assets / "tuftwillow.ico")})]
    elif expected == "png":
        # default=True: every later top-level gets it too; the image lives with the window
        assert set_icons == [("png", True, window._icon_image)]
    else:
        assert set_icons == []
