"""The serial monitor's core: a reader thread per open port, the exact bytes received, line
endings, HEX rows, and knowing a board again when it comes back.

A board may send faster than a window can draw. The reader takes whatever the port holds as
soon as it arrives, keeps every byte in the capture (what "Save log" writes), and hands the
bytes to each view through an inbox of its own, which keeps only the newest part when its
view falls behind; a view says how much it left out.
"""
from __future__ import annotations

import contextlib
import shutil
import tempfile
import threading
from enum import Enum
from pathlib import Path
from typing import Any

from tuftwillow.devices import Device

# The reader waits this long for a first byte before it looks at its stop flag again.
READ_WAIT = 0.1
READ_MOST = 1 << 20  # bytes taken from the port at once at most
INBOX_LIMIT = 4 << 20  # bytes an inbox holds for a view that is behind, the newest
SPOOL = 1 << 20  # the capture stays in memory up to this size, then goes to a temporary file
# A board that went away is opened again when it comes back within this many seconds.
RECONNECT_SECONDS = 60.0
HEX_WIDTH = 16


class LineEnding(Enum):
    """What "Send" adds after the typed text."""

    NONE = ("None", b"")
    LF = ("LF", b"\n")
    CR = ("CR", b"\r")
    CRLF = ("CR LF", b"\r\n")

    def __init__(self, label: str, data: bytes) -> None:
        self.label = label
        self.data = data

    @classmethod
    def named(cls, label: Any) -> LineEnding | None:
        return next((ending for ending in cls if ending.label == label), None)


def line_bytes(text: str, ending: LineEnding) -> bytes:
    """The bytes a typed line is sent as."""
    return text.encode("utf-8") + ending.data


# --- what arrived --------------------------------------------------------------------

class Capture:
    """Every byte received since the port was opened, exactly; shared by the reader thread,
    which adds, and the window, which saves."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._file = tempfile.SpooledTemporaryFile(max_size=SPOOL)
        self.size = 0

    def add(self, data: bytes) -> None:
        with self._lock:
            self._file.write(data)
            self.size += len(data)

    def save(self, path: str | Path) -> None:
        """Write the bytes to the file, replacing it; passes an OSError on."""
        with self._lock, open(path, "wb") as out:
            self._file.seek(0)
            shutil.copyfileobj(self._file, out)
            self._file.seek(0, 2)

    def close(self) -> None:
        with self._lock:
            self._file.close()


class Inbox:
    """Bytes waiting for one view. The reader puts, the view takes; a view that falls
    behind by more than `limit` bytes loses the oldest and is told how many."""

    def __init__(self, limit: int = INBOX_LIMIT) -> None:
        self._lock = threading.Lock()
        self._data = bytearray()
        self._skipped = 0
        self.limit = limit

    def put(self, data: bytes) -> None:
        with self._lock:
            self._data += data
            self._trim(self.limit)

    def keep(self, most: int) -> None:
        """Leave only the newest `most` bytes waiting (a view that is about to stop)."""
        with self._lock:
            self._trim(most)

    def _trim(self, most: int) -> None:
        over = len(self._data) - most
        if over > 0:
            del self._data[:over]
            self._skipped += over

    def take(self, most: int) -> tuple[int, bytes]:
        """(bytes left out before these, up to `most` bytes, the oldest first)."""
        with self._lock:
            data = bytes(self._data[:most])
            del self._data[:most]
            skipped, self._skipped = self._skipped, 0
            return skipped, data


class PortReader:
    """Reads an open port on a thread of its own until it is stopped or the port fails.

    `failure` holds the port's message once reading failed (the board went away); the thread
    has ended then. The port is closed by `stop`, never by the thread."""

    def __init__(self, port: Any, capture: Capture) -> None:
        self.port = port
        self.capture = capture
        self.failure: str | None = None
        self._inboxes: list[Inbox] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        port.timeout = READ_WAIT
        self._thread = threading.Thread(target=self._read, daemon=True,
                                        name=f"serial reader {getattr(port, 'port', '')}")
        self._thread.start()

    def inbox(self, limit: int = INBOX_LIMIT) -> Inbox:
        """A new consumer of what arrives from now on (a text view, a plotter, a decoder)."""
        box = Inbox(limit)
        with self._lock:
            self._inboxes = [*self._inboxes, box]
        return box

    def _read(self) -> None:
        port = self.port
        try:
            while not self._stopping.is_set():
                # One byte is waited for; whatever else the port holds comes with it.
                data = port.read(1)
                waiting = port.in_waiting if data else 0
                if waiting:
                    data += port.read(min(waiting, READ_MOST))
                if data:
                    # The views first: bytes the capture counts are waiting for every view.
                    for box in self._inboxes:
                        box.put(data)
                    self.capture.add(data)
        except (OSError, ValueError, TypeError, AttributeError) as exc:
            # pyserial reports an unplugged board as an OSError; a port closed under the
            # thread (ValueError, TypeError or AttributeError) happens only at `stop`.
            if not self._stopping.is_set():
                self.failure = str(exc) or type(exc).__name__

    @property
    def alive(self) -> bool:
        return self._thread.is_alive()

    def stop(self) -> None:
        """End the thread, then close the port; a port that fails to close is forgotten."""
        self._stopping.set()
        with contextlib.suppress(OSError, AttributeError):
            self.port.cancel_read()
        self._thread.join(2 * READ_WAIT + 1.0)
        with contextlib.suppress(OSError):
            self.port.close()


# --- HEX rows ------------------------------------------------------------------------

def hex_row(offset: int, data: bytes) -> str:
    """One row: the offset, up to 16 bytes in two groups of eight, their printable
    characters (others as dots)."""
    cells = [f"{byte:02x}" for byte in data] + ["  "] * (HEX_WIDTH - len(data))
    text = "".join(chr(byte) if 0x20 <= byte < 0x7F else "." for byte in data)
    return f"{offset:08x}  {' '.join(cells[:8])}  {' '.join(cells[8:])}  |{text}|"


class HexRows:
    """Bytes as rows of 16, whatever their chunking: a row that is not full yet is shown
    and drawn again (after CR) when more of it arrives."""

    def __init__(self, offset: int = 0) -> None:
        self.offset = offset  # the stream position of the open row's first byte
        self.open = b""

    def feed(self, data: bytes) -> str:
        out = ["\r"] if self.open else []
        data = self.open + data
        full = len(data) - len(data) % HEX_WIDTH
        out += [hex_row(self.offset + start, data[start:start + HEX_WIDTH]) + "\n"
                for start in range(0, full, HEX_WIDTH)]
        self.offset += full
        self.open = data[full:]
        if self.open:
            out.append(hex_row(self.offset, self.open))
        return "".join(out)

    def end(self) -> str:
        """Finish the open row as it stands (before text of another kind follows)."""
        if not self.open:
            return ""
        self.offset += len(self.open)
        self.open = b""
        return "\n"


# --- a board that comes back ---------------------------------------------------------

def board_identity(device: Device) -> tuple[Any, ...]:
    """What tells the same board when it returns, possibly on another port: its USB ids
    with its serial number, or, without one, the USB socket it sits in; a port that is not
    USB is known by its name."""
    if device.vid is None:
        return ("port", device.port)
    return (device.vid, device.pid, device.serial or ("location", device.location))


def returned(devices: list[Device], gone: Device) -> Device | None:
    """The listed device that is the board that went away, if it is back."""
    wanted = board_identity(gone)
    return next((device for device in devices if board_identity(device) == wanted), None)

