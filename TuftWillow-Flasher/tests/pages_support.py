"""Fixtures for the page and serial monitor tests: one page on a window of its own with a
context made for the test, or the real window, on a temporary store; scripted dialogs; and a
pseudo-terminal that stands in for a board."""

from __future__ import annotations

import os
import queue
import select
import time
import tkinter as tk
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from tkinter import filedialog, messagebox, ttk

import pytest

from tuftwillow.devices import Device
from tuftwillow.storage import Store
from tuftwillow.ui import App
from tuftwillow.ui.context import Context
from tuftwillow.ui.pages import PAGES
from tuftwillow.ui.app import NAV_WIDTH, window_size
from tuftwillow.ui.widgets import cancel_timers, px, style_setup


@dataclass
class Dialogs:
    """Records message boxes; answers file dialogs from `files` (empty text = cancelled)."""

    boxes: list[tuple[str, str, str]] = field(default_factory=list)
    files: list[str] = field(default_factory=list)
    asked: list[dict] = field(default_factory=list)

    def box(self, kind: str) -> Callable[..., str]:
        def show(title: str, message: str, **_options) -> str:
            self.boxes.append((kind, title, message))
            return "ok"
        return show

    def file(self, **options) -> str:
        self.asked.append(options)
        return self.files.pop(0) if self.files else ""


@pytest.fixture
def dialogs(monkeypatch: pytest.MonkeyPatch) -> Dialogs:
    record = Dialogs()
    for kind in ("showerror", "showwarning", "showinfo"):
        monkeypatch.setattr(messagebox, kind, record.box(kind))
    monkeypatch.setattr(filedialog, "askopenfilename", record.file)
    monkeypatch.setattr(filedialog, "asksaveasfilename", record.file)
    return record


@pytest.fixture
def store(tmp_path: Path) -> Store:
    return Store(tmp_path / "data")


@pytest.fixture
def app(store: Store, dialogs: Dialogs) -> Iterator[App]:
    window = App(store)
    window.withdraw()
    yield window
    window.destroy()


class PageHost(tk.Tk):
    """One page of the registry on a window of its own, built with a context made for the
    test, hidden until it is shown, as in the window. What workers post reaches the page's
    listeners on `update`; `show` of any other title only hides the page, as leaving it does."""

    def __init__(self, store: Store, title: str) -> None:
        super().__init__()
        # The room the window's page area has, so that what depends on size behaves alike.
        width, height, _min_w, _min_h = window_size(float(self.tk.call("tk", "scaling")),
                                                    self.winfo_screenwidth(),
                                                    self.winfo_screenheight())
        self.geometry(f"{width - px(self, NAV_WIDTH)}x{height}")
        style_setup(self)
        self.events: queue.Queue = queue.Queue()
        self.context = Context.make(self, store, self.events.put, self.show)
        self.serve()
        [entry] = [entry for entry in PAGES if entry.title == title]
        self.pages = {title: entry.page(self, self.context)}

    def serve(self) -> None:
        """Provide on the context what the window's own services provide, before the page
        is built; a host of a page that needs none leaves it out."""

    def show(self, title: str) -> None:
        for name, page in self.pages.items():
            if name == title:
                page.pack(fill="both", expand=True)
                page.on_show()
            else:
                page.pack_forget()

    def drain(self) -> None:
        while not self.events.empty():
            kind, value = self.events.get_nowait()
            for handler in list(self.context.listeners.get(kind, ())):
                handler(value)

    def update(self) -> None:
        self.drain()
        super().update()

    def destroy(self) -> None:
        cancel_timers(self)
        super().destroy()


@pytest.fixture
def host(store: Store, dialogs: Dialogs) -> Iterator[Callable[[str], PageHost]]:
    """Builds the page of that title on a hidden window of its own."""
    built: list[PageHost] = []

    def build(title: str) -> PageHost:
        built.append(PageHost(store, title))
        built[-1].withdraw()
        return built[-1]

    yield build
    for window in built:
        window.destroy()
    built.clear()


def text_of(view: tk.Text) -> str:
    return view.get("1.0", "end-1c")


def button(root: tk.Misc, text: str) -> ttk.Button:
    """The one themed button with this text below `root`."""
    found = [w for w in walk(root) if isinstance(w, ttk.Button) and w.cget("text") == text]
    assert len(found) == 1, f"{len(found)} buttons named {text!r}"
    return found[0]


def walk(root: tk.Misc) -> Iterator[tk.Misc]:
    for child in root.winfo_children():
        yield child
        yield from walk(child)


def wait_for(check: Callable[[], bool], step: Callable[[], None], timeout: float = 30.0) -> None:
    """Run `step` until `check` holds; fail after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition not reached in time"
        step()
        time.sleep(0.01)


def history_shown(app: App) -> None:
    """Show History and wait until the worker's read of its rows has reached the table."""
    app.show("History")
    history_read(app)


def history_read(app: App) -> None:
    wait_for(lambda: not app.pages["History"].reading_history, app.update)


def log_read(app: App) -> None:
    """The log viewers opened so far show what their worker read."""
    wait_for(lambda: not app.pages["History"].reading_logs, app.update)


@dataclass
class Board:
    """The far end of a pseudo-terminal; the near end is listed as a serial device."""

    master: int
    slave: int
    device: Device

    def write(self, data: bytes) -> None:
        os.write(self.master, data)

    def read(self, count: int, timeout: float = 5.0) -> bytes:
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < count:
            left = deadline - time.monotonic()
            assert left > 0, f"only {got!r} arrived"
            if select.select([self.master], [], [], left)[0]:
                got += os.read(self.master, count - len(got))
        return got

    def idle(self, wait: float = 0.2) -> bytes:
        """Whatever arrives within `wait` seconds (nothing, for a port that sent nothing)."""
        if select.select([self.master], [], [], wait)[0]:
            return os.read(self.master, 65536)
        return b""

    def unplug(self) -> None:
        os.close(self.master)
        self.master = -1


@pytest.fixture
def board() -> Iterator[Board]:
    master, slave = os.openpty()
    end = Board(master, slave, Device(port=os.ttyname(slave), description="Test board",
                                      vid=0x303A, pid=0x1001))
    yield end
    for fd in (end.master, end.slave):
        if fd >= 0:
            os.close(fd)
