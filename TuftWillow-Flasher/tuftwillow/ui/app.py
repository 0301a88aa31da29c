"""The main window: start-up, navigation, shared state, the event queue and closing."""

from __future__ import annotations

import queue
import threading
import tkinter as tk
from collections.abc import Callable
from pathlib import Path
from tkinter import messagebox, ttk
from typing import Any

from tuftwillow.branding import apply_icon, brand_path
from tuftwillow.errors import StorageError
from tuftwillow.report import FaultLog
from tuftwillow.jobs import Outbox
from tuftwillow.storage import Store
from tuftwillow.ui.dialogs import FileDialogs
from tuftwillow.ui.discovery import DevicesPage
from tuftwillow.ui.flash import METHODS, FlashPage
from tuftwillow.ui.monitor import MonitorPage
from tuftwillow.ui.pages import InfoPages
from tuftwillow.ui.session import SessionKeeper
from tuftwillow.ui.widgets import (ACCENT, BG, FG, FIELD, FONT, GOLD, SIDE, WHITE, pad, px,
                                   scale_factor, style_setup)

__all__ = ["App", "METHODS", "window_size"]

PAGES = ("Flash", "Devices", "Firmware Tools", "Serial Monitor", "Toolchains", "History",
         "Settings")
NAV_WIDTH = 205
NAV_FOCUS_RING = 2  # taken from the button's own padding, so its size stays as it was
DRAIN_BATCH = 120  # a chatty tool must not starve the window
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


class App(FlashPage, DevicesPage, MonitorPage, InfoPages, FileDialogs, SessionKeeper, tk.Tk):
    """The Tk root window with its seven pages; all state lives on the interface thread."""

    def __init__(self, store: Store | None = None) -> None:
        super().__init__()
        self.title("TuftWillow Flasher")
        width, height, min_w, min_h = window_size(float(self.tk.call("tk", "scaling")),
                                                  self.winfo_screenwidth(),
                                                  self.winfo_screenheight())
        self.geometry(f"{width}x{height}")
        self.minsize(min_w, min_h)
        self.configure(bg=BG)
        apply_icon(self)

        self.store = store if store is not None else Store()
        self.faults = FaultLog(self.store.root)
        # Faults of worker threads land in flasher.log too, while this window lives.
        self.thread_hook = threading.excepthook
        threading.excepthook = self.thread_fault
        self.set_aside_warned: Path | None = None
        self.settings: dict[str, Any] = self.store.settings()
        tools = self.settings.get("tools")
        self.overrides: dict[str, str] = tools if isinstance(tools, dict) else {}
        self.events: queue.Queue[tuple[str, Any]] = queue.Queue()
        self.outbox = Outbox(self.events.put)  # a job's output, merged while the window is behind
        self.devices: list = []
        self.busy = False
        self.runner = None
        self.serial = None
        self.job = None
        self.scan_running = False
        self.selected_identity = None
        self.board_requests: set = set()
        self.source_timer: str | None = None
        self.pages: dict[str, tk.Frame] = {}
        self.current = PAGES[0]
        self.navbuttons: dict[str, tk.Button] = {}
        self.handlers: dict[str, Callable[[Any], None]] = {
            "devices": self.on_devices, "board": self.on_board, "scan_error": self.on_scan_error,
            "phase": self.on_phase, "log": self.on_log, "done": self.on_done,
            "analysis": self.on_analysis, "firmware": self.on_firmware,
            "history": self.on_history,
            "internal": self.on_internal,
        }

        self.style = style_setup(self)
        self.protocol("WM_DELETE_WINDOW", self.close)

        self.source = tk.StringVar(self, "")
        self.method = tk.StringVar(self, METHODS[0])
        self.target = tk.StringVar(self, "auto")
        self.address = tk.StringVar(self, "")
        self.port = tk.StringVar(self, "")
        self.status = tk.StringVar(self, "Ready")
        self.trust = tk.BooleanVar(self, False)
        self.inspect_text = tk.StringVar(self, "Select a firmware file or project folder.")
        self.device_text = tk.StringVar(self, "No device selected")
        self.serial_port = tk.StringVar(self, "")
        self.baud = tk.StringVar(self, "115200")
        self.sendtext = tk.StringVar(self, "")
        self.hexmode = tk.BooleanVar(self, False)
        self.newline = tk.BooleanVar(self, True)
        self.timestamps = tk.BooleanVar(self, False)
        self.source.trace_add("write", lambda *_: self.source_changed())

        self.build_navigation()
        area = tk.Frame(self, bg=BG)
        area.pack(side="left", fill="both", expand=True)
        builders = (self.flash_page, self.devices_page, self.firmware_page, self.serial_page,
                    self.tools_page, self.history_page, self.settings_page)
        ring = px(self, NAV_FOCUS_RING)
        for name, build in zip(PAGES, builders):
            button = tk.Button(self.nav, text=name, anchor="w", padx=px(self, 18) - ring,
                               pady=px(self, 11) - ring, borderwidth=0, relief="flat",
                               highlightthickness=ring, highlightcolor=GOLD, takefocus=1,
                               font=(FONT, 10), cursor="hand2",
                               command=lambda name=name: self.show(name))
            button.pack(fill="x", padx=px(self, 10), pady=px(self, 1))
            self.navbuttons[name] = button
            page = tk.Frame(area, bg=BG)
            self.pages[name] = page
            build(page)
        self.show("Flash")
        self.bind_keys()
        self.restore_session()

        self.after(50, self.drain)
        self.after(100, self.scan)
        self.after(50, self.poll_serial)
        self.notice_set_aside()

    def notice_set_aside(self) -> None:
        """Warn once about each damaged database the store set aside: at start, or later on
        any thread when a database that was locked at start turns out damaged."""
        kept = self.store.set_aside
        if kept is not None and kept != self.set_aside_warned:
            self.set_aside_warned = kept
            self.after_idle(self.warn_set_aside, kept)  # the box must not hold up the drain

    def warn_set_aside(self, kept: Path) -> None:
        messagebox.showwarning("History", self.store.set_aside_notice(kept), parent=self)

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
        if name == "History":
            self.load_history()
        elif name == "Toolchains":
            self.refresh_tools()

    def bind_keys(self) -> None:
        """Window-wide keys; dialogs and the log viewer are other windows and keep theirs."""
        for number, name in enumerate(PAGES, start=1):
            self.bind(f"<Control-Key-{number}>", lambda _event, name=name: self.show(name))
        for key in ("<Return>", "<KP_Enter>"):
            self.bind(key, press_focused_button)
        for key in ("<Control-o>", "<Control-O>"):
            self.bind(key, lambda _event: self.on_page(("Flash",), lambda: self.choose(False)))
        self.bind("<F5>", lambda _event: self.on_page(("Flash", "Devices"), self.scan))

    def on_page(self, names: tuple[str, ...], action: Callable[[], None]) -> None:
        if self.current in names:
            action()

    def drain(self) -> None:
        """One pass over the event queue; a failing handler is reported and draining goes on."""
        try:
            for _ in range(DRAIN_BATCH):
                try:
                    kind, value = self.events.get_nowait()
                except queue.Empty:
                    break
                handler = self.handlers.get(kind)
                if handler is None:
                    continue
                try:
                    handler(value)
                except Exception as exc:  # one bad event must not stall the job's "done"
                    self.report_failure(kind, exc)
            self.notice_set_aside()
        finally:
            self.after(DRAIN_MS, self.drain)

    def report_failure(self, kind: str, exc: Exception) -> None:
        self.log_writer.line(self.faults.user_text(exc, f"while handling the event {kind!r}"))

    def report_callback_exception(self, exc_type, exc, tb) -> None:
        """Tk's hook for a failing callback (a button, a timer, a key binding)."""
        text = self.faults.user_text(exc, "in a window callback")
        messagebox.showerror("TuftWillow Flasher", text, parent=self)

    def thread_fault(self, args: threading.ExceptHookArgs) -> None:
        """A worker thread died of a fault: logged, and the window says so from its queue."""
        if issubclass(args.exc_type, SystemExit):
            return
        name = args.thread.name if args.thread is not None else "?"
        self.events.put(("internal", self.faults.user_text(args.exc_value, f"in thread {name}")))

    def on_internal(self, text: str) -> None:
        self.log_writer.line(text)

    def save_settings(self) -> None:
        self.settings["tools"] = self.overrides
        self.store.save(self.settings)

    def close(self) -> None:
        if self.busy:
            messagebox.showwarning("Operation in progress",
                                   "Wait until the active programming operation finishes safely.",
                                   parent=self)
            return
        self.disconnect()
        try:
            self.keep_session()
        except StorageError as exc:
            messagebox.showerror("Settings", f"Settings could not be saved: {exc}", parent=self)
        self.destroy()

    def destroy(self) -> None:
        if threading.excepthook == self.thread_fault:
            threading.excepthook = self.thread_hook
        # Pending timers would otherwise fire into a deleted interpreter state.
        # Cancelled in Tcl: some are Tk's own (a button pressed by Space ends 100 ms later),
        # which tkinter's after_cancel cannot take apart; destroy frees the Python callbacks.
        for timer in self.tk.splitlist(self.tk.call("after", "info")):
            self.tk.call("after", "cancel", timer)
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
