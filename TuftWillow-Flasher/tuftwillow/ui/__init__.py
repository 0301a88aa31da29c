"""The application window and its pages."""

# The palette comes first: page modules import it from here while App is being imported.
from tuftwillow.ui.widgets import (ACCENT, BG, FIELD, FG, FONT, GOLD, LINE, MONO, MUTED, PANEL,
                                   SIDE)
from tuftwillow.ui.app import App, METHODS

__all__ = ["App", "METHODS", "ACCENT", "BG", "FIELD", "FG", "FONT", "GOLD", "LINE", "MONO",
           "MUTED", "PANEL", "SIDE"]
