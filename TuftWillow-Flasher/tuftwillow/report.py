"""The report funnel: product errors keep their text, internal faults go to flasher.log.

The window and the command line both decide through `user_text` what the user sees; a
traceback only ever reaches the log file, which stays small: above 1 MB it becomes the one
older file "flasher.log.1" and a new log begins.
"""
from __future__ import annotations

import datetime
import os
import sys
import threading
import traceback
from pathlib import Path

from tuftwillow.errors import INTERNAL, FlasherError

LOG_NAME = "flasher.log"
LOG_LIMIT = 1_000_000


class FaultLog:
    """flasher.log in one folder; safe to write from any thread."""

    def __init__(self, folder: str | os.PathLike[str]) -> None:
        self.path = Path(folder) / LOG_NAME
        self.older = self.path.with_name(LOG_NAME + ".1")
        self._lock = threading.Lock()

    def write(self, exc: BaseException, context: str) -> None:
        """Append the fault with its traceback; never fails (the console gets it instead)."""
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        trace = "".join(traceback.format_exception(exc))
        text = f"{stamp} {context}\n{trace}\n".replace("\n", os.linesep)
        entry = text.encode("utf-8", "replace")[-LOG_LIMIT:]  # measured as written
        with self._lock:
            try:
                self.path.parent.mkdir(parents=True, exist_ok=True)
                self._make_room(len(entry))
                with open(self.path, "ab") as log:
                    log.write(entry)
            except OSError:
                try:
                    if sys.stderr is not None:  # pythonw has no console
                        sys.stderr.write(trace)
                except (OSError, ValueError):
                    pass  # nowhere left to say it; the report itself must not fail

    def _make_room(self, incoming: int) -> None:
        """Start a new file when this entry would pass the limit.

        The window and the command line may write at once: the other process may have moved
        the file away first, or hold it open, which makes Windows refuse the move. Then the
        entry is appended anyway and a later one starts the new file.
        """
        try:
            if self.path.stat().st_size + incoming > LOG_LIMIT:
                os.replace(self.path, self.older)
        except OSError:
            pass

    def user_text(self, exc: BaseException, context: str) -> str:
        """What the user sees for a failure: its message, or the internal-error notice."""
        if isinstance(exc, FlasherError):
            return str(exc)
        self.write(exc, context)
        return INTERNAL
