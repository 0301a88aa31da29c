"""Devices page: the serial devices and debug probes the last scan listed, and the jobs on
a board's whole flash (save, erase)."""

from __future__ import annotations

import threading
import tkinter as tk
from collections.abc import Callable
from pathlib import Path
from tkinter import ttk

from tuftwillow import methods, rp2
from tuftwillow.devices import NO_VALUE, Device
from tuftwillow.engine import Plan
from tuftwillow.errors import FlasherError
from tuftwillow.texts import device_count, usb_id
from tuftwillow.ui.context import Context
from tuftwillow.ui.dialogs import flash_name
from tuftwillow.ui.page import Page
from tuftwillow.ui.widgets import body, buttons_below, header, label, pad, px, table

SAVE = "Save flash\u2026"
ERASE = "Erase flash\u2026"
NO_BOARD_JOB = ("Save flash and Erase flash work on an Espressif board's serial port; a debug "
                "probe or a Raspberry Pi board is programmed from the Flash page.")

DEVICE_COLUMNS = (  # column, heading, width
    ("port", "Port", 90),
    ("desc", "Interface", 255),
    ("id", "VID:PID", 110),
    ("serial", "Serial number", 215),  # a probe's serial number may be 24 characters
    ("probe", "Debug probe", 100),
)


class DevicesPage(Page):
    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        header(self, "Devices")
        page = body(self)
        self.dev_status = tk.StringVar(self, "Starting discovery")
        label(page, self.dev_status).pack_configure(pady=pad(page, 0, 10))
        self.dev_tree = table(page, DEVICE_COLUMNS)
        bar = buttons_below(page, self.dev_tree)  # a short window never hides it
        bar.frame.pack_configure(pady=px(page, 10))
        self.board_buttons = [ttk.Button(bar.frame, text=SAVE, command=self.save_flash),
                              ttk.Button(bar.frame, text=ERASE, command=self.erase_flash)]
        for number, button in enumerate(self.board_buttons):
            bar.add(button, gap=7 if number else 0)
        bar.add(ttk.Button(bar.frame, text="Select for flashing", command=self.use_device),
                side="right")
        self.asking: Device | None = None  # the board asked for its chip before a board job
        self.listed: list[Device] = []  # the devices the table's rows show, by row
        context.listen("device-list", self.on_device_list)
        context.listen("scan-failed", self.dev_status.set)
        context.listen("board-chip", self.on_board_chip)

    def shortcuts(self) -> dict:
        return {"<F5>": lambda: self.context.request("scan")}

    def on_device_list(self) -> None:
        found = self.context.devices
        selection = self.dev_tree.selection()
        # The selected device stays selected through every scan that still lists it.
        chosen = self.listed[int(selection[0])].identity if selection else None
        self.dev_tree.delete(*self.dev_tree.get_children())
        for index, device in enumerate(found):  # a probe without a port has no port name
            self.dev_tree.insert("", "end", iid=str(index), values=(
                device.port or NO_VALUE, rp2.board_name(device) or device.interface,
                usb_id(device),
                device.serial or NO_VALUE, device.probe or NO_VALUE))
        self.listed = list(found)
        again = [str(i) for i, device in enumerate(found) if device.identity == chosen]
        if again:
            self.dev_tree.selection_set(again[0])
            self.dev_tree.focus(again[0])
        self.dev_status.set(device_count(found))

    def selected_device(self) -> Device | None:
        if self.context.busy or self.asking is not None:
            return None
        selection = self.dev_tree.selection()
        if not selection:
            return None
        return self.listed[int(selection[0])]

    def use_device(self) -> None:
        device = self.selected_device()
        if device is None:
            return
        self.context.request("flash-device", device)
        self.context.show("Flash")

    def board_device(self, title: str) -> Device | None:
        """The selected serial board: a debug probe's or a Pico's jobs are the Flash page's,
        which the user is told rather than left with a button that does nothing."""
        device = self.selected_device()
        if device is not None and (device.probe or not device.port or rp2.board_name(device)):
            self.context.dialogs.warning(title, NO_BOARD_JOB)
            return None
        return device

    def save_flash(self) -> None:
        method, device = methods.board_jobs(), self.board_device(SAVE)
        if method is None or device is None:
            return
        path = self.context.dialogs.ask_save("Save flash", flash_name(), ".bin")
        if not path:
            return
        overrides = dict(self.context.overrides)
        self.ask_chip(method, device, SAVE,
                      lambda chip: method.save(method, device, chip, Path(path), overrides))

    def erase_flash(self) -> None:
        method, device = methods.board_jobs(), self.board_device(ERASE)
        if method is None or device is None:
            return
        overrides = dict(self.context.overrides)
        self.ask_chip(method, device, ERASE,
                      lambda chip: method.erase(method, device, chip, overrides))

    def ask_chip(self, method: methods.Method, device: Device, title: str,
                 make: Callable[[str], Plan]) -> None:
        """Ask the board for its chip on a worker; the confirmation names it."""
        self.asking = device
        for button in self.board_buttons:
            button.configure(state="disabled")
        self.dev_status.set(f"Asking the board on {device.port} for its chip")
        self.context.announce("job-starting")  # the monitor lets go of the port
        overrides = dict(self.context.overrides)

        def work() -> None:
            try:
                chip = method.identify(device, overrides)
            except Exception as exc:  # the window decides what the user sees of it
                chip = exc
            self.context.post(("board-chip", (device, title, make, chip)))

        threading.Thread(target=work, daemon=True).start()

    def on_board_chip(self, answer: tuple) -> None:
        device, title, make, chip = answer
        self.asking = None
        for button in self.board_buttons:
            button.configure(state="normal")
        self.dev_status.set(device_count(self.context.devices))
        try:
            if isinstance(chip, Exception):
                raise chip
            plan = make(chip)
        except FlasherError as exc:
            self.context.announce("job-ended")
            self.context.dialogs.error(title, str(exc))
            return
        except Exception as exc:  # noqa: BLE001 - internal faults go to the fault log
            self.context.announce("job-ended")
            self.context.dialogs.error(title, self.context.faults.user_text(exc, title))
            return
        if not self.context.request("run-plan", plan):
            self.context.announce("job-ended")
