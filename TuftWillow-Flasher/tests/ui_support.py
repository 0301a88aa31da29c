"""Drive the real main window, or the Flash page on a window of its own, under Xvfb: recorded
dialogs, scripted serial ports, scripted board answers and helpers that pump Tk until something
a user would see holds."""

from __future__ import annotations

import json
import os
import queue
import sys
import threading
import time
import tkinter as tk
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from tkinter import filedialog, messagebox

import pytest

from tuftwillow import autodetect, devices
from tuftwillow.devices import Device
from tuftwillow.errors import Cancelled, DeviceError
from tuftwillow.storage import Store
from tuftwillow.ui import App, discovery
from tuftwillow.ui.discovery import Discovery

from pages_support import PageHost

ESP = Device("/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12:FA", "1-1")
UNO = Device("/dev/ttyACM1", "Arduino Uno", 0x2341, 0x0043, "7563", "1-2")
LEGACY = Device("/dev/ttyS0", "ttyS0")


@dataclass
class Dialogs:
    """Message boxes are recorded as (function, title, text); questions answer `ok`."""

    shown: list[tuple[str, str, str]] = field(default_factory=list)
    ok: bool = True
    paths: list[str] = field(default_factory=list)  # answers of file dialogs; none = cancelled
    asked: list[tuple[str, str]] = field(default_factory=list)

    def install(self, monkeypatch: pytest.MonkeyPatch) -> None:
        for name in ("showerror", "showwarning", "showinfo"):
            monkeypatch.setattr(messagebox, name, self.box(name))
        for name in ("askokcancel", "askyesno"):
            monkeypatch.setattr(messagebox, name, self.question(name))
        for name in ("askopenfilename", "askdirectory", "asksaveasfilename"):
            monkeypatch.setattr(filedialog, name, self.path(name))

    def box(self, name: str) -> Callable[..., str]:
        def show(title: str = "", message: str = "", **_options) -> str:
            self.shown.append((name, title, message))
            return "ok"
        return show

    def question(self, name: str) -> Callable[..., bool]:
        def ask(title: str = "", message: str = "", **_options) -> bool:
            self.shown.append((name, title, message))
            return self.ok
        return ask

    def path(self, name: str) -> Callable[..., str]:
        def ask(**options) -> str:
            self.asked.append((name, options.get("title", "")))
            return self.paths.pop(0) if self.paths else ""
        return ask


class Ports:
    """Stands in for serial enumeration: the current list, a failure message, or a fault."""

    def __init__(self) -> None:
        self.current: list[Device] = []
        self.error: str | Exception | None = None
        self.calls = 0

    def __call__(self) -> list[Device]:
        self.calls += 1
        if isinstance(self.error, Exception):
            raise self.error
        if self.error is not None:
            raise DeviceError(self.error)
        return list(self.current)


class Boards:
    """Stands in for the Arduino CLI board query; answers per port name."""

    def __init__(self) -> None:
        self.answers: dict[str, str] = {}
        self.asked: list[str] = []
        self.error: Exception | None = None  # raised instead of answering

    def __call__(self, port: str, overrides=None) -> str:
        self.asked.append(port)
        if self.error is not None:
            raise self.error
        return self.answers.get(port, "")


class FlashHost(PageHost):
    """The Flash page alone, with the scan service the window runs beside it; the sessions
    the page asks to keep are counted, not saved."""

    def __init__(self, store: Store) -> None:
        super().__init__(store, "Flash")
        self.show("Flash")
        self.context.request("scan")

    def serve(self) -> None:
        self.discovery = Discovery(self.context)
        self.kept = 0
        self.context.provide("keep-session", self.keep_session)

    def keep_session(self) -> None:
        self.kept += 1


@dataclass
class Ui:
    app: App | FlashHost
    ports: Ports
    boards: Boards
    dialogs: Dialogs
    store: Store

    def pump(self, seconds: float) -> None:
        """Let the event loop run, timers included, for about `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.app.update()
            time.sleep(0.005)

    def until(self, check: Callable[[], bool], timeout: float = 15.0) -> None:
        end = time.monotonic() + timeout
        while not check():
            assert time.monotonic() < end, "condition not reached in time"
            self.app.update()
            time.sleep(0.005)

    def pressed(self) -> None:
        """Wait until every plain button pressed by Space has been invoked: Tk invokes it
        100 ms after the key, from a timer of its own."""
        def pending() -> bool:
            return any("ButtonInvokeEnd" in str(self.app.tk.splitlist(
                self.app.tk.call("after", "info", timer))[0])
                for timer in self.app.tk.splitlist(self.app.tk.call("after", "info")))
        self.until(lambda: not pending())
        self.app.update()

    def analysed(self) -> None:
        """Wait until the delayed source analysis has run, on a worker too."""
        self.until(lambda: self.app.pages["Flash"].source_timer is None and not self.app.pages["Flash"].analysing)

    def scanned(self, found: list[Device]) -> None:
        """Make the next scan see `found` and wait until the window has taken it."""
        self.ports.current = list(found)
        before = self.ports.calls
        self.until(lambda: self.ports.calls > before and not self.app.discovery.running)
        self.pump(0.05)

    def log_text(self) -> str:
        return self.app.pages["Flash"].log.get("1.0", "end-1c")

    def errors(self) -> list[tuple[str, str, str]]:
        return [entry for entry in self.dialogs.shown if entry[0] != "askokcancel"]


def harness(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
            window: Callable[[Store], App | FlashHost]) -> Iterator[Ui]:
    """A window made by `window` on scripted ports, boards and dialogs, once its first scan
    is in; it and every window a test opens besides are closed at the end."""
    if sys.platform != "win32" and not os.environ.get("DISPLAY"):
        pytest.skip("no display (install python3-pytest-xvfb or run under xvfb-run)")
    ports, boards, dialogs = Ports(), Boards(), Dialogs()
    monkeypatch.setattr(devices, "discover", ports)
    monkeypatch.setattr(autodetect, "detect_arduino", boards)
    monkeypatch.setattr(discovery, "SCAN_INTERVAL_MS", 40)  # keeps the scan cycle quick
    dialogs.install(monkeypatch)
    # Every window a test opens is closed at its end, also one a test opened in place of
    # the first: a window left open goes on scanning while the next tests pump Tk's events.
    windows: list[tk.Tk] = []
    opening = App.__init__

    def opened(window: App, *args, **kwargs) -> None:
        windows.append(window)
        opening(window, *args, **kwargs)

    monkeypatch.setattr(App, "__init__", opened)
    store = Store(tmp_path / "data")
    built = window(store)
    if built not in windows:
        windows.append(built)
    harness = Ui(built, ports, boards, dialogs, store)
    harness.until(lambda: ports.calls and not harness.app.discovery.running)  # the first scan is in
    yield harness
    for window_open in windows:
        try:
            window_open.destroy()
        except tk.TclError:
            pass  # the test closed it


@pytest.fixture
def ui(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Ui]:
    """The whole window: for what crosses pages, the session and the layout."""
    yield from harness(tmp_path, monkeypatch, App)


@pytest.fixture
def flash_ui(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Ui]:
    """The Flash page alone, shown as the window shows it, on a context made for the test."""
    yield from harness(tmp_path, monkeypatch, FlashHost)


class ScriptedExecute:
    """Replaces `execute`; the test feeds steps: ("emit", kind, value), ("return", text),
    ("raise", error) or ("until-cancel",), which fails once Cancel is pressed."""

    def __init__(self) -> None:
        self.steps: queue.Queue = queue.Queue()
        self.started = threading.Event()

    def __call__(self, plan, runner) -> str:
        self.started.set()
        while True:
            action, *args = self.steps.get(timeout=30)
            if action == "emit":
                if args[0] == "phase":
                    runner.current = args[1]  # as the runner records the command it starts
                runner.emit(*args)
            elif action == "return":
                return args[0]
            elif action == "raise":
                raise args[0]
            elif action == "until-cancel":
                runner.cancel.wait(30)
                raise Cancelled("Operation cancelled")


def write_bin(folder: Path, name: str = "app.bin", size: int = 1234,
              manifest: dict | None = None) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_bytes(bytes(range(256)) * (size // 256) + b"\xa5" * (size % 256))
    if manifest is not None:
        (folder / "flasher_args.json").write_text(json.dumps(manifest), encoding="utf-8")
    return path
