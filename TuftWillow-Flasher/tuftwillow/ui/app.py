"""The main window: start-up, navigation, shared state, the event queue and closing."""

from __future__ import annotations

import queue
import sys
import tkinter as tk
import traceback
from collections.abc import Callable
from tkinter import messagebox
from typing import Any

from tuftwillow.branding import apply_icon, brand_path
from tuftwillow.errors import StorageError
from tuftwillow.storage import Store
from tuftwillow.ui.dialogs import FileDialogs
from tuftwillow.ui.discovery import DevicesPage
from tuftwillow.ui.flash import METHODS, FlashPage
from tuftwillow.ui.monitor import MonitorPage
from tuftwillow.ui.pages import InfoPages
from tuftwillow.ui.widgets import ACCENT, BG, FG, FIELD, FONT, GOLD, SIDE, WHITE, put, style_setup

__all__ = ["App", "METHODS", "window_size"]

PAGES = ("Flash", "Devices", "Firmware Tools", "Serial Monitor", "Toolchains", "History",
         "Settings")
NAV_WIDTH = 205
DRAIN_BATCH = 120  # a chatty tool must not starve the window
DRAIN_MS = 60


def window_size(scaling: float, screen_w: int, screen_h: int) -> tuple[int, int, int, int]:
    """Initial (width, height) scaled by display DPI, then the unscaled (min width, min height).

    `scaling` is Tk's pixels per point; 96 DPI is 96/72 of them.
    """
    scale = max(1.0, scaling / (96 / 72))
    return (min(int(1120 * scale), screen_w - 80), min(int(760 * scale), screen_h - 100),
            min(890, screen_w - 60), min(660, screen_h - 90))


class App(FlashPage, DevicesPage, MonitorPage, InfoPages, FileDialogs, tk.Tk):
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
        self.settings: dict[str, Any] = self.store.settings()
        tools = self.settings.get("tools")
        self.overrides: dict[str, str] = tools if isinstance(tools, dict) else {}
        self.events: queue.Queue[tuple[str, Any]] = queue.Queue()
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
        self.navbuttons: dict[str, tk.Button] = {}
        self.handlers: dict[str, Callable[[Any], None]] = {
            "devices": self.on_devices, "board": self.on_board, "scan_error": self.on_scan_error,
            "phase": self.on_phase, "log": self.on_log, "done": self.on_done,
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
        self.source.trace_add("write", lambda *_: self.source_changed())

        self.build_navigation()
        area = tk.Frame(self, bg=BG)
        area.pack(side="left", fill="both", expand=True)
        builders = (self.flash_page, self.devices_page, self.firmware_page, self.serial_page,
                    self.tools_page, self.history_page, self.settings_page)
        for name, build in zip(PAGES, builders):
            button = tk.Button(self.nav, text=name, anchor="w", padx=18, pady=11, borderwidth=0,
                               relief="flat", highlightthickness=0, takefocus=0, bg=SIDE, fg=FG,
                               activebackground=FIELD, activeforeground=FG, font=(FONT, 10),
                               cursor="hand2", command=lambda name=name: self.show(name))
            button.pack(fill="x", padx=10, pady=1)
            self.navbuttons[name] = button
            page = tk.Frame(area, bg=BG)
            self.pages[name] = page
            build(page)
        self.show("Flash")

        self.after(50, self.drain)
        self.after(100, self.scan)
        self.after(50, self.poll_serial)

    def build_navigation(self) -> None:
        self.nav = tk.Frame(self, bg=SIDE, width=NAV_WIDTH)
        self.nav.pack(side="left", fill="y")
        self.nav.pack_propagate(False)
        brand = tk.Frame(self.nav, bg=SIDE)
        brand.pack(fill="x", padx=20, pady=(28, 24))
        self.brand_image = self.load_brand_image()
        if self.brand_image is not None:
            tk.Label(brand, image=self.brand_image, bg=SIDE).pack(anchor="w", pady=(0, 8))
        tk.Label(brand, text="TUFTWILLOW", bg=SIDE, fg=GOLD,
                 font=(FONT, 11, "bold")).pack(anchor="w")
        tk.Label(brand, text="Flasher", bg=SIDE, fg=FG,
                 font=(FONT, 23, "bold")).pack(anchor="w", pady=(0, 4))

    def load_brand_image(self) -> tk.PhotoImage | None:
        path = brand_path("tuftwillow.png")
        if not path.is_file():
            return None
        try:
            image = tk.PhotoImage(master=self, file=str(path))
            # Keep every k-th pixel so the mark shows about 48 pixels wide.
            return image.subsample(max(1, image.width() // 48))
        except tk.TclError:
            return None

    def show(self, name: str) -> None:
        for page in self.pages.values():
            page.pack_forget()
        for button in self.navbuttons.values():
            button.configure(bg=SIDE, fg=FG)
        self.pages[name].pack(fill="both", expand=True)
        self.navbuttons[name].configure(bg=ACCENT, fg=WHITE)
        if name == "History":
            self.load_history()
        elif name == "Toolchains":
            self.refresh_tools()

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
        finally:
            self.after(DRAIN_MS, self.drain)

    def report_failure(self, kind: str, exc: Exception) -> None:
        if sys.stderr is not None:  # pythonw has no console
            traceback.print_exception(exc, file=sys.stderr)
        put(self.log, f"Internal error while handling {kind}: {exc}\n")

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
            self.save_settings()
        except StorageError as exc:
            messagebox.showerror("Settings", f"Settings could not be saved: {exc}", parent=self)
        self.destroy()

    def destroy(self) -> None:
        # Pending timers would otherwise fire into a deleted interpreter state.
        for timer in self.tk.splitlist(self.tk.call("after", "info")):
            self.after_cancel(timer)
        super().destroy()
