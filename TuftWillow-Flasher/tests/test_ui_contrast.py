"""Every text the pages draw is readable: each foreground on its background reaches a
contrast of 4.5:1, in every state a widget can be in."""

from __future__ import annotations

import tkinter as tk
from tkinter import ttk

import pytest

from tuftwillow.ui import FAILURE, SUCCESS
from tuftwillow.ui.plotview import colour
from tuftwillow.ui.widgets import GOLD

from pages_support import app, dialogs, store, walk  # noqa: F401

LEAST = 4.5
# The states each kind of ttk widget shows its text in; each is asked of the style on its own.
# Progress bars, scrollbars and separators draw no text.
STATES = {
    "TLabel": ((),),
    "TButton": ((), ("active",), ("disabled",), ("focus",)),
    "TCheckbutton": ((), ("active",), ("disabled",), ("selected",), ("focus",)),
    "TEntry": ((), ("focus",), ("disabled",), ("readonly",)),
    "TCombobox": ((), ("readonly",), ("readonly", "focus"), ("focus",), ("disabled",)),
    "Treeview": ((), ("focus",)),
}


def luminance(widget: tk.Misc, colour: str) -> float:
    """Relative luminance of a Tk colour (WCAG 2). A "#rrggbb" colour is read as written:
    the virtual display may hold fewer colours than the screens the window is drawn on."""
    if len(colour) == 7 and colour.startswith("#"):
        parts = [int(colour[i:i + 2], 16) * 257 for i in (1, 3, 5)]
    else:
        parts = list(widget.winfo_rgb(colour))

    def linear(part: int) -> float:
        value = part / 65535
        return value / 12.92 if value <= 0.03928 else ((value + 0.055) / 1.055) ** 2.4
    red, green, blue = map(linear, parts)
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue


def contrast(widget: tk.Misc, foreground: str, background: str) -> float:
    light, dark = sorted((luminance(widget, foreground), luminance(widget, background)),
                         reverse=True)
    return (light + 0.05) / (dark + 0.05)


def ttk_pairs(widget: tk.Misc, style: ttk.Style) -> set[tuple[str, str, str]]:
    name = (str(widget.cget("style")) if "style" in widget.keys() else "") or widget.winfo_class()
    field = widget.winfo_class() in ("TEntry", "TCombobox", "Treeview")
    pairs = set()
    for state in STATES.get(widget.winfo_class(), ()):
        foreground = style.lookup(name, "foreground", state)
        background = style.lookup(name, "fieldbackground" if field else "background", state)
        if foreground and background:
            pairs.add((f"{name} {' '.join(state) or 'normal'}", foreground, background))
    if widget.winfo_class() == "Treeview":
        heading = f"{name}.Heading" if name != "Treeview" else "Treeview.Heading"
        pairs.add((heading, style.lookup(heading, "foreground"), style.lookup(heading, "background")))
        selected = ("selected",)
        pairs.add((f"{name} selected row", style.lookup(name, "foreground", selected) or
                   style.lookup(name, "foreground"), style.lookup(name, "background", selected)))
    return pairs


def tk_pairs(widget: tk.Misc) -> set[tuple[str, str, str]]:
    pairs = set()
    keys = widget.keys()
    if "fg" in keys and "bg" in keys and widget.winfo_class() != "Frame":
        pairs.add((widget.winfo_class(), str(widget.cget("fg")), str(widget.cget("bg"))))
    if "selectforeground" in keys and "selectbackground" in keys:
        pairs.add((f"{widget.winfo_class()} selection", str(widget.cget("selectforeground")),
                   str(widget.cget("selectbackground"))))
    if isinstance(widget, tk.Canvas):
        background = str(widget.cget("bg"))
        pairs |= {("Canvas text", str(widget.itemcget(item, "fill")), background)
                  for item in widget.find_all() if widget.type(item) == "text"}
    return pairs


def used_pairs(app) -> set[tuple[str, str, str]]:
    style = ttk.Style(app)
    pairs: set[tuple[str, str, str]] = set()
    for title in app.pages:
        app.show(title)
        app.update()
        for widget in walk(app):
            if isinstance(widget, ttk.Widget):
                pairs |= ttk_pairs(widget, style)
            else:
                pairs |= tk_pairs(widget)
    # A finished job's outcome on the Flash page's status line.
    status = app.pages["Flash"].status_line
    pairs |= {(f"status {colour}", colour, str(status.cget("bg"))) for colour in (SUCCESS, FAILURE)}
    pairs.add(("section number", GOLD, str(status.cget("bg"))))
    return pairs


def test_every_foreground_on_its_background_is_readable(app):
    pairs = used_pairs(app)
    assert len(pairs) > 10  # the walk found the pages' widgets
    weak = sorted((f"{where}: {fg} on {bg} = {contrast(app, fg, bg):.2f}:1")
                  for where, fg, bg in pairs if contrast(app, fg, bg) < LEAST)
    assert weak == []


@pytest.mark.parametrize(("foreground", "background", "ratio"), [
    ("#ffffff", "#000000", 21.0), ("#8b2428", "#181819", 2.02), ("#777777", "#ffffff", 4.48)])
def test_contrast_is_computed_as_wcag_defines_it(app, foreground, background, ratio):
    assert contrast(app, foreground, background) == pytest.approx(ratio, abs=0.01)


def test_every_series_colour_of_the_plot_is_readable_on_it(app):
    """The legend writes each series' name in its colour, however many series came."""
    background = str(app.pages["Serial Monitor"].plot.canvas.cget("bg"))
    weak = [f"series {index}: {colour(index)} = {contrast(app, colour(index), background):.2f}:1"
            for index in range(1000) if contrast(app, colour(index), background) < LEAST]
    assert weak == []
