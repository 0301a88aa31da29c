"""TuftWillow Flasher entry script."""

import sys
import tempfile
import tkinter as tk
from pathlib import Path
from tkinter import messagebox

from tuftwillow import dpi

# DPI awareness must be set before Tk creates any window.
dpi.enable()

from tuftwillow.environment import configure  # noqa: E402
from tuftwillow.errors import FlasherError  # noqa: E402
from tuftwillow.report import FaultLog  # noqa: E402
from tuftwillow.storage import Store, data_dir  # noqa: E402
from tuftwillow.ui import App  # noqa: E402

START_FAILED = "TuftWillow Flasher could not start"


def main() -> int:
    try:
        folder = data_dir()
    except FlasherError as exc:
        # No data folder, so the log goes where it can be written at all.
        return could_not_start(exc, Path(tempfile.gettempdir()))
    try:
        configure()
        app = App(Store(folder))
    except Exception as exc:  # noqa: BLE001 - a failed start is shown, never silent
        return could_not_start(exc, folder)
    app.mainloop()
    return 0


def could_not_start(exc: Exception, folder: Path) -> int:
    """Log the failure, say so in an error box (or on the console without a display)."""
    log = FaultLog(folder)
    log.write(exc, "at start-up")
    reason = str(exc) if isinstance(exc, FlasherError) else "Internal error"
    text = f"{reason}\n\nDetails: {log.path}"
    try:
        root = tk.Tk()
        root.withdraw()
        messagebox.showerror(START_FAILED, text, parent=root)
        root.destroy()
    except tk.TclError:
        if sys.stderr is not None:
            sys.stderr.write(f"{START_FAILED}: {text}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
