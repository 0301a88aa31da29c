"""Persistent state: the settings file and the history database in the per-user data folder."""
from __future__ import annotations

import contextlib
import datetime
import json
import os
import sqlite3
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from tuftwillow.errors import StorageError

SETTINGS_NAME = "settings.json"
DB_NAME = "history.sqlite3"
HISTORY_LIMIT = 500
# Another process holding the database gets this long before an operation gives up.
BUSY_TIMEOUT = 5.0

_CREATE = (
    "CREATE TABLE IF NOT EXISTS jobs ("
    "id INTEGER PRIMARY KEY, timestamp TEXT, source TEXT, target TEXT, method TEXT, "
    "result TEXT, duration REAL, logfile TEXT)"
)
_INSERT = (
    "INSERT INTO jobs (timestamp, source, target, method, result, duration, logfile) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)"
)
_SELECT = (
    "SELECT timestamp, source, target, method, result, duration, logfile "
    "FROM jobs ORDER BY id DESC LIMIT ?"
)


def data_dir() -> Path:
    """The data folder, created with its parents. An empty LOCALAPPDATA still counts as set."""
    base = os.environ.get("LOCALAPPDATA")
    root = Path(base) if base is not None else Path.home() / ".local" / "share"
    folder = root / "TuftWillow" / "Flasher"
    _make(folder)
    return folder


def _make(folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise StorageError(str(exc)) from exc


class Store:
    """Settings and job history of one data folder. Every operation opens its own connection,
    so the job worker may add its row while the window reads."""

    def __init__(self, folder: str | os.PathLike[str] | None = None) -> None:
        self.root = Path(folder) if folder is not None else data_dir()
        _make(self.root)
        self.settings_file = self.root / SETTINGS_NAME
        self.db = self.root / DB_NAME
        with self._transaction() as conn:
            conn.execute(_CREATE)

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[sqlite3.Connection]:
        # One connection per operation: nothing stays open between calls.
        try:
            conn = sqlite3.connect(self.db, timeout=BUSY_TIMEOUT)
            try:
                with conn:  # commits at the end, rolls back on an error
                    yield conn
            finally:
                conn.close()
        except sqlite3.Error as exc:
            raise StorageError(str(exc)) from exc

    def settings(self) -> dict[str, Any]:
        """The settings object; anything unreadable gives an empty one."""
        try:
            # A byte-order mark is left in the text on purpose: the JSON parser refuses it.
            value = json.loads(self.settings_file.read_text(encoding="utf-8"))
        except (OSError, ValueError, RecursionError):  # nesting too deep is malformed too
            return {}
        if not isinstance(value, dict):
            return {}
        if "tools" in value:
            # The overrides must be a map of paths: anything else means no override,
            # and what is dropped here stays out of the next save.
            tools = value["tools"]
            value["tools"] = {name: path for name, path in tools.items()
                              if isinstance(path, str)} if isinstance(tools, dict) else {}
        return value

    def save(self, settings: dict[str, Any]) -> None:
        """Write the settings through a temporary file and one atomic replace."""
        text = json.dumps(settings, indent=2, ensure_ascii=True)
        # JSON strings never hold a raw line break, so every "\n" here is a line end.
        data = text.replace("\n", os.linesep).encode("ascii")
        try:
            self._replace_settings(data)
        except OSError as exc:
            raise StorageError(str(exc)) from exc

    def _replace_settings(self, data: bytes) -> None:
        # A name of its own in the same folder: two instances saving at once never write
        # into each other's file, and the replace stays on one file system.
        handle = tempfile.NamedTemporaryFile(dir=self.root, prefix=self.settings_file.stem + "-",
                                             suffix=".tmp", delete=False)
        try:
            with handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(handle.name, self.settings_file)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(handle.name)
            raise

    def add(self, source: str, target: str, method: str, result: str,
            duration: float, logfile: str) -> None:
        """Record one finished job with the current local time."""
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        with self._transaction() as conn:
            conn.execute(_INSERT, (stamp, source, target, method, result, duration, logfile))

    def history(self) -> list[tuple[Any, ...]]:
        """The newest jobs first, at most 500, without their row keys."""
        with self._transaction() as conn:
            return conn.execute(_SELECT, (HISTORY_LIMIT,)).fetchall()
