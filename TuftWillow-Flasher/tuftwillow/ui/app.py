"""The main window: navigation, the page area, the event queue, window-wide keys, closing."""

from __future__ import annotations

import queue
import threading
import time
import tkinter as tk
from pathlib import Path
from tkinter import ttk
from typing import Any

from tuftwillow import session
from tuftwillow.errors import StorageError
from tuftwillow.session import Geometry, Session
from tuftwillow.storage import Store
from tuftwillow.ui.branding import apply_icon, brand_path
from tuftwillow.ui.context import Context
from tuftwillow.ui.discovery import Discovery
from tuftwillow.ui.page import Page
from tuftwillow.ui.pages import PAGES, Entry
from tuftwillow.ui.session import geometry_of, is_maximized, maximize, restore_window
from tuftwillow.ui.widgets import (ACCENT, BG, FG, FIELD, FONT, GOLD, SIDE, WHITE,
                                   cancel_timers, pad, px, scale_factor, style_setup)

__all__ = ["App", "PAGES", "window_size"]

NAV_WIDTH = 205
NAV_FOCUS_RING = 2  # taken from the button's own padding, so its size stays as it was
DRAIN_BATCH = 120  # a chatty tool must not starve the window
DRAIN_TIME = 0.04  # seconds of handling at most in one pass: the window answers in between
DRAIN_MS = 60


def window_size(scaling: float, screen_w: int, screen_h: int) -> tuple[int, int, int, int]:
    """Initial (width, height), then (min width, min height), all scaled by display DPI.

    `scaling` is Tk's pixels per point. Both sizes are limited by the screen, and the
    minimum never exceeds the initial size: a window opened below its minimum would jump.
    """
    scale = scale_factor(scaling)
    width = min(int(1120 * scale), screen_w - 80)
    height = min(int(760 * scale), screen_h - 100)
    return (width, height, min(int(890 * scale), screen_w - 60, width),
            min(int(660 * scale), screen_h - 90, height))


class App(tk.Tk):
    """The Tk root window: navigation, the page area, the event drain, window-wide keys and
    closing. The pages are built from `pages` in order; all state lives on the window thread."""

    def __init__(self, store: Store | None = None, pages: tuple[Entry, ...] = PAGES) -> None:
        super().__init__()
        self.title("TuftWillow Flasher")
        width, height, min_w, min_h = window_size(float(self.tk.call("tk", "scaling")),
                                                  self.winfo_screenwidth(),
                                                  self.winfo_screenheight())
        self.geometry(f"{width}x{height}")
        self.minsize(min_w, min_h)
        self.configure(bg=BG)
        apply_icon(self)

        self.events: queue.Queue[tuple[str, Any]] = queue.Queue()
        self.context = Context.make(self, store if store is not None else Store(),
                                    self.events.put, self.show)
        self.store = self.context.store
        self.faults = self.context.faults
        # Faults of worker threads land in flasher.log too, while this window lives.
        self.thread_hook = threading.excepthook
        threading.excepthook = self.thread_fault
        self.set_aside_warned: Path | None = None
        self.discovery = Discovery(self.context)
        self.pages: dict[str, Page] = {}
        self.current = pages[0].title
        self.navbuttons: dict[str, tk.Button] = {}

        self.style = style_setup(self)
        self.protocol("WM_DELETE_WINDOW", self.close)
        # A maximised window reports the screen's size: its normal one is kept from before.
        self.normal_window: Geometry | None = None
        self.bind("<Configure>", self.window_configured, add="+")

        self.build_navigation()
        area = tk.Frame(self, bg=BG)
        area.pack(side="left", fill="both", expand=True)
        ring = px(self, NAV_FOCUS_RING)
        for entry in pages:
            name = entry.title
            button = tk.Button(self.nav, text=name, anchor="w", padx=px(self, 18) - ring,
                               pady=px(self, 11) - ring, borderwidth=0, relief="flat",
                               highlightthickness=ring, highlightcolor=GOLD, takefocus=1,
                               font=(FONT, 10), cursor="hand2",
                               command=lambda name=name: self.show(name))
            button.pack(fill="x", padx=px(self, 10), pady=px(self, 1))
            self.navbuttons[name] = button
            self.pages[name] = entry.page(area, self.context)
        self.context.provide("keep-session", self.keep_session)
        self.show(self.current)
        self.bind_keys()
        self.restore_session()

        self.after(50, self.drain)
        self.after(100, lambda: self.context.request("scan"))
        self.notice_set_aside()

    def notice_set_aside(self) -> None:
        """Warn once about each damaged database the store set aside: at start, or later on
        any thread when a database that was locked at start turns out damaged."""
        kept = self.store.set_aside
        if kept is not None and kept != self.set_aside_warned:
            self.set_aside_warned = kept
            self.after_idle(self.warn_set_aside, kept)  # the box must not hold up the drain

    def warn_set_aside(self, kept: Path) -> None:
        self.context.dialogs.warning("History", self.store.set_aside_notice(kept))

    def build_navigation(self) -> None:
        self.nav = tk.Frame(self, bg=SIDE, width=px(self, NAV_WIDTH))
        self.nav.pack(side="left", fill="y")
        self.nav.pack_propagate(False)
        brand = tk.Frame(self.nav, bg=SIDE)
        brand.pack(fill="x", padx=px(self, 20), pady=pad(self, 28, 24))
        self.brand_image = self.load_brand_image()
        if self.brand_image is not None:
            tk.Label(brand, image=self.brand_image, bg=SIDE).pack(anchor="w", pady=pad(self, 0, 8))
        tk.Label(brand, text="TUFTWILLOW", bg=SIDE, fg=GOLD,
                 font=(FONT, 11, "bold")).pack(anchor="w")
        tk.Label(brand, text="Flasher", bg=SIDE, fg=FG,
                 font=(FONT, 23, "bold")).pack(anchor="w", pady=pad(self, 0, 4))

    def load_brand_image(self) -> tk.PhotoImage | None:
        path = brand_path("tuftwillow.png")
        if not path.is_file():
            return None
        try:
            image = tk.PhotoImage(master=self, file=str(path))
            # Keep every k-th pixel so the mark shows about 48 pixels wide at 96 DPI.
            return image.subsample(max(1, image.width() // px(self, 48)))
        except tk.TclError:
            return None

    def show(self, name: str) -> None:
        for page in self.pages.values():
            page.pack_forget()
        for button in self.navbuttons.values():
            nav_colours(button, selected=False)
        self.pages[name].pack(fill="both", expand=True)
        nav_colours(self.navbuttons[name], selected=True)
        self.current = name
        self.pages[name].on_show()

    def bind_keys(self) -> None:
        """Window-wide keys; dialogs and the log viewer are other windows and keep theirs."""
        for number, name in enumerate(self.pages, start=1):
            self.bind(f"<Control-Key-{number}>", lambda _event, name=name: self.show(name))
        for key in ("<Return>", "<KP_Enter>"):
            self.bind(key, press_focused_button)
        # A page's own keys act while it is in front.
        keys = {key for page in self.pages.values() for key in page.shortcuts()}
        for key in sorted(keys):
            self.bind(key, lambda _event, key=key: self.page_key(key))

    def page_key(self, key: str) -> None:
        action = self.pages[self.current].shortcuts().get(key)
        if action is not None:
            action()

    def drain(self) -> None:
        """One pass over the event queue; a failing handler is reported and draining goes on."""
        try:
            ends = time.perf_counter() + DRAIN_TIME
            for _ in range(DRAIN_BATCH):
                try:
                    kind, value = self.events.get_nowait()
                except queue.Empty:
                    break
                for handler in list(self.context.listeners.get(kind, ())):
                    try:
                        handler(value)
                    except Exception as exc:  # one bad event must not stall the job's "done"
                        self.report_failure(kind, exc)
                if time.perf_counter() > ends:
                    break
            self.notice_set_aside()
        finally:
            self.after(DRAIN_MS, self.drain)

    def report_failure(self, kind: str, exc: Exception) -> None:
        self.context.announce("internal", self.faults.user_text(
            exc, f"while handling the event {kind!r}"))

    def report_callback_exception(self, exc_type, exc, tb) -> None:
        """Tk's hook for a failing callback (a button, a timer, a key binding)."""
        text = self.faults.user_text(exc, "in a window callback")
        self.context.dialogs.error("TuftWillow Flasher", text)

    def thread_fault(self, args: threading.ExceptHookArgs) -> None:
        """A worker thread died of a fault: logged, and the window says so from its queue."""
        if issubclass(args.exc_type, SystemExit):
            return
        name = args.thread.name if args.thread is not None else "?"
        self.events.put(("internal", self.faults.user_text(args.exc_value, f"in thread {name}")))

    # --- the remembered session ----------------------------------------------------------

    def restore_session(self) -> None:
        """Take over every saved value that still fits; the rest keeps its default."""
        saved = session.parse(self.context.settings.get(session.KEY), tuple(self.pages))
        restore_window(self, saved.window)
        if saved.maximized:
            maximize(self)
        for page in self.pages.values():
            page.restore(saved)
        if saved.page is not None:
            self.show(saved.page)

    def capture_session(self) -> Session:
        parts: dict[str, Any] = {}
        for page in self.pages.values():
            parts.update(page.remembered())
        maximized = is_maximized(self)
        return Session(
            page=next((name for name, page in self.pages.items() if page.shown), None),
            window=(self.normal_window if maximized and self.normal_window is not None
                    else geometry_of(self.wm_geometry())),
            maximized=maximized, **parts)

    def window_configured(self, event: tk.Event) -> None:
        if event.widget is self and not is_maximized(self):
            self.normal_window = geometry_of(self.wm_geometry())

    def keep_session(self) -> None:
        """Put the current session into the settings and save them (failures pass up)."""
        self.context.settings[session.KEY] = session.dump(self.capture_session())
        self.context.save_settings()

    def close(self) -> None:
        if self.context.busy:
            self.context.dialogs.warning(
                "Operation in progress",
                "Wait until the active programming operation finishes safely.")
            return
        for page in self.pages.values():
            page.on_close()
        try:
            self.keep_session()
        except StorageError as exc:
            self.context.dialogs.error("Settings", f"Settings could not be saved: {exc}")
        self.destroy()

    def destroy(self) -> None:
        if threading.excepthook == self.thread_fault:
            threading.excepthook = self.thread_hook
        cancel_timers(self)
        super().destroy()


def nav_colours(button: tk.Button, selected: bool) -> None:
    """The selected page's button stays ACCENT under the mouse; the ring is hidden unfocused."""
    back, text, active = (ACCENT, WHITE, ACCENT) if selected else (SIDE, FG, FIELD)
    button.configure(bg=back, fg=text, activebackground=active, activeforeground=text,
                     highlightbackground=back)


def press_focused_button(event: tk.Event) -> None:
    """Enter presses the focused button, as Space does by the buttons' own bindings."""
    if isinstance(event.widget, (tk.Button, ttk.Button)):
        event.widget.invoke()
