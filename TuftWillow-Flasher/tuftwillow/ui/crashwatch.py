"""Crash reports in the Serial Monitor, decoded on a worker against the build's ELF.

The monitor hands every received text to `CrashWatch.feed`; a complete panic goes to a
worker thread, which reads the ELF once (kept by its SHA-256) and posts the decoded lines
back. The view never waits for a decode.
"""

from __future__ import annotations

import threading
from collections import deque
from collections.abc import Callable
from pathlib import Path

from tuftwillow import elflines, panic
from tuftwillow.errors import FlasherError
from tuftwillow.ui.context import Context

DECODED = "crash-decoded"
UNREADABLE = "{elf} cannot be read"
NO_ELF = "No ELF file to decode this crash: choose one with \"Decode with ELF\u2026\""


class CrashWatch:
    """Finds panics in the monitor's text and shows their frames after them."""

    def __init__(self, context: Context, show: Callable[[list[str]], None]) -> None:
        self.context = context
        self.show = show  # puts the product's own lines into the view
        self.reader = panic.PanicReader()
        self.tables = elflines.LineTables()
        self.flashed: tuple[str, str] | None = None  # the last job's source and target
        self.chosen_since_job = False  # a choice made after the last job comes first
        self.chosen: Path | None = None  # the one the user picked with "Decode with ELF…"
        self.last: panic.Panic | None = None  # the newest report, to decode again on a choice
        self.told_missing = False
        self.work: deque[tuple[panic.Panic, Path]] = deque()
        self.lock = threading.Lock()  # guards `work` and `decoding`
        self.decoding = False  # a worker is running
        context.listen(DECODED, show)

    @property
    def elf(self) -> Path | None:
        """The ELF of the last job's source (looked for now: a job that builds writes its
        ELF only after it started), else the user's choice; a choice made after the job
        comes first."""
        if self.chosen_since_job or self.flashed is None:
            return self.chosen
        return panic.elf_for(*self.flashed) or self.chosen

    def source_flashed(self, source: str, target: str = "") -> None:
        """A job flashed this source: its build's ELF decodes from now on."""
        self.flashed = (source, target)
        self.chosen_since_job = False

    def choose(self, path: str) -> None:
        """The user's ELF; the newest report is decoded again against it."""
        self.chosen = Path(path)
        self.chosen_since_job = True
        if self.last is not None:
            self.decode(self.last)

    def feed(self, text: str) -> None:
        for found in self.reader.feed(text):
            self.last = found
            self.decode(found)

    def quiet(self) -> None:
        """The port closed or went still: a report still open is complete."""
        for found in self.reader.flush():
            self.last = found
            self.decode(found)

    def decode(self, found: panic.Panic) -> None:
        if not elflines.available():
            if not self.told_missing:
                self.told_missing = True
                self.show([elflines.MISSING_LIBRARY])
            return
        elf = self.elf
        if elf is None:
            self.show([NO_ELF])
            return
        with self.lock:
            self.work.append((found, elf))
            if self.decoding:
                return
            self.decoding = True
        # One worker at a time, so reports decode in order; it ends once nothing waits,
        # rather than holding on to the page for good.
        threading.Thread(target=self.run, name="crash decoder", daemon=True).start()

    def run(self) -> None:
        while True:
            with self.lock:
                if not self.work:
                    self.decoding = False
                    return
                found, elf = self.work.popleft()
            try:
                lines = panic.decoded_lines(found, self.tables.get(elf), elf)
            except FlasherError as exc:
                lines = [str(exc)]
            except OSError:
                lines = [UNREADABLE.format(elf=elf)]
            except Exception as exc:  # noqa: BLE001 - the worker decodes the next report too
                lines = [self.context.faults.user_text(exc, f"while decoding a crash with {elf}")]
            self.context.post((DECODED, lines))
