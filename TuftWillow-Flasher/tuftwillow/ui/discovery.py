"""Live serial-port discovery, Arduino board identification and the Devices page."""

from __future__ import annotations

import queue
import threading
import tkinter as tk
from tkinter import ttk

from tuftwillow import autodetect, devices
from tuftwillow.texts import NO_VALUE, interface, port_count, usb_id
from tuftwillow.ui.widgets import body, header, label, pad, px, table

SCAN_INTERVAL_MS = 1800
DEVICE_COLUMNS = (  # column, heading, width
    ("port", "Port", 90),
    ("desc", "Interface", 255),
    ("id", "VID:PID", 110),
    ("serial", "Serial number", 140),
)


def scan_worker(events: queue.Queue) -> None:
    try:
        events.put(("devices", devices.discover()))
    except Exception as exc:  # the window decides what the user sees of it
        events.put(("scan_error", exc))


def board_worker(events: queue.Queue, identity: tuple, port: str, overrides: dict) -> None:
    try:
        fqbn = autodetect.detect_arduino(port, overrides)
    except Exception:  # a hint: any failure just means no answer
        fqbn = ""
    events.put(("board", (identity, fqbn)))


class DevicesPage:
    """Mixin for the main window: discovery and the Devices page."""

    def devices_page(self, frame: tk.Frame) -> None:
        header(frame, "Devices")
        page = body(frame)
        self.labels_seen: set[str] = set()  # every device label a scan has listed
        self.dev_status = tk.StringVar(self, "Starting discovery")
        label(page, self.dev_status).pack_configure(pady=pad(page, 0, 10))
        # Packed before the table so a short window never hides it.
        ttk.Button(page, text="Select for flashing", command=self.use_device).pack(
            side="bottom", anchor="e", pady=px(page, 10))
        self.dev_tree = table(page, DEVICE_COLUMNS)

    def scan(self) -> None:
        if self.scan_running or self.busy:
            return
        self.scan_running = True
        threading.Thread(target=scan_worker, args=(self.events,), daemon=True).start()

    def on_devices(self, found: list) -> None:
        if self.busy:
            self.scan_running = False
            return
        self.update_devices(found)

    def update_devices(self, found: list) -> None:
        self.scan_running = False
        self.devices = list(found)
        self.claim_saved_ports()  # the first scan may bring back the saved choices
        chosen = self.port.get()
        labels = [device.label for device in self.devices]
        self.ports.configure(values=labels)
        self.serial_combo.configure(values=labels)
        kept = any(d.label == chosen and d.identity == self.selected_identity
                   for d in self.devices)
        if not kept:
            unique = autodetect.unique_device(self.devices)
            self.port.set(unique.label if unique is not None else "")
            self.port_selected()
        elif self.chosen_method().identifies_board and not self.target.get():
            self.request_board()
        # A typed port name is the user's own and stays; a listed device that went away goes.
        self.labels_seen.update(labels)
        watched = self.serial_port.get()
        if watched in self.labels_seen and watched not in labels and self.serial is None:
            self.serial_port.set("")
        self.dev_tree.delete(*self.dev_tree.get_children())
        for device in self.devices:
            self.dev_tree.insert("", "end", values=(device.port, interface(device),
                                                    usb_id(device), device.serial or NO_VALUE))
        self.dev_status.set(port_count(len(self.devices)))
        self.after(SCAN_INTERVAL_MS, self.scan)

    def on_scan_error(self, exc: Exception) -> None:
        self.scan_running = False
        message = self.faults.user_text(exc, "while listing serial devices")
        self.dev_status.set(message)
        self.device_text.set(message)
        self.after(SCAN_INTERVAL_MS, self.scan)

    def port_selected(self) -> None:
        device = next((d for d in self.devices if d.label == self.port.get()), None)
        self.selected_identity = device.identity if device is not None else None
        if device is None:
            self.device_text.set("No device selected")
        else:
            self.device_text.set(f"{autodetect.interface_hint(device)} · "
                                 f"Serial: {device.serial or 'unknown'}")
        self.request_board()

    def request_board(self) -> None:
        if self.busy or not self.chosen_method().identifies_board:
            return
        device = next((d for d in self.devices if d.identity == self.selected_identity), None)
        if device is None or device.identity in self.board_requests:
            return
        self.board_requests.add(device.identity)
        threading.Thread(target=board_worker,
                         args=(self.events, device.identity, device.port, dict(self.overrides)),
                         daemon=True).start()

    def on_board(self, answer: tuple) -> None:
        identity, fqbn = answer
        self.board_requests.discard(identity)
        if (not self.busy and identity == self.selected_identity
                and self.chosen_method().identifies_board and fqbn and not self.target.get()):
            self.target.set(fqbn)

    def use_device(self) -> None:
        if self.busy:
            return
        selection = self.dev_tree.selection()
        if not selection:
            return
        port = self.dev_tree.set(selection[0], "port")
        device = next((d for d in self.devices if d.port == port), None)
        if device is None:
            return
        self.port.set(device.label)
        self.port_selected()
        self.show("Flash")
