"""A small text that follows the pointer over parts of a widget, such as a table cell."""

from __future__ import annotations

import tkinter as tk
from collections.abc import Callable

from tuftwillow.ui.widgets import FG, FIELD, FONT, LINE, px

OFFSET = 14  # pixels between the pointer and the tip


class Tooltip:
    """Shows `text_at(x, y)` beside the pointer while it is not empty."""

    def __init__(self, widget: tk.Misc, text_at: Callable[[int, int], str]) -> None:
        self.widget = widget
        self.text_at = text_at
        self.window: tk.Toplevel | None = None
        self.label: tk.Label | None = None
        widget.bind("<Motion>", self.moved, add="+")
        widget.bind("<Leave>", lambda _event: self.hide(), add="+")

    @property
    def text(self) -> str:
        """What the tip shows now; empty while hidden."""
        return self.label.cget("text") if self.window is not None and self.label else ""

    def moved(self, event: tk.Event) -> None:
        text = self.text_at(event.x, event.y)
        if not text:
            self.hide()
            return
        if self.window is None:
            self.window = tk.Toplevel(self.widget)
            self.window.wm_overrideredirect(True)
            self.label = tk.Label(self.window, bg=FIELD, fg=FG, font=(FONT, 9),
                                  padx=px(self.widget, 6), pady=px(self.widget, 3),
                                  highlightthickness=1, highlightbackground=LINE)
            self.label.pack()
        self.label.configure(text=text)
        offset = px(self.widget, OFFSET)
        self.window.wm_geometry(f"+{event.x_root + offset}+{event.y_root + offset}")

    def hide(self) -> None:
        if self.window is not None:
            self.window.destroy()
            self.window = self.label = None
