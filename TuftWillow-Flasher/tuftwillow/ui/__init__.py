"""The application window and its pages."""

# The palette is re-exported so that callers need only `tuftwillow.ui`.
from tuftwillow.ui.widgets import (ACCENT, BG, FAILURE, FIELD, FG, FONT, GOLD, LINE, MONO, MUTED,
                                   PANEL, SIDE, SUCCESS)
from tuftwillow.ui.app import App

__all__ = ["App", "ACCENT", "BG", "FAILURE", "FIELD", "FG", "FONT", "GOLD", "LINE", "MONO",
           "MUTED", "PANEL", "SIDE", "SUCCESS"]
