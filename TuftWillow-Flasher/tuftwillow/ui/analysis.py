"""Analysis that may take long runs on a worker, so that the window stays responsive.

The worker only posts its result as (kind, (request, result)); the page keeps the number of
its newest request and drops any older result, so a newer selection supersedes an older one.
A result is the analysis's own outcome, or the internal fault that stopped it.
"""

from __future__ import annotations

import os
import stat
import threading
from collections.abc import Callable
from typing import Any

ANALYSING = "Analysing\u2026"
# Reading and checking a file takes about this long per 8 MiB; a folder may hold a
# platformio.ini of up to 1 MiB to parse.
LONG_FILE = 8 * 1024 * 1024


def takes_long(path: str | os.PathLike[str]) -> bool:
    """Whether analysing `path` may take longer than about 100 ms: a folder, or a file over 8 MiB."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return False  # nothing to read: the analysis fails at once
    return stat.S_ISDIR(info.st_mode) or info.st_size > LONG_FILE


def analyse_later(post: Callable[[tuple[str, Any]], None], kind: str, request: int,
                  work: Callable[[], Any]) -> None:
    """Run `work` on a daemon worker that posts (kind, (request, result))."""
    def worker() -> None:
        try:
            result = work()
        except Exception as exc:  # reported by the window like any internal fault
            result = exc
        post((kind, (request, result)))

    threading.Thread(target=worker, name=f"analysis-{kind}", daemon=True).start()
