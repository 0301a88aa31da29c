"""Serial Monitor page: open a port, show what arrives, send lines, save the view.

Reading is polled on the interface thread; the port never waits, so a poll costs at
most one non-blocking read of 4096 bytes.
"""

from __future__ import annotations

import codecs
import importlib
import tkinter as tk
from tkinter import messagebox, ttk

from tuftwillow.errors import DeviceError
from tuftwillow.ui.dialogs import serial_log_name
from tuftwillow.ui.widgets import Writer, body, header, pad, px, row, textview

POLL_MS = 70
READ_MAX = 4096
WRITE_TIMEOUT = 0.3
# "Save log" saves what arrived, as it arrived, up to this many characters (the newest).
SAVED_LIMIT = 4_000_000


class Received:
    """What arrived since the page was built, as written (CR, escape sequences and all),
    bounded to the newest SAVED_LIMIT characters."""

    def __init__(self) -> None:
        self.parts: list[str] = []
        self.size = 0

    def add(self, text: str) -> None:
        self.parts.append(text)
        self.size += len(text)
        if self.size > SAVED_LIMIT:
            kept = "".join(self.parts)[-SAVED_LIMIT // 2:]
            self.parts, self.size = [kept], len(kept)

    def text(self) -> str:
        return "".join(self.parts)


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
        self.serial_writer = Writer(self.serial_log)
        self.serial_received = Received()
        self.serial_decoder = codecs.getincrementaldecoder("utf-8")("replace")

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
        self.serial_decoder.reset()  # a character cut by an earlier close is not continued
        self.serial_show(f"\n[Open {device.port}]\n")

    def disconnect(self) -> None:
        if self.serial is None:
            return
        port, self.serial = self.serial, None
        try:
            port.close()
        except OSError:
            pass  # the port is forgotten either way
        self.serial_show("\n[Closed]\n")

    def poll_serial(self) -> None:
        try:
            if self.serial is not None:
                try:
                    data = self.serial.read(READ_MAX)
                except OSError as exc:
                    self.serial_show(f"\n{exc}\n")
                    self.disconnect()
                else:
                    if data:
                        self.serial_arrived(data)
        finally:
            self.after(POLL_MS, self.poll_serial)

    def serial_arrived(self, data: bytes) -> None:
        """One read: a hex line of its own, or text through the terminal view."""
        if self.hexmode.get():
            self.serial_received.add(data.hex(" ") + "\n")
            self.serial_writer.line(data.hex(" "))
        else:
            self.serial_show(self.serial_decoder.decode(data))

    def serial_show(self, text: str) -> None:
        self.serial_received.add(text)
        self.serial_writer.write(text)

    def send(self) -> None:
        if self.serial is None:
            return
        data = self.sendtext.get().encode("utf-8") + (b"\n" if self.newline.get() else b"")
        try:
            self.serial.write(data)
        except OSError as exc:
            self.serial_show(f"\n{exc}\n")
            return
        self.sendtext.set("")

    def save_serial(self) -> None:
        path = self.ask_save("Save serial log", serial_log_name(), ".txt")
        if not path:
            return
        try:
            # What arrived, unchanged: no line end is translated or added.
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(self.serial_received.text())
        except OSError as exc:
            messagebox.showerror("Save serial log", str(exc), parent=self)
