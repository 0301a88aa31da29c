"""Settings page: where the settings, the history and the job logs are kept."""

from __future__ import annotations

import tkinter as tk
from tkinter import ttk

from tuftwillow.ui.context import Context
from tuftwillow.ui.page import Page
from tuftwillow.ui.platform import open_external
from tuftwillow.ui.widgets import body, header, label, pad


class SettingsPage(Page):
    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        header(self, "Settings")
        page = body(self)
        label(page, "Data folder")
        label(page, str(self.context.store.root), muted=True, wrap=710).pack_configure(
            pady=pad(page, 6, 15))
        ttk.Button(page, text="Open data folder", command=self.open_data).pack(anchor="w")

    def open_data(self) -> None:
        folder = str(self.context.store.root)
        try:
            open_external(folder)
        except OSError as exc:
            self.context.dialogs.error("Open data folder", str(exc))
