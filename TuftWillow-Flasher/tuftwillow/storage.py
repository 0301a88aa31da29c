"""Persistent state: the settings file and the history database in the per-user data folder."""
from __future__ import annotations

import contextlib
import datetime
import json
import os
import re
import sqlite3
import stat
import tempfile
import threading
import time
from collections.abc import Iterator
from dataclasses import astuple, dataclass
from pathlib import Path
from typing import Any

from tuftwillow.errors import DatabaseInUse, StorageError
from tuftwillow.tools import is_path

SETTINGS_NAME = "settings.json"
DB_NAME = "history.sqlite3"
HISTORY_LIMIT = 500
# Another process holding the database gets this long before an operation gives up; at
# start less, so that the window still comes up while it holds on.
BUSY_TIMEOUT = 5.0
START_TIMEOUT = 0.5
# Windows refuses to replace a file that another program has open (a reader, a virus
# scanner); such holds end within moments, so the replace is tried this often before it fails.
REPLACE_TRIES = 10
REPLACE_WAIT = 0.05
# A save stopped half-way leaves its temporary file; one this old (seconds) is no longer
# being written by anyone, while a file of a save in progress is seconds old at most.
STALE_TEMPORARY = 600.0
_TEMPORARY_PREFIX = Path(SETTINGS_NAME).stem + "-"
_TEMPORARY_SUFFIX = ".tmp"
# The names `tempfile` gives: eight letters, digits or underscores between the two.
_TEMPORARY = re.compile(re.escape(_TEMPORARY_PREFIX) + "[a-z0-9_]{8}"
                        + re.escape(_TEMPORARY_SUFFIX))
# A damaged database is kept beside the new one under this name and a time stamp.
DAMAGED = ".damaged-"
_DAMAGED_CODES = frozenset({sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB})
_IN_USE_CODES = frozenset({sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED})
# Flags that exist on one kind of system only.
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_BINARY = getattr(os, "O_BINARY", 0)

# The board's facts came later than the table: a database of an older version gains these
# columns when it is opened, and its rows hold NULL there.
BOARD_COLUMNS = ("port", "serial", "mac", "chip")
_CREATE = (
    "CREATE TABLE IF NOT EXISTS jobs ("
    "id INTEGER PRIMARY KEY, timestamp TEXT, source TEXT, target TEXT, method TEXT, "
    "result TEXT, duration REAL, logfile TEXT, "
    + ", ".join(f"{column} TEXT" for column in BOARD_COLUMNS) + ")"
)
_COLUMNS = "timestamp, source, target, method, result, duration, logfile"
_INSERT = (
    f"INSERT INTO jobs ({_COLUMNS}, {', '.join(BOARD_COLUMNS)}) "
    f"VALUES ({', '.join('?' * (7 + len(BOARD_COLUMNS)))})"
)
_SELECT = "SELECT {} FROM jobs ORDER BY id DESC LIMIT ?"


@dataclass(frozen=True)
class BoardFacts:
    """What a job knew of its board: the port, the USB serial number, and the MAC address
    and chip that the tools confirmed; empty when unknown or when no board was used."""

    port: str = ""
    serial: str = ""
    mac: str = ""
    chip: str = ""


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
        raise StorageError(f"The data folder {folder} cannot be made: {_reason(exc)}") from exc


def _reason(exc: OSError) -> str:
    """The system's words for a failure, without Python's number and repr'd name."""
    return exc.strerror or str(exc)


def _code(exc: sqlite3.Error) -> int:
    """SQLite's primary result code of a failure (0 when it carries none)."""
    return getattr(exc, "sqlite_errorcode", 0) & 0xFF


class Store:
    """Settings and job history of one data folder. Every operation opens its own connection,
    so the job worker may add its row while the window reads.

    A damaged history database is set aside and replaced at once (`set_aside` names where it
    went); one that is locked or cannot be opened leaves the store usable for the settings,
    and every history operation tries the database again. A caller that needs only the
    settings passes `open_history=False`: the database is then left alone until first used.
    """

    def __init__(self, folder: str | os.PathLike[str] | None = None, *,
                 open_history: bool = True) -> None:
        self.root = Path(folder) if folder is not None else data_dir()
        _make(self.root)
        self.settings_file = self.root / SETTINGS_NAME
        self.db = self.root / DB_NAME
        self.set_aside: Path | None = None
        self._ready = False
        # Workers that wait for a locked database retry at the same moment once it is free:
        # one of them prepares it, or each would set aside the new one of the one before.
        self._retry = threading.Lock()
        if open_history:
            with contextlib.suppress(StorageError):  # the history says so when it is used
                self._prepare(START_TIMEOUT)

    def _prepare(self, timeout: float) -> None:
        """Create the table once; a database that is damaged is set aside for a new one,
        and so is anything else in its place (a folder, say)."""
        if _occupied(self.db):
            try:
                self.set_aside = self._set_aside()
            except StorageError:
                raise StorageError(f"History is unavailable: {self.db} is not a database "
                                   f"file") from None
        try:
            try:
                with self._connection(timeout) as conn:
                    conn.execute(_CREATE)
                    damaged = conn.execute("PRAGMA quick_check").fetchone()[0] != "ok"
                    if not damaged:
                        _add_board_columns(conn)
            except sqlite3.DatabaseError as exc:
                if _code(exc) not in _DAMAGED_CODES:
                    raise
                damaged = True
            if damaged:
                self.set_aside = self._set_aside()
                with self._connection(timeout) as conn:
                    conn.execute(_CREATE)
        except sqlite3.Error as exc:
            raise _storage_error(exc) from exc
        self._ready = True

    def set_aside_notice(self, kept: Path) -> str:
        """What the user is told about a damaged database that was set aside."""
        return (f"The history database was damaged and has been kept as {kept}. "
                f"A new history database was started: {self.db}")

    def _set_aside(self) -> Path:
        """Rename the database beside itself; nothing is deleted."""
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        kept = self.db.with_name(f"{DB_NAME}{DAMAGED}{stamp}")
        number = 1
        while os.path.lexists(kept):
            number += 1  # damaged twice within a second: the earlier copy stays too
            kept = self.db.with_name(f"{DB_NAME}{DAMAGED}{stamp}-{number}")
        try:
            os.rename(self.db, kept)
        except OSError as exc:
            raise StorageError(f"The damaged history database could not be set aside: "
                               f"{exc}") from exc
        return kept

    @contextlib.contextmanager
    def _connection(self, timeout: float) -> Iterator[sqlite3.Connection]:
        # One connection per operation: nothing stays open between calls.
        conn = sqlite3.connect(self.db, timeout=timeout)
        try:
            with conn:  # commits at the end, rolls back on an error
                yield conn
        finally:
            conn.close()

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[sqlite3.Connection]:
        if not self._ready:  # locked or unopenable at start: try again now
            with self._retry:
                if not self._ready:
                    self._prepare(BUSY_TIMEOUT)
        try:
            with self._connection(BUSY_TIMEOUT) as conn:
                yield conn
        except sqlite3.Error as exc:
            raise _storage_error(exc) from exc

    def settings(self) -> dict[str, Any]:
        """The settings object; anything unreadable gives an empty one."""
        try:
            # A byte-order mark is left in the text on purpose: the JSON parser refuses it.
            value = json.loads(_read_regular(self.settings_file).decode("utf-8"))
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
        """Write the settings through a temporary file and one atomic replace. A tool path
        that is no path at all is left out; the Toolchains page showed it as invalid."""
        tools = settings.get("tools")
        if isinstance(tools, dict):
            settings = {**settings, "tools": {name: path for name, path in tools.items()
                                              if not isinstance(path, str) or is_path(path)}}
        text = json.dumps(settings, indent=2, ensure_ascii=True)
        # JSON strings never hold a raw line break, so every "\n" here is a line end.
        data = text.replace("\n", os.linesep).encode("ascii")
        self._remove_stale_temporaries()
        try:
            self._replace_settings(data)
        except OSError as exc:
            raise StorageError(f"The settings could not be saved to {self.settings_file}: "
                               f"{_reason(exc)}") from exc

    def _replace_settings(self, data: bytes) -> None:
        # A name of its own in the same folder: two instances saving at once never write
        # into each other's file, and the replace stays on one file system.
        handle = tempfile.NamedTemporaryFile(dir=self.root, prefix=_TEMPORARY_PREFIX,
                                             suffix=_TEMPORARY_SUFFIX, delete=False)
        try:
            with handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
            _replace(handle.name, self.settings_file)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(handle.name)
            raise

    def _remove_stale_temporaries(self) -> None:
        """Delete temporary settings files of saves that were stopped half-way; a file of
        another name, or one young enough to be a save in progress, is never touched."""
        now = time.time()
        with contextlib.suppress(OSError), os.scandir(self.root) as entries:
            for entry in entries:
                if not _TEMPORARY.fullmatch(entry.name):
                    continue
                with contextlib.suppress(OSError):  # gone meanwhile, or held open
                    info = entry.stat(follow_symlinks=False)
                    if stat.S_ISREG(info.st_mode) and now - info.st_mtime > STALE_TEMPORARY:
                        os.unlink(entry.path)

    def add(self, source: str, target: str, method: str, result: str,
            duration: float, logfile: str, board: BoardFacts = BoardFacts()) -> None:
        """Record one finished job with the current local time."""
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        with self._transaction() as conn:
            conn.execute(_INSERT, (stamp, source, target, method, result, duration, logfile,
                                   *astuple(board)))

    def history(self, board: bool = False) -> list[tuple[Any, ...]]:
        """The newest jobs first, at most 500, without their row keys: timestamp, source,
        target, method, result, duration and logfile, then, with `board`, the board's
        facts in the order of BOARD_COLUMNS (None in a row recorded before they were kept)."""
        columns = _COLUMNS + (", " + ", ".join(BOARD_COLUMNS) if board else "")
        with self._transaction() as conn:
            return conn.execute(_SELECT.format(columns), (HISTORY_LIMIT,)).fetchall()


def _add_board_columns(conn: sqlite3.Connection) -> None:
    """Give a table of an older version the board's columns; its rows keep NULL there."""
    present = {row[1] for row in conn.execute("PRAGMA table_info(jobs)")}
    for column in BOARD_COLUMNS:
        if column not in present:
            conn.execute(f"ALTER TABLE jobs ADD COLUMN {column} TEXT")


def _occupied(path: Path) -> bool:
    """Whether something that is no file at all holds the name."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:  # nothing there yet (or a link to nothing): SQLite makes the file
        return False


def _read_regular(path: Path) -> bytes:
    """The bytes of a regular file. Opening never waits (a FIFO in its place would block
    until a writer came), and anything but a regular file is refused before reading."""
    descriptor = os.open(path, os.O_RDONLY | _NONBLOCK | _BINARY)
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(f"{path} is not a regular file")
        return file.read()


def _replace(source: str, target: Path) -> None:
    for _ in range(REPLACE_TRIES - 1):
        try:
            os.replace(source, target)
            return
        except PermissionError:  # another program has the file open: it lets go soon
            time.sleep(REPLACE_WAIT)
    os.replace(source, target)


def _storage_error(exc: sqlite3.Error) -> StorageError:
    if _code(exc) in _IN_USE_CODES:
        return DatabaseInUse(f"The history database is in use by another program ({exc})")
    return StorageError(str(exc))
