"""Serial Monitor page: open a port, show what arrives, send lines, save the view.

Reading is polled on the interface thread; the port never waits, so a poll costs at
most one non-blocking read of 4096 bytes.
"""

from __future__ import annotations

import importlib
import tkinter as tk
from tkinter import messagebox, ttk

from tuftwillow.errors import DeviceError
from tuftwillow.ui.dialogs import serial_log_name
from tuftwillow.ui.widgets import body, header, pad, put, px, row, textview

POLL_MS = 70
READ_MAX = 4096
WRITE_TIMEOUT = 0.3


def shown(data: bytes, hexmode: bool) -> str:
    """What one read looks like in the view: one hex line per read, or decoded text."""
    if hexmode:
        return data.hex(" ") + "\n"
    # Each read is decoded alone: a character split across reads shows as U+FFFD.
    return data.decode("utf-8", "replace")


class MonitorPage:
    """Mixin for the main window: the Serial Monitor page and its port."""

    serial_combo: ttk.Combobox
    serial_log: tk.Text

    def serial_page(self, frame: tk.Frame) -> None:
        header(frame, "Serial Monitor")
        page = body(frame)

        line = row(page)
        # Narrow by request: it takes the room the buttons leave, also on a small screen.
        self.serial_combo = ttk.Combobox(line, textvariable=self.serial_port, state="readonly",
                                         width=8)
        self.serial_combo.pack(side="left", fill="x", expand=True)
        ttk.Entry(line, textvariable=self.baud, width=10).pack(side="left", padx=px(line, 8))
        ttk.Button(line, text="Open", command=self.connect).pack(side="left")
        ttk.Button(line, text="Close", command=self.disconnect).pack(side="left", padx=px(line, 5))

        line = row(page)
        ttk.Checkbutton(line, text="HEX display", variable=self.hexmode).pack(side="left")
        ttk.Checkbutton(line, text="Append newline", variable=self.newline).pack(
            side="left", padx=px(line, 15))
        ttk.Button(line, text="Save log", command=self.save_serial).pack(side="right")

        self.serial_log = textview(page, 8)

        line = row(page)
        # At the bottom before the view in packing order: a short window shrinks the view.
        line.pack_configure(side="bottom", before=self.serial_log.master)
        # `send` shadows Tk's interpreter messaging method of that name: the window lists
        # this class before tk.Tk among its bases.
        entry = ttk.Entry(line, textvariable=self.sendtext)
        entry.pack(side="left", fill="x", expand=True)
        entry.bind("<Return>", lambda _event: self.send())
        ttk.Button(line, text="Send", command=self.send).pack(side="left", padx=pad(line, 8, 0))

    def connect(self) -> None:
        if self.busy:
            messagebox.showwarning("Busy", "Flash operation in progress", parent=self)
            return
        if self.serial is not None:
            return
        try:
            serial = importlib.import_module("serial")
            chosen = self.serial_port.get()
            device = next((d for d in self.devices if d.label == chosen), None)
            if device is None:
                raise DeviceError("Select a serial port")
            baud = int(self.baud.get())
            self.serial = serial.Serial(device.port, baud, timeout=0, write_timeout=WRITE_TIMEOUT)
        except (ImportError, DeviceError, ValueError, OSError) as exc:
            messagebox.showerror("Serial Monitor", str(exc), parent=self)
            return
        put(self.serial_log, f"\n[Open {device.port}]\n")

    def disconnect(self) -> None:
        if self.serial is None:
            return
        port, self.serial = self.serial, None
        try:
            port.close()
        except OSError:
            pass  # the port is forgotten either way
        put(self.serial_log, "\n[Closed]\n")

    def poll_serial(self) -> None:
        try:
            if self.serial is not None:
                try:
                    data = self.serial.read(READ_MAX)
                except OSError as exc:
                    put(self.serial_log, f"\n{exc}\n")
                    self.disconnect()
                else:
                    if data:
                        put(self.serial_log, shown(data, self.hexmode.get()))
        finally:
            self.after(POLL_MS, self.poll_serial)

    def send(self) -> None:
        if self.serial is None:
            return
        data = self.sendtext.get().encode("utf-8") + (b"\n" if self.newline.get() else b"")
        try:
            self.serial.write(data)
        except OSError as exc:
            put(self.serial_log, f"\n{exc}\n")
            return
        self.sendtext.set("")

    def save_serial(self) -> None:
        path = self.ask_save("Save serial log", serial_log_name(), ".txt")
        if not path:
            return
        try:
            # "end-1c" drops Tk's own trailing newline; the file gets exactly one.
            with open(path, "w", encoding="utf-8") as out:
                out.write(self.serial_log.get("1.0", "end-1c") + "\n")
        except OSError as exc:
            messagebox.showerror("Save serial log", str(exc), parent=self)
