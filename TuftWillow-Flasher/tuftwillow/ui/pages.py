"""The pages in the order the navigation lists them; their titles key the session and Ctrl+1…"""

from __future__ import annotations

from dataclasses import dataclass

from tuftwillow.ui.devices import DevicesPage
from tuftwillow.ui.firmware import FirmwarePage
from tuftwillow.ui.flash import FlashPage
from tuftwillow.ui.history import HistoryPage
from tuftwillow.ui.monitor import MonitorPage
from tuftwillow.ui.page import Page
from tuftwillow.ui.settings import SettingsPage
from tuftwillow.ui.toolchains import ToolchainsPage


@dataclass(frozen=True)
class Entry:
    title: str
    page: type[Page]


PAGES = (
    Entry("Flash", FlashPage),
    Entry("Devices", DevicesPage),
    Entry("Firmware Tools", FirmwarePage),
    Entry("Serial Monitor", MonitorPage),
    Entry("Toolchains", ToolchainsPage),
    Entry("History", HistoryPage),
    Entry("Settings", SettingsPage),
)
