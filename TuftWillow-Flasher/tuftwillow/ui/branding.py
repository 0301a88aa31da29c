"""Window and taskbar icon from the assets folder."""

from __future__ import annotations

import ctypes
import sys
import tkinter as tk
from pathlib import Path

APP_ID = "TuftWillow.Flasher"


def assets_dir() -> Path:
    bundle = getattr(sys, "_MEIPASS", None)
    if bundle:
        return Path(bundle) / "assets"
    return Path(__file__).resolve().parent.parent.parent / "assets"


def brand_path(name: str) -> Path:
    return assets_dir() / name


def apply_icon(window: tk.Tk) -> None:
    """Taskbar identity and icon of the window and every later top-level; never fails."""
    if sys.platform == "win32":
        try:
            ctypes.windll.shell32.SetCurrentProcessExplicitAppUserModelID(APP_ID)
        except (AttributeError, OSError):
            pass
    try:
        ico = brand_path("tuftwillow.ico")
        png = brand_path("tuftwillow.png")
        if sys.platform == "win32" and ico.is_file():
            window.iconbitmap(default=str(ico))
        elif png.is_file():
            image = tk.PhotoImage(master=window, file=str(png))
            window.iconphoto(True, image)
            window._icon_image = image  # the icon must live as long as the window
    except tk.TclError:
        pass
