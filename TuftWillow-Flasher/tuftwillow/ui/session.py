"""The window's own part of the remembered session: its size and place, and whether it was
maximised."""

from __future__ import annotations

import re
import tkinter as tk

from tuftwillow.session import Geometry

_GEOMETRY = re.compile(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)")


def geometry_of(text: str) -> Geometry | None:
    """A Tk geometry text such as 1120x760+40+-8 (Tk writes a negative place as +-8)."""
    found = _GEOMETRY.fullmatch(text)
    return None if found is None else Geometry(*(int(part) for part in found.groups()))


def restore_window(root: tk.Wm, window: Geometry | None) -> None:
    """The saved size when the window may have it, the saved place when it fits there."""
    if window is None:
        return
    root.update_idletasks()  # until then Tk reports a 1 x 1 window
    current = geometry_of(root.wm_geometry())
    width, height = (current.width, current.height) if current else (window.width,
                                                                      window.height)
    min_width, min_height = root.wm_minsize()
    screen = (root.winfo_screenwidth(), root.winfo_screenheight())
    if min_width <= window.width <= screen[0] and min_height <= window.height <= screen[1]:
        width, height = window.width, window.height
        root.geometry(f"{width}x{height}")
    if Geometry(width, height, window.x, window.y).fits(*screen):
        root.geometry(f"+{window.x}+{window.y}")


def is_maximized(root: tk.Wm) -> bool:
    """Whether the window is maximised: Windows and macOS say so by its state, X11 by an
    attribute."""
    if root.wm_state() == "zoomed":
        return True
    try:
        return bool(int(root.wm_attributes("-zoomed")))
    except tk.TclError:  # no such attribute outside X11
        return False


def maximize(root: tk.Wm) -> None:
    try:
        root.wm_state("zoomed")
    except tk.TclError:  # X11 knows no zoomed state
        root.wm_attributes("-zoomed", True)
