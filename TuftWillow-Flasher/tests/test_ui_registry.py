"""The page registry: a page is one class and one registry line, and the navigation, its
Ctrl key, its own keys, its visit hook and the remembered session all follow from that line."""

from __future__ import annotations

import json
import tkinter as tk
from tkinter import ttk

import pytest

from tuftwillow.ui import App
from tuftwillow.ui.page import Page
from tuftwillow.ui.pages import PAGES, Entry
from tuftwillow.ui.widgets import header

from ui_support import Ui, ui  # noqa: F401


class Notes(Page):
    """A small page of the test's own."""

    def __init__(self, parent: tk.Misc, context) -> None:
        super().__init__(parent, context)
        header(self, "Notes")
        self.entry = ttk.Entry(self)
        self.entry.pack()
        self.visits = 0
        self.refreshed = 0

    def on_show(self) -> None:
        self.visits += 1

    def shortcuts(self) -> dict:
        return {"<F5>": self.refresh}

    def refresh(self) -> None:
        self.refreshed += 1


def press(ui: Ui, widget: tk.Misc, key: str) -> None:
    widget.focus_force()
    ui.app.update()
    widget.event_generate(key)
    ui.app.update()


def shown(app: App) -> list[str]:
    app.update()
    return [name for name, page in app.pages.items() if page.winfo_ismapped()]


def test_a_registered_page_is_in_the_navigation_on_its_key_and_in_the_session(ui: Ui):
    ui.app.destroy()
    ui.app = app = App(ui.store, pages=PAGES + (Entry("Notes", Notes),))
    notes = app.pages["Notes"]
    assert list(app.navbuttons)[-1] == "Notes" and notes.visits == 0
    assert [w.cget("text") for w in app.nav.winfo_children()[1:]] == list(app.pages)

    press(ui, app.pages["Flash"].src_entry, "<Control-Key-8>")
    assert shown(app) == ["Notes"] and notes.visits == 1
    press(ui, notes.entry, "<F5>")  # its own key, while it is in front
    app.navbuttons["Flash"].invoke()
    press(ui, app.pages["Flash"].src_entry, "<F5>")  # the Flash page's F5 is a scan
    assert notes.refreshed == 1
    app.navbuttons["Notes"].invoke()
    assert shown(app) == ["Notes"] and notes.visits == 2

    app.close()
    assert json.loads(ui.store.settings_file.read_text())["session"]["page"] == "Notes"
    ui.app = again = App(ui.store, pages=PAGES + (Entry("Notes", Notes),))
    assert shown(again) == ["Notes"] and again.pages["Notes"].visits == 1
    again.close()
    # A window without the page does not restore a page it does not have.
    ui.app = plain = App(ui.store)
    assert shown(plain) == ["Flash"]


@pytest.mark.parametrize("entry", PAGES, ids=lambda entry: entry.title)
def test_no_page_hides_a_name_of_tk_frame(entry: Entry):
    own = {name for cls in entry.page.__mro__ if issubclass(cls, Page)
           for name in vars(cls) if not name.startswith("_")}
    assert own and own.isdisjoint(dir(tk.Frame))
