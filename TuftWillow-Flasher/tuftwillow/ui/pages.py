"""Toolchains, History, Firmware Tools and Settings pages."""

from __future__ import annotations

import tkinter as tk


class InfoPages:
    """Mixin for the main window: the pages that work without a device."""

    def tools_page(self, frame: tk.Frame) -> None:
        pass

    def refresh_tools(self) -> None:
        pass

    def selected_tool(self) -> str | None:
        return None

    def tool_web(self) -> None:
        pass

    def tool_path(self) -> None:
        pass

    def tool_clear(self) -> None:
        pass

    def history_page(self, frame: tk.Frame) -> None:
        pass

    def load_history(self) -> None:
        pass

    def view_history(self) -> None:
        pass

    def export_history(self) -> None:
        pass

    def firmware_page(self, frame: tk.Frame) -> None:
        pass

    def analyze(self) -> None:
        pass

    def settings_page(self, frame: tk.Frame) -> None:
        pass

    def open_data(self) -> None:
        pass
