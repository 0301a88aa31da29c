"""A private Xvfb display for screenshots and benchmarks of the window."""

from __future__ import annotations

import os
import subprocess


def start_display(screen: str = "1280x860x24", dpi: int = 96) -> subprocess.Popen:
    """Xvfb on the first free display, exported as DISPLAY; the caller terminates it."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen,
                               "-dpi", str(dpi), "-nolisten", "tcp"], pass_fds=(write,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        number = pipe.readline().strip()  # Xvfb writes its display number once it is ready
    if not number:
        server.kill()
        raise SystemExit("Xvfb did not start")
    os.environ["DISPLAY"] = f":{number}"
    return server
