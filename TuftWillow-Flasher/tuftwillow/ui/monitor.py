"""Serial Monitor page: open a port, show what arrives, send lines, save the log.

A reader thread (`serialmon.PortReader`) takes whatever the port holds as soon as it
arrives; the page takes it from its inbox in bounded batches on each tick, so a fast board
never holds up the window, and "Save log" writes every byte the reader received.
"""

from __future__ import annotations

import codecs
import datetime
import importlib
import re
import time
import tkinter as tk
import tkinter.font as tkfont
from dataclasses import dataclass
from tkinter import ttk
from typing import Any

from tuftwillow.devices import BAUD_RATES, Device, baud_rate
from tuftwillow.errors import DeviceError
from tuftwillow.serialmon import (RECONNECT_SECONDS, Capture, HexRows, Inbox, LineEnding,
                                  PortReader, line_bytes, returned)
from tuftwillow.session import PortChoice, Session
from tuftwillow.ui.context import Context
from tuftwillow.ui.crashwatch import CrashWatch
from tuftwillow.ui.dialogs import serial_log_name
from tuftwillow.ui.page import Page
from tuftwillow.ui.plotview import PlotView
from tuftwillow.ui.widgets import Bar, Writer, body, header, label, pad, px, row, textview

POLL_MS = 30
# Bytes the view takes from its inbox per tick at most: the window stays answering however
# fast the board sends; what the view cannot keep up with, it leaves out and says so.
VIEW_BATCH = 32 << 10
WRITE_TIMEOUT = 0.3
REOPEN_SECONDS = 5.0
REOPEN_STEP_MS = 250
BAUD_ERROR = "Baud rate must be a whole number, for example 115200"
NO_PORT = "Open a serial port first"
PAUSED = "Paused \u2014 scroll to the end to follow"
REOPENED = "\n[Reopened after job]\n"
DECODED_HEADER = "[Decoded crash]"
RECONNECTED = "\n[Reconnected]\n"
DISCONNECTED = "The board was disconnected ({port})"
LEFT_OUT = "[{count:,} bytes not shown; Save log keeps every byte]"
STAMPED = "stamped"  # the view's tag for text shown with timestamps on

_PIECES = re.compile(r"\r|\n|[^\r\n]+")


def local_stamp() -> str:
    """The local time as the view shows it before a line: HH:MM:SS.mmm and a space."""
    now = datetime.datetime.now()
    return f"{now:%H:%M:%S}.{now.microsecond // 1000:03d} "


class LineStarts:
    """Puts a stamp before each line of a text stream as a terminal would show it.

    A line starts at the beginning, after LF, and after a lone CR (the next text redraws the
    line, so the redrawn line gets a stamp of its own); CR LF ends a line once, also when the
    two arrive in different chunks. The stream is followed whether or not anything is stamped,
    so switching stamps on mid-line stamps from the next line.
    """

    START, MIDDLE, CR = range(3)

    def __init__(self) -> None:
        self.mode = self.START

    def feed(self, text: str, stamp: str) -> str:
        out = []
        for piece in _PIECES.findall(text):
            if piece == "\n":
                if self.mode == self.START:
                    out.append(stamp)  # an empty line is a line too
                self.mode = self.START
            elif piece == "\r":
                if self.mode == self.START:
                    out.append(stamp)
                self.mode = self.CR
            elif self.mode != self.MIDDLE:
                out.append(stamp)
                self.mode = self.MIDDLE
            out.append(piece)
        return "".join(out)


@dataclass(frozen=True)
class Reopen:
    """The port a job closed, to be opened again once the job has ended."""

    port: str
    baud: int
    deadline: float = 0.0  # monotonic; set when the job ends


@dataclass(frozen=True)
class Away:
    """The board whose port failed under the monitor, watched for until `deadline`."""

    device: Device
    baud: int
    deadline: float


class MonitorPage(Page):
    """The Serial Monitor page and its port."""

    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        self.serial_port = tk.StringVar(self, "")
        self.baud = tk.StringVar(self, "115200")
        self.sendtext = tk.StringVar(self, "")
        self.hexmode = tk.BooleanVar(self, False)
        self.line_ending = tk.StringVar(self, LineEnding.LF.label)
        self.timestamps = tk.BooleanVar(self, False)
        self.plotting = tk.BooleanVar(self, False)
        self.serial = None  # the open port
        self.reader: PortReader | None = None
        self.inbox: Inbox | None = None
        self.capture = Capture()  # what "Save log" writes: every byte since "Open"
        self.position = 0  # bytes of the capture that the view has shown or left out
        self.left_out = 0  # of those, left out
        self.hex_rows: HexRows | None = None  # while the view shows HEX rows
        self.away: Away | None = None
        self.port_device = Device("", "")  # the device the user opened
        self.labels_seen: set[str] = set()  # every device label a scan has listed
        self.saved_port: PortChoice | None = None  # claimed on the first scan
        self.build()
        context.listen("device-list", self.on_device_list)
        context.listen("job-starting", self.yield_port)
        context.listen("job-ended", self.reopen_after_job)
        context.listen("job-source", self.crash.source_flashed)
        self.after(50, self.poll_serial)

    def build(self) -> None:
        header(self, "Serial Monitor")
        page = body(self)
        self.serial_status = tk.StringVar(self, "")
        self.serial_hint = tk.StringVar(self, "")
        self.serial_lines = LineStarts()
        self.reopen: Reopen | None = None
        self.hexmode.trace_add("write", lambda *_: self.view_kind_changed())
        self.timestamps.trace_add("write", lambda *_: self.stamps_changed())

        line = row(page)
        # Narrow by request: it takes the room the buttons leave, also on a small screen.
        # Typeable: a port the system does not list (a pty, a hub it misses) can be named.
        self.serial_combo = ttk.Combobox(line, textvariable=self.serial_port, width=8)
        self.serial_combo.pack(side="left", fill="x", expand=True)
        self.baud_combo = ttk.Combobox(line, textvariable=self.baud, width=8,
                                       values=[str(rate) for rate in BAUD_RATES])
        self.baud_combo.pack(side="left", padx=px(line, 8))
        ttk.Button(line, text="Open", command=self.connect).pack(side="left")
        # No gap after it: it ends where "Save log" and "Send" below it end.
        ttk.Button(line, text="Close", command=self.disconnect).pack(side="left",
                                                                      padx=pad(line, 5, 0))

        bar = Bar(page)  # a narrow window puts the buttons on a line of their own
        bar.add(ttk.Checkbutton(bar.frame, text="HEX display", variable=self.hexmode))
        bar.add(label(bar.frame, "Line ending"), gap=15)
        bar.add(ttk.Combobox(bar.frame, textvariable=self.line_ending, state="readonly", width=6,
                             values=[ending.label for ending in LineEnding]), gap=6,
                joined=True)
        bar.add(ttk.Checkbutton(bar.frame, text="Timestamps", variable=self.timestamps),
                gap=15)
        bar.add(ttk.Checkbutton(bar.frame, text="Plot", variable=self.plotting,
                                command=self.plot_toggled), gap=15)
        bar.add(ttk.Button(bar.frame, text="Save log", command=self.save_serial), side="right")
        bar.add(ttk.Button(bar.frame, text="Clear", command=self.clear_serial), side="right",
                gap=8)
        bar.add(ttk.Button(bar.frame, text="Decode with ELF\u2026", command=self.choose_elf),
                side="right", gap=8)

        self.serial_log = textview(page, 8)
        self.serial_writer = Writer(self.serial_log)
        # A wrapped line goes on under its text, not under its stamp.
        self.serial_log.tag_configure(STAMPED, lmargin2=tkfont.Font(
            self, font=self.serial_log.cget("font")).measure(local_stamp()))
        # Fed in either display mode: the crash decoder and the plot read the text too.
        self.serial_decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.crash = CrashWatch(self.context, self.show_decoded)
        self.plot = PlotView(page, self.context)  # beside the text view while "Plot" is on
        page.bind("<Configure>", lambda _event: self.plot_resized(), add="+")
        self.serial_bar = next(w for w in self.serial_log.master.winfo_children()
                               if isinstance(w, ttk.Scrollbar))
        self.serial_log.configure(yscrollcommand=self.serial_scrolled)
        self.serial_log.bind("<Configure>", lambda _event: self.serial_resized(), add="+")

        line = row(page)
        # At the bottom before the view in packing order: a short window shrinks the view.
        line.pack_configure(side="bottom", before=self.serial_log.master)
        entry = ttk.Entry(line, textvariable=self.sendtext)
        entry.pack(side="left", fill="x", expand=True)
        entry.bind("<Return>", lambda _event: self.send_line())
        ttk.Button(line, text="Send", command=self.send_line).pack(side="left",
                                                                  padx=pad(line, 8, 0))

        line = row(page)  # above the send line
        line.pack_configure(side="bottom", before=self.serial_log.master)
        label(line, self.serial_status).pack_configure(side="left", fill="x", expand=True)
        label(line, self.serial_hint, muted=True).pack_configure(side="right", fill="none")

    # --- the view ------------------------------------------------------------------------

    def serial_scrolled(self, first: str, last: str) -> None:
        """The view moved: it follows new text exactly while its end is in sight."""
        self.serial_bar.set(first, last)
        self.serial_follows(float(last))

    def serial_follows(self, last: float | None = None) -> None:
        """Judge by where the view stands now. Asked before each write as well: the user's
        scroll may not have reported itself yet when the next read comes in."""
        if not self.serial_log.winfo_viewable():
            return  # a hidden view has no size to judge by; only the user moves it anyway
        if last is None:
            last = self.serial_log.yview()[1]
        self.serial_writer.follow = last >= 1.0
        self.serial_hint.set("" if self.serial_writer.follow else PAUSED)

    def serial_resized(self) -> None:
        # A view keeps its top line when its size changes (also when it is first laid out
        # after text arrived on another page); while following, the end must stay in sight.
        if self.serial_writer.follow:
            self.serial_log.see("end")

    def serial_show(self, text: str, stamp: str = "") -> None:
        """Text as it arrived, or the monitor's own words; `stamp` goes before each line
        that `text` starts."""
        self.serial_follows()
        self.serial_writer.write(self.serial_lines.feed(text, stamp))

    def serial_notice(self, text: str) -> None:
        """The monitor's own words on a line of their own, after whatever line is open."""
        self.serial_show(self.end_rows() + f"\n{text}\n")

    def serial_arrived(self, data: bytes) -> None:
        """Bytes from the port: HEX rows, or text through the terminal view; then the views
        that read the text, so what they say stands after the report it is about."""
        stamp = local_stamp() if self.timestamps.get() else ""
        text = self.serial_decoder.decode(data)
        self.serial_show(self.hex_rows.feed(data) if self.hex_rows is not None else text, stamp)
        self.watch(text)

    def watch(self, text: str) -> None:
        """Received text for the views that read it besides the text view."""
        self.crash.feed(text)
        self.plot.feed(text)

    def show_decoded(self, lines: list[str]) -> None:
        """Decoded frames after the panic they belong to: the monitor's own lines, in the
        view only (the saved log keeps what the board sent)."""
        self.serial_show(self.end_rows())  # an open HEX row ends here, not shown again after
        for line in (DECODED_HEADER, *lines):
            self.serial_writer.line(line)
        self.serial_lines.mode = LineStarts.START

    def choose_elf(self) -> None:
        path = self.context.dialogs.ask_any_file("Decode with ELF")
        if path:
            self.crash.choose(path)

    def plot_toggled(self) -> None:
        """The plot takes the right half of the view's room while "Plot" is on."""
        if self.plotting.get():
            self.plot.pack_propagate(False)
            self.plot.pack(side="right", fill="y", padx=pad(self, 8, 0),
                           before=self.serial_log.master)
            self.plot_resized()
        else:
            self.plot.pack_forget()

    def plot_resized(self) -> None:
        if self.plotting.get():
            self.plot.configure(width=max(1, self.plot.master.winfo_width() // 2),
                                height=px(self, 160))

    def view_kind_changed(self) -> None:
        """HEX on: rows start at the next byte, at its place in the stream; off: the open
        row ends and text goes on from the next byte."""
        if self.hexmode.get() and self.hex_rows is None:
            self.serial_show("\n" if self.serial_writer.terminal.line else "")
            self.hex_rows = HexRows(self.position)
        elif not self.hexmode.get():
            self.serial_show(self.end_rows())

    def end_rows(self) -> str:
        rows, self.hex_rows = self.hex_rows, (HexRows(self.position) if self.hexmode.get()
                                              else None)
        return rows.end() if rows is not None else ""

    def stamps_changed(self) -> None:
        self.serial_writer.tags = (STAMPED,) if self.timestamps.get() else ()

    def take_arrived(self, most: int) -> bool:
        """What the reader handed over since the last tick, `most` bytes at a time; whether
        there was any."""
        if self.inbox is None:
            return False
        skipped, data = self.inbox.take(most)
        if skipped:
            self.position += skipped
            self.left_out += skipped
            self.serial_decoder.reset()  # the next byte may be inside a character
            self.serial_notice(LEFT_OUT.format(count=skipped))  # HEX rows go on after the gap
        if data:
            self.serial_arrived(data)
            self.position += len(data)
        return bool(skipped or data)

    def clear_serial(self) -> None:
        self.serial_writer.clear()
        self.serial_lines.mode = LineStarts.START
        if self.hex_rows is not None:
            self.hex_rows = HexRows(self.position)
        self.serial_writer.follow = True
        self.serial_hint.set("")

    # --- the port ------------------------------------------------------------------------

    def monitor_device(self, chosen: str) -> Device | None:
        """The listed device the choice names, by its label or by its port name."""
        return next((d for d in self.context.devices if chosen in (d.label, d.port)), None)

    def on_device_list(self) -> None:
        """The ports to choose from; a listed device that went away goes from the choice."""
        self.claim_saved_port()
        # a debug probe that has no serial port has nothing to monitor
        labels = [device.label for device in self.context.devices if device.port]
        self.serial_combo.configure(values=labels)
        # A typed port name is the user's own and stays.
        self.labels_seen.update(labels)
        watched = self.serial_port.get()
        if watched in self.labels_seen and watched not in labels and self.serial is None:
            self.serial_port.set("")
        if not self.serial_port.get() and self.serial is None:
            self.take_flash_board()
        self.try_reconnect()

    def on_show(self) -> None:
        if not self.serial_port.get() and self.serial is None:
            self.take_flash_board()

    def take_flash_board(self) -> None:
        """With no port chosen, the board chosen on the Flash page."""
        device = self.context.request("flash-board")
        if device is not None and device.port:
            self.serial_port.set(device.label)

    def connect(self) -> None:
        if self.context.busy:
            self.context.dialogs.warning("Busy", "Flash operation in progress")
            return
        if self.serial is not None:
            return
        try:
            serial = importlib.import_module("serial")
            chosen = self.serial_port.get().strip()
            device = self.monitor_device(chosen)
            port = device.port if device is not None else chosen
            if not port:
                raise DeviceError("Select a serial port")
            baud = baud_rate(self.baud.get())
            if baud is None:
                raise DeviceError(BAUD_ERROR)
            self.open_port(serial, port, baud, fresh=True)
            # What the board is known by if it goes away, even once no scan lists it.
            self.port_device = device or Device(port, "")
        except (ImportError, DeviceError, ValueError, OSError) as exc:
            self.context.dialogs.error("Serial Monitor", str(exc))
            return
        self.serial_notice(f"[Open {port}]")

    def open_port(self, serial, port: str, baud: int, fresh: bool = False) -> None:
        """Open the port and start its reader; a `fresh` opening (the user's) starts a new
        saved log, the monitor's own reopenings go on with the one there is."""
        opened = serial.Serial(port, baud, timeout=0, write_timeout=WRITE_TIMEOUT)
        if fresh:
            self.capture.close()
            self.capture = Capture()
            self.position = self.left_out = 0
            self.hex_rows = HexRows(0) if self.hex_rows is not None else None
        self.serial = opened
        self.reader = PortReader(opened, self.capture)
        self.inbox = self.reader.inbox()
        self.serial_decoder.reset()  # a character cut by an earlier close is not continued
        self.reopen = None  # an open port ends any wait for the port a job took
        self.away = None
        self.serial_status.set("")

    def close_port(self) -> None:
        """Stop the reader and close the port; what it had read still goes into the view."""
        reader, self.reader, self.serial = self.reader, None, None
        if reader is not None:
            reader.stop()
        if self.inbox is not None:
            self.inbox.keep(VIEW_BATCH)  # the window does not stall on a backlog at the close
        while self.take_arrived(VIEW_BATCH):
            pass
        self.inbox = None
        self.crash.quiet()  # a report cut off by the close is decoded as far as it came
        self.plot.data.cut()

    def disconnect(self) -> None:
        if self.serial is None:
            self.away = None  # "Close" also ends the wait for a board that went away
            return
        self.close_port()
        self.serial_notice("[Closed]")

    def board_lost(self) -> None:
        """The port failed under the reader: the board went away. It is watched for, and
        opened again when the same board comes back."""
        port, baud = self.serial.port, self.serial.baudrate
        self.close_port()
        self.serial_notice(DISCONNECTED.format(port=port))
        device = self.port_device if self.port_device.port == port else Device(port, "")
        self.away = Away(device, baud, time.monotonic() + RECONNECT_SECONDS)

    def try_reconnect(self) -> None:
        away = self.away
        if away is None or self.serial is not None or self.context.busy:
            return
        if time.monotonic() > away.deadline:
            self.away = None
            return
        device = returned(self.context.devices, away.device)
        if device is None:
            return
        try:
            self.open_port(importlib.import_module("serial"), device.port, away.baud)
        except (ImportError, ValueError, OSError):
            return  # still starting up, or held by another program: the next scan tries again
        self.serial_port.set(device.label)
        self.port_device = device
        self.serial_show(RECONNECTED)

    def yield_port(self) -> None:
        """Close the monitor for a job and remember to open the same port after it."""
        if self.serial is not None:
            self.reopen = Reopen(self.serial.port, self.serial.baudrate)
        self.disconnect()

    def reopen_after_job(self) -> None:
        """Start trying the port the job took, for a few seconds, once the job has ended."""
        if self.reopen is not None:
            self.reopen = Reopen(self.reopen.port, self.reopen.baud,
                                 time.monotonic() + REOPEN_SECONDS)
            self.try_reopen()

    def try_reopen(self) -> None:
        wanted = self.reopen
        if wanted is None or self.context.busy or self.serial is not None:
            return  # the user opened a port, or another job began
        try:
            self.open_port(importlib.import_module("serial"), wanted.port, wanted.baud)
        except (ImportError, ValueError, OSError):
            # A board that resets after programming takes a moment to come back.
            if time.monotonic() < wanted.deadline:
                self.after(REOPEN_STEP_MS, self.try_reopen)
            else:
                self.reopen = None
            return
        self.serial_show(REOPENED)

    def poll_serial(self) -> None:
        try:
            reader = self.reader
            if reader is not None:
                self.take_arrived(VIEW_BATCH)
                if not reader.alive and reader.failure is not None:
                    self.board_lost()
        finally:
            self.after(POLL_MS, self.poll_serial)

    def send_line(self) -> None:
        if self.serial is None:
            self.serial_status.set(NO_PORT)
            return
        ending = LineEnding.named(self.line_ending.get()) or LineEnding.LF
        try:
            self.serial.write(line_bytes(self.sendtext.get(), ending))
        except OSError as exc:
            self.serial_notice(str(exc))
            return
        self.sendtext.set("")
        self.serial_status.set("")

    def save_serial(self) -> None:
        path = self.context.dialogs.ask_save("Save serial log", serial_log_name(), ".txt")
        if not path:
            return
        try:
            self.capture.save(path)  # the bytes as they came, nothing of the view's own
        except OSError as exc:
            self.context.dialogs.error("Save serial log", str(exc))

    # --- the remembered session ----------------------------------------------------------

    def restore(self, saved: Session) -> None:
        for variable, value in ((self.hexmode, saved.hexmode),
                                (self.line_ending, saved.line_ending),
                                (self.timestamps, saved.timestamps), (self.baud, saved.baud)):
            if value is not None:
                variable.set(value)
        self.saved_port = saved.monitor_port

    def claim_saved_port(self) -> None:
        """On the first scan: the saved port again, a typed name as typed, a listed device
        when the very same is present."""
        saved, self.saved_port = self.saved_port, None
        if saved is not None and saved.identity is None:
            self.serial_port.set(saved.name)
        elif saved is not None:
            device = saved.find(self.context.devices)
            if device is not None:
                self.serial_port.set(device.label)

    def remembered(self) -> dict[str, Any]:
        chosen = self.serial_port.get().strip()
        monitor = self.monitor_device(chosen)
        return {"monitor_port": (PortChoice.of(monitor) if monitor is not None
                                 else PortChoice(chosen) if chosen else None),
                "baud": self.baud.get() if baud_rate(self.baud.get()) is not None else None,
                "hexmode": self.hexmode.get(), "line_ending": self.line_ending.get(),
                "timestamps": self.timestamps.get()}

    def on_close(self) -> None:
        self.disconnect()
