"""Toolchains page: where each tool is found, and the paths the user chose instead."""

from __future__ import annotations

import tkinter as tk
from tkinter import ttk

from tuftwillow.errors import StorageError, ToolPathError
from tuftwillow import methods
from tuftwillow.tools import TOOLS, resolve
from tuftwillow.ui.context import Context
from tuftwillow.ui.page import Page
from tuftwillow.ui.platform import open_external
from tuftwillow.ui.widgets import body, buttons_below, header, table


def tool_status(name: str, overrides: dict[str, str]) -> tuple[str, str]:
    """Status and path column of one Toolchains row."""
    try:
        path = resolve(name, overrides)
    except ToolPathError as exc:
        return "Invalid path", str(exc)
    if path is None:
        return "Not installed", ""
    # Tools that drive a programming method show "Ready"; the others are only located.
    return ("Ready" if name in methods.programming_tools() else "Installed"), path



class ToolchainsPage(Page):
    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        header(self, "Toolchains")
        page = body(self)
        self.tooltree = table(page, (("name", "Tool", 120), ("state", "Status", 145),
                                     ("path", "Path", 400)))
        bar = buttons_below(page, self.tooltree)
        line = bar.frame
        bar.add(ttk.Button(line, text="Official documentation", command=self.tool_web))
        bar.add(ttk.Button(line, text="Choose path\u2026", command=self.tool_path), gap=7)
        bar.add(ttk.Button(line, text="Clear path", command=self.tool_clear), gap=7)
        bar.add(ttk.Button(line, text="Refresh", command=self.refresh_tools), side="right")

    def on_show(self) -> None:
        self.refresh_tools()

    def refresh_tools(self) -> None:
        self.tooltree.delete(*self.tooltree.get_children())
        for name in TOOLS:
            self.tooltree.insert("", "end", iid=name, values=(name, *tool_status(name, self.context.overrides)))

    def selected_tool(self) -> str | None:
        chosen = self.tooltree.selection()
        return chosen[0] if chosen else None

    def tool_web(self) -> None:
        name = self.selected_tool()
        if name is not None:
            open_external(TOOLS[name].url)

    def tool_path(self) -> None:
        name = self.selected_tool()
        if name is None or self.context.busy:
            return
        # Tool folders are not the user's firmware folders: this dialog keeps no last folder.
        path = self.context.dialogs.ask_any_file("Select file")
        if not path:
            return
        self.context.overrides[name] = path
        self.tools_changed("Choose path\u2026")

    def tool_clear(self) -> None:
        name = self.selected_tool()
        if name is None or self.context.busy:
            return
        self.context.overrides.pop(name, None)
        self.tools_changed("Clear path")

    def tools_changed(self, action: str) -> None:
        """Save a path change at once and show how the tools resolve now."""
        try:
            self.context.save_settings()
        except StorageError as exc:
            self.context.dialogs.error(action, str(exc))
        self.refresh_tools()
