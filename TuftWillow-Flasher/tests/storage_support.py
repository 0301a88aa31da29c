"""Real history databases in trouble: one whose pages are damaged, one that another
program holds locked."""
from __future__ import annotations

import contextlib
import sqlite3
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path


def malformed(path: Path) -> None:
    """A real database with rows whose table pages are then overwritten."""
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("CREATE TABLE jobs (id INTEGER PRIMARY KEY, timestamp TEXT, source TEXT, "
                     "target TEXT, method TEXT, result TEXT, duration REAL, logfile TEXT)")
        conn.executemany("INSERT INTO jobs (source) VALUES (?)", [("x" * 200,)] * 200)
    with open(path, "r+b") as file:  # the table's root page, header included
        file.seek(4096)
        file.write(b"\xff" * 4096)


LOCKER = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
conn.execute("COMMIT")
"""


@contextlib.contextmanager
def locked_by_another_program(db: Path) -> Iterator[None]:
    """A real second process that holds the database with an exclusive lock."""
    child = subprocess.Popen([sys.executable, "-c", LOCKER, str(db)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"locked\n"
        yield
    finally:
        child.stdin.close()
        assert child.wait(timeout=30) == 0
        child.stdout.close()
