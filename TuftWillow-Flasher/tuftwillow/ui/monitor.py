"""Serial Monitor page: open a port, show what arrives, send lines, save the view."""

from __future__ import annotations

import tkinter as tk


class MonitorPage:
    """Mixin for the main window: the Serial Monitor page and its port."""

    def serial_page(self, frame: tk.Frame) -> None:
        pass

    def connect(self) -> None:
        pass

    def disconnect(self) -> None:
        pass

    def poll_serial(self) -> None:
        pass

    def send(self) -> None:
        pass

    def save_serial(self) -> None:
        pass
