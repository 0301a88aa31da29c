"""The window's file dialogs: firmware types first, the last folder used, suggested names."""

from __future__ import annotations

import datetime
import os
from tkinter import filedialog
from typing import Any

FIRMWARE_TYPES = (("Firmware images", "*.bin *.hex *.ihex *.uf2 *.elf *.axf *.out"),
                  ("All files", "*"))
FOLDER_KEY = "folder"  # settings key of the last folder a dialog was left in


def serial_log_name(now: datetime.datetime | None = None) -> str:
    return f"serial-{(now or datetime.datetime.now()):%Y%m%d-%H%M%S}.log"


def history_name(now: datetime.datetime | None = None) -> str:
    return f"history-{(now or datetime.datetime.now()):%Y%m%d}.csv"


class FileDialogs:
    """Mixin for the main window; the last folder travels in the settings (`settings`)."""

    settings: dict[str, Any]

    def start_folder(self) -> dict[str, str]:
        folder = self.settings.get(FOLDER_KEY)
        return {"initialdir": folder} if isinstance(folder, str) and os.path.isdir(folder) else {}

    def remember(self, chosen: str, folder: bool = False) -> str:
        if chosen:
            self.settings[FOLDER_KEY] = chosen if folder else os.path.dirname(chosen)
        return chosen

    def ask_file(self, title: str) -> str:
        """A firmware file or project file to open, or "" when the dialog was cancelled."""
        return self.remember(filedialog.askopenfilename(parent=self, title=title,
                                                        filetypes=FIRMWARE_TYPES,
                                                        **self.start_folder()))

    def ask_folder(self, title: str) -> str:
        return self.remember(filedialog.askdirectory(parent=self, title=title,
                                                     **self.start_folder()), folder=True)

    def ask_save(self, title: str, name: str, extension: str) -> str:
        return self.remember(filedialog.asksaveasfilename(
            parent=self, title=title, initialfile=name, defaultextension=extension,
            **self.start_folder()))
