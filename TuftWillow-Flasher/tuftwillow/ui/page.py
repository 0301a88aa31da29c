"""What every page is: a frame of the page area that builds its own widgets from the context."""

from __future__ import annotations

import tkinter as tk
from collections.abc import Callable
from typing import Any

from tuftwillow.session import Session
from tuftwillow.ui.context import Context
from tuftwillow.ui.widgets import BG


class Page(tk.Frame):
    """A page: built hidden in the page area; the window shows it by its registry title.

    A page listens on the context for the events it handles, in its constructor. The hooks
    below do nothing unless the page has something to do then.
    """

    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, bg=BG)
        self.context = context

    @property
    def shown(self) -> bool:
        """Whether the page is the one in front."""
        return bool(self.winfo_manager())

    def on_show(self) -> None:
        """The page came to front."""

    def shortcuts(self) -> dict[str, Callable[[], Any]]:
        """Window-wide keys that act while this page is in front."""
        return {}

    def restore(self, saved: Session) -> None:
        """Take over this page's part of the remembered session, where it still holds."""

    def remembered(self) -> dict[str, Any]:
        """This page's part of the session to remember: Session fields by name."""
        return {}

    def on_close(self) -> None:
        """The window closes; what the page holds open is let go."""
