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

from tuftwillow.formats import estimated_records

ANALYSING = "Analysing\u2026"
# What the window's thread may analyse itself, in well under 150 ms: a file of at most 8 MiB
# (reading, hashing and walking an ELF or a raw image take about this long per 8 MiB) that
# holds at most this many records or blocks, each of which may cost a few microseconds.
LONG_FILE = 8 * 1024 * 1024
LONG_RECORDS = 10_000


def takes_long(path: str | os.PathLike[str]) -> bool:
    """Whether analysing `path` may take longer than about 100 ms: a folder (it may hold a
    platformio.ini of up to 1 MiB to parse), a file over 8 MiB, or one of many records."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return False  # nothing to read: the analysis fails at once
    if stat.S_ISDIR(info.st_mode) or info.st_size > LONG_FILE:
        return True
    return estimated_records(path) > LONG_RECORDS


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
