"""What the window asks of the desktop it runs on."""

from __future__ import annotations

import os
import subprocess
import sys
import webbrowser


def open_external(target: str) -> None:
    """Open a web address in the browser, or a folder in the file manager; not waited for.
    A folder that cannot be opened raises OSError."""
    if target.startswith(("http://", "https://")):
        webbrowser.open(target)
    elif sys.platform == "win32":
        os.startfile(target)  # the shell's default action: a file manager window
    else:
        subprocess.Popen(["xdg-open", target])
