"""Settings file and history database of the data folder."""
import contextlib
import errno
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from tuftwillow import storage
from tuftwillow.errors import DatabaseInUse, StorageError
from tuftwillow.storage import Store

from storage_support import locked_by_another_program, malformed

APP_DIR = Path(storage.__file__).resolve().parent.parent


def child_env() -> dict[str, str]:
    return {**os.environ, "PYTHONPATH": str(APP_DIR)}


# --- data folder -----------------------------------------------------------------------

def test_data_dir_under_localappdata_is_created(tmp_path, monkeypatch):
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "Local"))
    folder = storage.data_dir()
    assert folder == tmp_path / "Local" / "TuftWillow" / "Flasher"
    assert folder.is_dir()
    assert storage.data_dir() == folder  # an existing folder is fine


def test_data_dir_with_empty_localappdata_is_relative(tmp_path, monkeypatch):
    monkeypatch.setenv("LOCALAPPDATA", "")
    monkeypatch.chdir(tmp_path)
    assert storage.data_dir() == Path("TuftWillow", "Flasher")
    assert (tmp_path / "TuftWillow" / "Flasher").is_dir()


def test_data_dir_without_localappdata_uses_home(tmp_path, monkeypatch):
    monkeypatch.delenv("LOCALAPPDATA", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert storage.data_dir() == tmp_path / ".local" / "share" / "TuftWillow" / "Flasher"
    assert Store().root == storage.data_dir()


def test_store_creates_nested_folder_and_table(tmp_path):
    store = Store(tmp_path / "a" / "b")
    assert store.root == tmp_path / "a" / "b"
    assert store.settings_file == store.root / "settings.json"
    assert store.db == store.root / "history.sqlite3"
    assert store.history() == []
    Store(store.root)  # a second store on the same folder keeps the table


# --- settings --------------------------------------------------------------------------

@pytest.mark.parametrize("content", [
    None,
    b'\xef\xbb\xbf{"tools": {}}',
    b'{"tools": ',
    b"[1, 2]",
    b'"text"',
    b'{"tools": {"Arduino": "\xff"}}',
    b'{"tools": ' * 100_000,
], ids=["missing", "bom", "malformed", "list", "string", "not-utf8", "too-deep"])
def test_unreadable_settings_give_empty_object(tmp_path, content):
    store = Store(tmp_path)
    if content is not None:
        store.settings_file.write_bytes(content)
    assert store.settings() == {}


@pytest.mark.parametrize("make", [Path.mkdir, os.mkfifo], ids=["folder", "fifo"])
def test_settings_that_are_no_regular_file_give_empty_object_at_once(tmp_path, make):
    store = Store(tmp_path)
    make(store.settings_file)
    reader = threading.Thread(target=lambda: store.settings(), daemon=True)
    reader.start()
    reader.join(10)  # a FIFO without a writer would hold the reader for ever
    assert not reader.is_alive()
    assert store.settings() == {}


@pytest.mark.parametrize("tools", [[], "C:/x.exe", 3, None])
def test_tools_that_are_not_a_map_mean_no_overrides(tmp_path, tools):
    store = Store(tmp_path)
    store.settings_file.write_text(json.dumps({"theme": "dark", "tools": tools}))
    assert store.settings() == {"theme": "dark", "tools": {}}


def test_tool_paths_that_are_not_text_are_dropped(tmp_path):
    store = Store(tmp_path)
    tools = {"Arduino": 5, "CMake": None, "Git": ["/a"], "Ninja": {"p": "/b"}, "pyOCD": True,
             "OpenOCD": "/opt/openocd"}
    store.settings_file.write_text(json.dumps({"theme": "dark", "tools": tools}))
    settings = store.settings()
    assert settings == {"theme": "dark", "tools": {"OpenOCD": "/opt/openocd"}}
    store.save(settings)
    assert json.loads(store.settings_file.read_text()) == settings


def test_tool_paths_that_are_no_paths_are_read_but_left_out_of_the_next_save(tmp_path):
    store = Store(tmp_path)
    store.settings_file.write_text('{"tools": {"Espressif": "/usr/bin/es\\u0000ptool", '
                                   '"Arduino": "/x/\\ud800y", "Git": "/usr/bin/git"}}')
    settings = store.settings()  # read as written, so that Toolchains can call them invalid
    assert settings == {"tools": {"Espressif": "/usr/bin/es\0ptool", "Arduino": "/x/\ud800y",
                                  "Git": "/usr/bin/git"}}
    store.save(settings)
    assert store.settings() == {"tools": {"Git": "/usr/bin/git"}}


def test_saved_settings_are_byte_exact(tmp_path):
    store = Store(tmp_path)
    store.save({"tools": {"Arduino": "C:\\Tools\\arduino-cli.exe"}})
    lines = [
        "{",
        '  "tools": {',
        '    "Arduino": "C:\\\\Tools\\\\arduino-cli.exe"',
        "  }",
        "}",
    ]
    assert store.settings_file.read_bytes() == os.linesep.join(lines).encode("ascii")


@pytest.mark.parametrize(("value", "expected"), [
    ({}, "{}"),
    ({"tools": {}}, '{\n  "tools": {}\n}'),
    ({"z": 1, "a": [True, None]}, '{\n  "z": 1,\n  "a": [\n    true,\n    null\n  ]\n}'),
    ({"tools": {"Git": "D:/Werkzeug/gr\u00fcn/\u6f22.exe"}},
     '{\n  "tools": {\n    "Git": "D:/Werkzeug/gr\\u00fcn/\\u6f22.exe"\n  }\n}'),
], ids=["empty", "empty-tools", "key-order", "non-ascii"])
def test_saved_settings_layout(tmp_path, value, expected):
    store = Store(tmp_path)
    store.save(value)
    assert store.settings_file.read_bytes() == expected.replace("\n", os.linesep).encode("ascii")
    assert store.settings() == value
    assert sorted(path.name for path in tmp_path.iterdir()) == ["history.sqlite3", "settings.json"]


def test_save_keeps_other_keys_and_drops_bom(tmp_path):
    store = Store(tmp_path)
    store.settings_file.write_text('{"window": [800, 600], "tools": {"CMake": "/a"}}')
    settings = store.settings()
    settings["tools"] = {"CMake": "/b"}
    store.save(settings)
    assert store.settings() == {"window": [800, 600], "tools": {"CMake": "/b"}}

    store.settings_file.write_bytes(b'\xef\xbb\xbf{"tools": {"CMake": "/c"}}')
    store.save({**store.settings(), "tools": {}})
    assert store.settings_file.read_bytes() == '{\n  "tools": {}\n}'.replace("\n", os.linesep).encode()


def test_failed_save_leaves_old_settings_and_no_temporary_file(tmp_path, monkeypatch):
    store = Store(tmp_path)
    store.save({"tools": {"Git": "/old"}})

    def disk_full(_descriptor):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(storage.os, "fsync", disk_full)
    with pytest.raises(StorageError) as failure:
        store.save({"tools": {"Git": "/new"}})
    assert isinstance(failure.value.__cause__, OSError)
    assert str(failure.value) == (f"The settings could not be saved to {store.settings_file}: "
                                  "No space left on device")
    assert store.settings() == {"tools": {"Git": "/old"}}
    assert sorted(path.name for path in tmp_path.iterdir()) == ["history.sqlite3", "settings.json"]


@pytest.mark.parametrize("failure, times, saved", [
    (PermissionError(errno.EACCES, "Access is denied"), 3, True),
    (PermissionError(errno.EACCES, "Access is denied"), storage.REPLACE_TRIES, False),
    (OSError(errno.EXDEV, "Invalid cross-device link"), 1, False),  # not a hold: no retry
], ids=["held-briefly", "held-throughout", "other-failure"])
def test_replace_is_tried_again_while_another_program_holds_the_settings(tmp_path, monkeypatch,
                                                                         failure, times, saved):
    """Windows refuses the replace while another program has settings.json open."""
    store = Store(tmp_path)
    store.save({"tools": {"Git": "/old"}})
    real, calls = os.replace, []

    def replace(source, target):
        calls.append(target)
        if len(calls) <= times:
            raise failure
        real(source, target)

    monkeypatch.setattr(storage.os, "replace", replace)
    if saved:
        store.save({"tools": {"Git": "/new"}})
    else:
        with pytest.raises(StorageError, match=failure.strerror):
            store.save({"tools": {"Git": "/new"}})
    assert store.settings() == {"tools": {"Git": "/new" if saved else "/old"}}
    assert calls == [store.settings_file] * (times + saved)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["history.sqlite3", "settings.json"]


def test_temporary_files_of_stopped_saves_are_removed_at_the_next_save(tmp_path):
    store = Store(tmp_path)
    old = time.time() - storage.STALE_TEMPORARY - 60
    kept = {
        "settings-k2x_9qab.tmp": time.time(),  # a save in progress in another instance
        "settings-7h3kq0zz.tmp": time.time() - storage.STALE_TEMPORARY + 60,
        "settings.tmp": old,  # not a name of ours
        "settings-short.tmp": old,
        "settings-abcdefgh.tmp.bak": old,
        "other-abcdefgh.tmp": old,
        "settings-ABCDEFGH.tmp": old,
    }
    for name, stamp in kept.items():
        (tmp_path / name).write_text("{}")
        os.utime(tmp_path / name, (stamp, stamp))
    stale = ["settings-abcdefgh.tmp", "settings-0_9zzz11.tmp"]
    for name in stale:
        (tmp_path / name).write_text('{"tools": ')
        os.utime(tmp_path / name, (old, old))
    (tmp_path / "settings-folder00.tmp").mkdir()
    os.utime(tmp_path / "settings-folder00.tmp", (old, old))
    (tmp_path / "settings-linkto00.tmp").symlink_to(tmp_path / "settings.tmp")
    os.utime(tmp_path / "settings-linkto00.tmp", (old, old), follow_symlinks=False)

    store.save({"tools": {}})
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        [*kept, "settings-folder00.tmp", "settings-linkto00.tmp", "history.sqlite3",
         "settings.json"])
    assert store.settings() == {"tools": {}}


SAVE_LOOP = """
import sys
from tuftwillow.storage import Store
store = Store(sys.argv[1])
objects = [{"tools": {"Arduino": "a" * 40000}, "n": 1}, {"tools": {"CMake": "b" * 70000}, "n": 2}]
print("ready", flush=True)
i = 0
while True:
    store.save(objects[i % 2])
    i += 1
"""


def test_killed_saver_never_leaves_partial_settings(tmp_path):
    valid = [{"tools": {"Arduino": "a" * 40000}, "n": 1}, {"tools": {"CMake": "b" * 70000}, "n": 2}]
    for delay in (0.05, 0.11, 0.17, 0.23, 0.31):
        child = subprocess.Popen([sys.executable, "-c", SAVE_LOOP, str(tmp_path)],
                                 stdout=subprocess.PIPE, env=child_env())
        assert child.stdout.readline() == b"ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=10)
        child.stdout.close()
        text = (tmp_path / "settings.json").read_text(encoding="ascii")
        assert json.loads(text) in valid


SAVE_MANY = """
import sys
from tuftwillow.storage import Store
store = Store(sys.argv[1])
name = sys.argv[2]
failed = 0
for n in range(int(sys.argv[3])):
    try:
        store.save({"tools": {name: name * 20000}, "saver": name, "n": n})
    except OSError:
        failed += 1
print(failed)
"""


def test_two_savers_never_collide_and_a_reader_sees_whole_files(tmp_path):
    store = Store(tmp_path)
    store.save({"tools": {}, "saver": "start", "n": 0})
    saves = 400
    children = [subprocess.Popen([sys.executable, "-c", SAVE_MANY, str(tmp_path), name, str(saves)],
                                 stdout=subprocess.PIPE, env=child_env()) for name in ("p", "q")]
    reads, broken = 0, []
    while any(child.poll() is None for child in children):
        try:
            text = store.settings_file.read_text(encoding="ascii")
            found = json.loads(text)
            assert found["tools"] in ({}, {found["saver"]: found["saver"] * 20000})
        except (OSError, ValueError, KeyError, AssertionError) as exc:
            broken.append(type(exc).__name__)
        reads += 1
    failed = [int(child.communicate(timeout=60)[0]) for child in children]
    assert (failed, broken) == ([0, 0], []) and reads > 0
    assert store.settings()["n"] == saves - 1
    assert sorted(path.name for path in tmp_path.iterdir()) == ["history.sqlite3", "settings.json"]


# --- history ---------------------------------------------------------------------------

def test_history_is_newest_first_and_limited(tmp_path):
    store = Store(tmp_path)
    for n in range(501):
        store.add(f"/fw/{n}.bin", "esp32c5", "Espressif BIN", f"result {n}", n / 10, f"/logs/{n}.log")
    rows = store.history()
    assert len(rows) == 500
    assert rows[0] == (rows[0][0], "/fw/500.bin", "esp32c5", "Espressif BIN", "result 500", 50.0,
                       "/logs/500.log")
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", rows[0][0])
    assert rows[-1][1] == "/fw/1.bin"
    with sqlite3.connect(store.db) as conn:
        assert conn.execute("SELECT source FROM jobs WHERE id = 1").fetchone() == ("/fw/0.bin",)
        assert conn.execute("SELECT count(*) FROM jobs").fetchone() == (501,)


def test_history_values_are_stored_verbatim(tmp_path):
    store = Store(tmp_path)
    hostile = "x'); DROP TABLE jobs; --"
    store.add(hostile, "", "CMake build", "Build complete (not flashed): /p/tuftwillow-build", 0.25,
              "/logs/flash-0123456789ab.log")
    assert store.history()[0][1:] == (hostile, "", "CMake build",
                                      "Build complete (not flashed): /p/tuftwillow-build", 0.25,
                                      "/logs/flash-0123456789ab.log")


OLDER_TABLE = ("CREATE TABLE jobs (id INTEGER PRIMARY KEY, timestamp TEXT, source TEXT, "
               "target TEXT, method TEXT, result TEXT, duration REAL, logfile TEXT)")
BOARD = storage.BoardFacts(port="COM5", serial="5A3F0012", mac="24:0a:c4:12:34:56", chip="esp32s3")


def _older_database(folder):
    """A history database as an earlier version wrote it, with one row."""
    folder.mkdir()
    with contextlib.closing(sqlite3.connect(folder / "history.sqlite3")) as conn, conn:
        conn.execute(OLDER_TABLE)
        conn.execute("INSERT INTO jobs (timestamp, source, target, method, result, duration, "
                     "logfile) VALUES ('2026-01-02 03:04:05', '/fw/old.bin', 'auto', "
                     "'Espressif BIN', 'ok', 2.5, '/old.log')")


@pytest.mark.parametrize("older", [False, True], ids=["new-database", "older-database"])
def test_history_keeps_the_board_in_columns_of_its_own(tmp_path, older):
    folder = tmp_path / "data"
    if older:
        _older_database(folder)
    store = Store(folder)
    store.add("/fw/new.bin", "auto", "Espressif BIN", "ok", 1.0, "/new.log", BOARD)
    store.add("/p", "", "CMake build", "built", 3.0, "/build.log")  # no board at all
    with contextlib.closing(sqlite3.connect(store.db)) as conn:
        columns = [row[1] for row in conn.execute("PRAGMA table_info(jobs)")]
    assert columns == ["id", "timestamp", "source", "target", "method", "result", "duration",
                       "logfile", "port", "serial", "mac", "chip"]
    rows = store.history(board=True)
    assert [row[1:] for row in rows[:2]] == [
        ("/p", "", "CMake build", "built", 3.0, "/build.log", "", "", "", ""),
        ("/fw/new.bin", "auto", "Espressif BIN", "ok", 1.0, "/new.log",
         "COM5", "5A3F0012", "24:0a:c4:12:34:56", "esp32s3")]
    if older:
        assert rows[2] == ("2026-01-02 03:04:05", "/fw/old.bin", "auto", "Espressif BIN", "ok", 2.5,
                           "/old.log", None, None, None, None)
    assert store.history() == [row[:7] for row in rows]  # the columns the export defines
    Store(folder)  # opened again: the columns are there already


def test_failed_add_rolls_back_and_passes_error(tmp_path):
    store = Store(tmp_path)
    store.add("a", "", "CMake build", "ok", 1.0, "l")
    with pytest.raises(StorageError) as failure:
        store.add("b", "", "CMake build", "ok", object(), "l")
    assert isinstance(failure.value.__cause__, sqlite3.Error)
    assert [row[1] for row in store.history()] == ["a"]


def test_add_waits_for_a_lock_held_by_another_connection(tmp_path):
    store = Store(tmp_path)
    other = sqlite3.connect(store.db, isolation_level=None, check_same_thread=False)
    other.execute("BEGIN EXCLUSIVE")
    release = threading.Timer(0.5, lambda: other.execute("COMMIT"))
    release.start()
    try:
        store.add("a", "", "CMake build", "ok", 1.0, "l")
    finally:
        release.join()
        other.close()
    assert len(store.history()) == 1


ADD_LOOP = """
import sys
from tuftwillow.storage import Store
store = Store(sys.argv[1])
for n in range(150):
    store.add(f"{sys.argv[2]}-{n}", "", "CMake build", "ok", 0.0, "log")
"""


def test_two_processes_adding_lose_no_row(tmp_path):
    Store(tmp_path)
    children = [subprocess.Popen([sys.executable, "-c", ADD_LOOP, str(tmp_path), name], env=child_env())
                for name in ("p", "q")]
    assert [child.wait(timeout=120) for child in children] == [0, 0]
    with sqlite3.connect(tmp_path / "history.sqlite3") as conn:
        sources = {row[0] for row in conn.execute("SELECT source FROM jobs")}
    assert sources == {f"{name}-{n}" for name in ("p", "q") for n in range(150)}


# --- a history database that is damaged, locked or cannot be opened --------------------

@pytest.mark.parametrize("damage", ["not a database", "malformed"])
def test_damaged_history_is_kept_beside_a_new_one(tmp_path, damage):
    db = tmp_path / "history.sqlite3"
    if damage == "malformed":
        malformed(db)
    else:
        db.write_bytes(b"this is no database " * 300)
    before = db.read_bytes()
    store = Store(tmp_path)
    kept = store.set_aside
    assert re.fullmatch(r"history\.sqlite3\.damaged-\d{8}-\d{6}", kept.name)
    assert kept.parent == tmp_path and kept.read_bytes() == before
    store.add("a", "", "CMake build", "ok", 1.0, "l")
    assert [row[1] for row in store.history()] == ["a"]
    assert Store(tmp_path).set_aside is None  # the new one is sound

    db.write_bytes(b"damaged again within the same second")
    again = Store(tmp_path).set_aside
    assert again != kept and kept.read_bytes() == before  # an earlier copy is never replaced


def test_locked_history_leaves_the_store_usable_and_is_tried_again(tmp_path, monkeypatch):
    monkeypatch.setattr(storage, "BUSY_TIMEOUT", 0.2)
    db = tmp_path / "history.sqlite3"
    with locked_by_another_program(db):
        store = Store(tmp_path)
        assert store.set_aside is None
        store.save({"tools": {}})  # the settings do not depend on the database
        for operation in (store.history, lambda: store.add("a", "", "CMake build", "ok", 1.0, "l")):
            with pytest.raises(DatabaseInUse, match=r"^The history database is in use by another "
                                                    r"program \(database is locked\)$"):
                operation()
    assert store.history() == []  # the table is made on the first try that gets through
    store.add("b", "", "CMake build", "ok", 1.0, "l")
    assert [row[1] for row in store.history()] == ["b"]


def test_workers_waiting_for_a_locked_damaged_history_set_it_aside_once(tmp_path):
    db = tmp_path / "history.sqlite3"
    malformed(db)
    damaged = db.read_bytes()
    results = []

    def read():
        try:
            results.append(store.history())
        except StorageError as exc:
            results.append(exc)

    with locked_by_another_program(db):
        store = Store(tmp_path)
        workers = [threading.Thread(target=read) for _ in range(4)]
        for worker in workers:
            worker.start()
        time.sleep(0.3)  # all of them wait for the lock
    for worker in workers:
        worker.join()
    assert results == [[]] * 4
    [kept] = [path for path in tmp_path.iterdir() if path.name.startswith("history.sqlite3.")]
    assert kept == store.set_aside and kept.read_bytes() == damaged


def test_folder_in_place_of_the_history_is_set_aside_as_a_damaged_one(tmp_path):
    (tmp_path / "history.sqlite3").mkdir()
    (tmp_path / "history.sqlite3" / "kept.txt").write_text("mine")
    store = Store(tmp_path)
    assert re.fullmatch(r"history\.sqlite3\.damaged-\d{8}-\d{6}", store.set_aside.name)
    assert (store.set_aside / "kept.txt").read_text() == "mine"
    store.add("a", "", "CMake build", "ok", 1.0, "l")
    assert [row[1] for row in store.history()] == ["a"]


def test_history_that_cannot_be_opened_fails_each_use_but_not_the_start(tmp_path, monkeypatch):
    db = tmp_path / "history.sqlite3"
    db.mkdir()

    def held(source, target):  # as Windows refuses to move a folder another program is in
        raise PermissionError(13, "Access is denied", str(source))
    monkeypatch.setattr(os, "rename", held)
    store = Store(tmp_path)
    for operation in (store.history, lambda: store.add("a", "", "CMake build", "ok", 1.0, "l")):
        with pytest.raises(StorageError) as failure:
            operation()
        assert str(failure.value) == f"History is unavailable: {db} is not a database file"
    assert store.set_aside is None and db.is_dir()
    assert store.settings() == {}
