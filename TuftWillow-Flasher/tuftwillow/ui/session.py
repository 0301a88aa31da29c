"""The window's side of the remembered session: what it saves, and what of it it restores."""

from __future__ import annotations

import os
import re

from tuftwillow import formats, session
from tuftwillow.devices import baud_rate
from tuftwillow.engine import method_record, parse_address
from tuftwillow.errors import PlanError, StorageError
from tuftwillow.session import Geometry, PortChoice, Session

_GEOMETRY = re.compile(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)")
FIELDS = ("target", "address")


def geometry_of(text: str) -> Geometry | None:
    """A Tk geometry text such as 1120x760+40+-8 (Tk writes a negative place as +-8)."""
    found = _GEOMETRY.fullmatch(text)
    return None if found is None else Geometry(*(int(part) for part in found.groups()))


class SessionKeeper:
    """Mixin for the main window: restore at start, remember on close and after a good job."""

    def restore_session(self) -> None:
        """Take over every saved value that still fits; the rest keeps its default."""
        saved = session.parse(self.settings.get(session.KEY), tuple(self.pages))
        self.method_memory = {method: dict(values) for method, values in saved.fields.items()}
        # Ports can only be matched against the first scan.
        self.saved_ports: tuple[PortChoice | None, PortChoice | None] | None = (
            saved.port, saved.monitor_port)
        self.method_shown: str | None = None  # nothing is remembered until the method is back
        self.method.trace_add("write", lambda *_: self.method_written())
        self.restore_window(saved.window)
        for variable, value in ((self.hexmode, saved.hexmode), (self.newline, saved.newline),
                                (self.timestamps, saved.timestamps), (self.baud, saved.baud)):
            if value is not None:
                variable.set(value)
        self.saved_method: tuple[int, str | None] | None = None
        # os.path.exists: a name the system refuses (too long) is no existing source either
        if saved.source is not None and os.path.exists(formats.source_path(saved.source)):
            self.source.set(saved.source)
            self.after_cancel(self.source_timer)
            self.analyze_source()
        if self.analysing:  # a large source: the method follows the analysis
            self.saved_method = (self.analysis_request, saved.method)
        else:
            self.restore_method(saved.method)
        if saved.page is not None:
            self.show(saved.page)

    def analysis_shown(self, request: int) -> None:
        """An analysis on a worker has been shown; the saved method may follow it now."""
        if self.saved_method is not None and self.saved_method[0] == request:
            self.restore_method(self.saved_method[1])

    def restore_method(self, method: str | None) -> None:
        """The saved method over what the analysis derived, and its fields where they hold."""
        self.saved_method = None
        if method is not None:
            self.method.set(method)
            self.mode_changed()
        self.recall_fields(self.method.get())
        # From here on a method change keeps what the entries held for the method before.
        self.method_shown = self.method.get()

    def restore_window(self, window: Geometry | None) -> None:
        """The saved size when the window may have it, the saved place when it fits there."""
        if window is None:
            return
        self.update_idletasks()  # until then Tk reports a 1 x 1 window
        current = geometry_of(self.wm_geometry())
        width, height = (current.width, current.height) if current else (window.width,
                                                                          window.height)
        min_width, min_height = self.wm_minsize()
        screen = (self.winfo_screenwidth(), self.winfo_screenheight())
        if min_width <= window.width <= screen[0] and min_height <= window.height <= screen[1]:
            width, height = window.width, window.height
            self.geometry(f"{width}x{height}")
        if Geometry(width, height, window.x, window.y).fits(*screen):
            self.geometry(f"+{window.x}+{window.y}")

    def claim_saved_ports(self) -> None:
        """On the first scan: choose the saved devices again when the very same are present."""
        if self.saved_ports is None:
            return
        (flash, monitor), self.saved_ports = self.saved_ports, None
        device = flash.find(self.devices) if flash is not None else None
        if device is not None:
            self.port.set(device.label)
            self.port_selected()
        if monitor is not None and monitor.identity is None:
            self.serial_port.set(monitor.name)  # a typed name is taken as typed
        elif monitor is not None:
            device = monitor.find(self.devices)
            if device is not None:
                self.serial_port.set(device.label)

    # --- target, address, environment or FQBN per method ---------------------------------

    def method_written(self) -> None:
        """Keep what the method that was shown until now had in its entries."""
        if self.method_shown is None:
            return
        self.remember_fields(self.method_shown)
        self.method_shown = self.method.get()

    def remember_fields(self, method: str) -> None:
        entries = {"target": self.target.get(), "address": self.address.get()}
        for name in self.method_fields(method):
            if entries[name].strip():  # an analysis empties the entries: that is no choice
                self.method_memory.setdefault(method, {})[name] = entries[name]

    def method_fields(self, method: str) -> tuple[str, ...]:
        record = method_record(method)
        return tuple(name for name, used in zip(FIELDS, (record.takes_target,
                                                         record.takes_address)) if used)

    def recall_fields(self, method: str) -> None:
        """Fill the method's entries with what it had last, where that still holds."""
        remembered = self.method_memory.get(method, {})
        for name in self.method_fields(method):
            value = remembered.get(name)
            if value is not None and self.still_valid(method, name, value):
                (self.target if name == "target" else self.address).set(value)

    def still_valid(self, method: str, name: str, value: str) -> bool:
        if name == "address":
            try:
                parse_address(value)
            except PlanError:
                return False
            return True
        record = method_record(method)
        declared = self.target_entry.cget("values")  # what the analysed project declares
        if declared and not record.from_image and not record.identifies_board:
            # An environment counts only while the project still declares it; a board, by
            # contrast, may be one the project does not name.
            return value in declared
        return True

    def method_picked(self) -> None:
        """The user chose a method in the list."""
        self.mode_changed()
        self.recall_fields(self.method.get())

    # --- saving ----------------------------------------------------------------------------

    def capture_session(self) -> Session:
        if self.saved_method is not None:
            # Closed before the restored source was analysed: the saved choice still stands.
            method = self.saved_method[1] or self.method.get()
        else:
            method = self.method.get()
            self.remember_fields(method)
        flash = next((d for d in self.devices if d.label == self.port.get()
                      and d.identity == self.selected_identity), None)
        chosen = self.serial_port.get().strip()
        monitor = self.monitor_device(chosen)
        return Session(
            page=next((name for name, page in self.pages.items() if page.winfo_manager()), None),
            window=geometry_of(self.wm_geometry()),
            source=self.source.get() or None,
            method=method,
            fields={m: dict(values) for m, values in self.method_memory.items()},
            port=None if flash is None else PortChoice.of(flash),
            monitor_port=(PortChoice.of(monitor) if monitor is not None
                          else PortChoice(chosen) if chosen else None),
            baud=self.baud.get() if baud_rate(self.baud.get()) is not None else None,
            hexmode=self.hexmode.get(),
            newline=self.newline.get(),
            timestamps=self.timestamps.get(),
        )

    def keep_session(self) -> None:
        """Put the current session into the settings and save them (failures pass up)."""
        self.settings[session.KEY] = session.dump(self.capture_session())
        self.save_settings()

    def keep_session_after_job(self) -> None:
        try:
            self.keep_session()
        except StorageError as exc:
            self.log_writer.line(f"Settings could not be saved: {exc}")
