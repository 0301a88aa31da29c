"""Devices page: the serial devices and debug probes the last scan listed."""

from __future__ import annotations

import tkinter as tk
from tkinter import ttk

from tuftwillow import rp2
from tuftwillow.texts import NO_VALUE, device_count, usb_id
from tuftwillow.ui.context import Context
from tuftwillow.ui.page import Page
from tuftwillow.ui.widgets import body, header, label, pad, px, table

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
        # Packed before the table so a short window never hides it.
        ttk.Button(page, text="Select for flashing", command=self.use_device).pack(
            side="bottom", anchor="e", pady=px(page, 10))
        self.dev_tree = table(page, DEVICE_COLUMNS)
        context.listen("device-list", self.on_device_list)
        context.listen("scan-failed", self.dev_status.set)

    def shortcuts(self) -> dict:
        return {"<F5>": lambda: self.context.request("scan")}

    def on_device_list(self) -> None:
        found = self.context.devices
        self.dev_tree.delete(*self.dev_tree.get_children())
        for index, device in enumerate(found):  # a probe without a port has no port name
            self.dev_tree.insert("", "end", iid=str(index), values=(
                device.port or NO_VALUE, rp2.board_name(device) or device.interface,
                usb_id(device),
                device.serial or NO_VALUE, device.probe or NO_VALUE))
        self.dev_status.set(device_count(found))

    def use_device(self) -> None:
        if self.context.busy:
            return
        selection = self.dev_tree.selection()
        if not selection:
            return
        device = self.context.devices[int(selection[0])]
        self.context.request("flash-device", device)
        self.context.show("Flash")
