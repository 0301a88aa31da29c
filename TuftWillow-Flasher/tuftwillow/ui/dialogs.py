"""The window's dialogs: message boxes over the window, file dialogs with the firmware types
first, the last folder used and suggested names."""

from __future__ import annotations

import datetime
import os
import tkinter as tk
from tkinter import filedialog, messagebox
from typing import Any

FIRMWARE_TYPES = (("Firmware images", "*.bin *.hex *.ihex *.uf2 *.elf *.axf *.out"),
                  ("All files", "*"))
FOLDER_KEY = "folder"  # settings key of the last folder a dialog was left in


class Dialogs:
    """Message boxes and file dialogs over the window; file dialogs open in the last folder
    used, which travels in the settings."""

    def __init__(self, parent: tk.Misc, settings: dict[str, Any]) -> None:
        self.parent = parent
        self.settings = settings

    def error(self, title: str, text: str) -> None:
        messagebox.showerror(title, text, parent=self.parent)

    def warning(self, title: str, text: str) -> None:
        messagebox.showwarning(title, text, parent=self.parent)

    def confirm(self, title: str, text: str) -> bool:
        return bool(messagebox.askokcancel(title, text, parent=self.parent))

    def start_folder(self) -> dict[str, str]:
        folder = self.settings.get(FOLDER_KEY)
        return {"initialdir": folder} if isinstance(folder, str) and os.path.isdir(folder) else {}

    def remember(self, chosen: str, folder: bool = False) -> str:
        if chosen:
            self.settings[FOLDER_KEY] = chosen if folder else os.path.dirname(chosen)
        return chosen

    def ask_file(self, title: str) -> str:
        """A firmware file or project file to open, or "" when the dialog was cancelled."""
        return self.remember(filedialog.askopenfilename(parent=self.parent, title=title,
                                                        filetypes=FIRMWARE_TYPES,
                                                        **self.start_folder()))

    def ask_any_file(self, title: str) -> str:
        """Any file, from wherever the dialog opens; it keeps no last folder."""
        return filedialog.askopenfilename(parent=self.parent, title=title)

    def ask_folder(self, title: str) -> str:
        return self.remember(filedialog.askdirectory(parent=self.parent, title=title,
                                                     **self.start_folder()), folder=True)

    def ask_save(self, title: str, name: str, extension: str) -> str:
        return self.remember(filedialog.asksaveasfilename(
            parent=self.parent, title=title, initialfile=name, defaultextension=extension,
            **self.start_folder()))


def serial_log_name(now: datetime.datetime | None = None) -> str:
    return f"serial-{(now or datetime.datetime.now()):%Y%m%d-%H%M%S}.log"


def plot_csv_name(now: datetime.datetime | None = None) -> str:
    return f"plot-{(now or datetime.datetime.now()):%Y%m%d-%H%M%S}.csv"


def flash_name(now: datetime.datetime | None = None) -> str:
    return f"flash-{(now or datetime.datetime.now()):%Y%m%d-%H%M%S}.bin"


def history_name(now: datetime.datetime | None = None) -> str:
    return f"history-{(now or datetime.datetime.now()):%Y%m%d}.csv"
