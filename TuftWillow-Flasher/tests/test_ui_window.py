"""Main window: size rule, navigation, the event drain, text views, icon and closing."""

from __future__ import annotations

import json
import tkinter as tk

import pytest

from tuftwillow import branding
from tuftwillow.ui import ACCENT, GOLD, SIDE, App
from tuftwillow.ui.app import PAGES, window_size
from tuftwillow.ui.widgets import put

from ui_support import Ui, ui  # noqa: F401

POINTS = 72


@pytest.mark.parametrize("dpi, screen, expected", [
    (96, (1920, 1080), (1120, 760, 890, 660)),
    (144, (1920, 1080), (1680, 980, 890, 660)),
    (144, (2560, 1600), (1680, 1140, 890, 660)),
    (72, (1920, 1080), (1120, 760, 890, 660)),   # below 96 DPI the scale stays 1
    (96, (800, 600), (720, 500, 740, 510)),
])
def test_window_size_follows_display_dpi(dpi, screen, expected):
    assert window_size(dpi / POINTS, *screen) == expected


def test_window_opens_at_the_scaled_size_on_the_flash_page(ui: Ui):
    app = ui.app
    width, height, min_w, min_h = window_size(float(app.tk.call("tk", "scaling")),
                                              app.winfo_screenwidth(), app.winfo_screenheight())
    assert app.wm_minsize() == (min_w, min_h)
    assert (app.winfo_width(), app.winfo_height()) == (max(width, min_w), max(height, min_h))
    assert app.title() == "TuftWillow Flasher"
    assert app.nav.winfo_width() == 205
    assert list(app.pages) == list(PAGES) and list(app.navbuttons) == list(PAGES)
    assert app.pages["Flash"].winfo_ismapped()
    assert app.navbuttons["Flash"].cget("bg") == ACCENT


def test_show_switches_page_and_reloads_history_and_tools(ui: Ui, monkeypatch):
    app = ui.app
    calls = []
    monkeypatch.setattr(app, "load_history", lambda: calls.append("history"))
    monkeypatch.setattr(app, "refresh_tools", lambda: calls.append("tools"))
    for name in ("Devices", "History", "Toolchains", "Flash"):
        app.show(name)
        app.update()
        assert [n for n, page in app.pages.items() if page.winfo_ismapped()] == [name]
        colours = {n: (b.cget("bg"), b.cget("fg")) for n, b in app.navbuttons.items()}
        assert colours.pop(name) == (ACCENT, "#ffffff")
        assert set(colours.values()) == {(SIDE, "#eeeae5")}
    assert calls == ["history", "tools"]


def test_drain_handles_at_most_120_events_per_pass(ui: Ui):
    app = ui.app
    for number in range(121):
        app.events.put(("log", f"line {number}"))
    app.drain()
    assert ui.log_text().splitlines()[-1] == "line 119"
    assert app.events.qsize() == 1
    ui.until(lambda: app.events.empty())
    assert ui.log_text().splitlines()[-1] == "line 120"


def test_failing_handler_is_reported_and_draining_goes_on(ui: Ui, capsys):
    app = ui.app
    app.events.put(("devices", None))   # a handler that raises
    app.events.put(("unknown", "ignored"))
    app.events.put(("log", "still draining"))
    app.drain()
    text = ui.log_text()
    assert "Internal error while handling devices" in text
    assert text.endswith("still draining\n")
    assert "Traceback" in capsys.readouterr().err


@pytest.mark.parametrize("lines, first_kept, count", [
    (4999, 0, 4999),      # below the limit nothing goes
    (5000, 1000, 4000),   # 5000 complete lines: the last 4000 remain
    (6500, 2500, 4000),
])
def test_text_view_is_trimmed_to_its_newest_lines(ui: Ui, lines, first_kept, count):
    view = ui.app.log
    put(view, "".join(f"{n}\n" for n in range(lines)), clear=True)
    kept = view.get("1.0", "end-1c").splitlines()
    assert (len(kept), kept[0], kept[-1]) == (count, str(first_kept), str(lines - 1))
    assert view.cget("state") == "disabled"
    ui.app.update()
    assert view.dlineinfo("end-1c") is not None  # scrolled to the end


def test_put_clears_and_scrolls_even_when_scrolled_up(ui: Ui):
    view = ui.app.log
    put(view, "old\n" * 300)
    view.yview_moveto(0)
    put(view, "new\n")
    ui.app.update()
    assert view.dlineinfo("end-1c") is not None
    put(view, "fresh", clear=True)
    assert view.get("1.0", "end-1c") == "fresh"


def test_close_refused_while_busy_then_saves_settings(ui: Ui):
    app = ui.app
    settings_file = ui.store.settings_file
    app.busy = True
    app.close()
    assert ui.dialogs.shown == [("showwarning", "Operation in progress",
                                 "Wait until the active programming operation finishes safely.")]
    assert app.winfo_exists() and not settings_file.exists()
    app.busy = False
    app.overrides["Espressif"] = "/opt/esptool"
    app.close()
    assert json.loads(settings_file.read_text(encoding="utf-8")) == {
        "tools": {"Espressif": "/opt/esptool"}}
    with pytest.raises(tk.TclError):
        app.winfo_exists()


def test_overrides_are_the_settings_map_and_other_keys_survive(tmp_path, ui: Ui):
    ui.app.destroy()
    ui.store.save({"tools": {"CMake": "/usr/bin/cmake"}, "theme": "dark"})
    app = App(ui.store)
    ui.app = app
    assert app.overrides == {"CMake": "/usr/bin/cmake"}
    app.overrides["Git"] = "/usr/bin/git"
    app.close()
    assert ui.store.settings() == {"tools": {"CMake": "/usr/bin/cmake", "Git": "/usr/bin/git"},
                                   "theme": "dark"}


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
