"""The remembered session: what the window restores at its next start.

Reading is lenient on purpose: every value of the wrong kind is dropped on its own, so a
hand-edited or older settings file never stops the start. Whether a value still fits the world
(the file exists, the port is present, the window fits the screen) is for the window to decide.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from tuftwillow.devices import Device, baud_rate
from tuftwillow.methods import labels, method_record
from tuftwillow.serialmon import LineEnding

KEY = "session"
TEXT_LIMIT = 4096  # longer texts are not something the user typed
_DIGEST = re.compile(r"(?:[0-9a-f]{64})?")


@dataclass(frozen=True)
class Geometry:
    """The window's outer size and its position on the screen, in pixels."""

    width: int
    height: int
    x: int
    y: int

    def fits(self, screen_width: int, screen_height: int) -> bool:
        """Whether the window lies wholly on a screen of this size."""
        return (0 <= self.x and 0 <= self.y and self.x + self.width <= screen_width
                and self.y + self.height <= screen_height)


@dataclass(frozen=True)
class PortChoice:
    """A chosen port: a listed device (with its identity) or a name the user typed."""

    name: str
    identity: tuple | None = None

    @classmethod
    def of(cls, device: Device) -> PortChoice:
        return cls(device.port, device.identity)

    def find(self, found: list[Device]) -> Device | None:
        """The listed device that is this very device, or none."""
        return next((d for d in found if d.identity == self.identity), None)


@dataclass(frozen=True)
class Analysed:
    """The selected source as its analysis found it, as far as remembered entries go."""

    source: str = ""  # the source's path
    sha256: str = ""  # an image file's digest; "" for a folder
    proposed: str = ""  # the flash address the image's manifest gives, if any


@dataclass(frozen=True)
class Entered:
    """What one method's entries held (field name -> text), and for which source.

    An address written for one image must never be offered for another: it could write the
    wrong place. So the values go back only to the source they were entered for."""

    source: str
    sha256: str = ""
    values: Mapping[str, str] = field(default_factory=dict)

    def recalled(self, now: Analysed) -> dict[str, str]:
        """The values that may fill the method's entries for the source analysed now: none
        for another source; the address only for the very same bytes, and never in place of
        one that the image's manifest proposes."""
        if now.source != self.source:
            return {}
        same = now.sha256 == self.sha256 and not now.proposed
        return {name: value for name, value in self.values.items()
                if name != "address" or same}

    def updated(self, now: Analysed, values: Mapping[str, str]) -> Entered:
        """These entries kept for the source analysed now; what was kept for another source,
        or for other bytes, goes."""
        kept = dict(self.values) if (now.source, now.sha256) == (self.source, self.sha256) else {}
        return Entered(now.source, now.sha256, {**kept, **values})


def yields_to_detection(target: str, recalled: str | None) -> bool:
    """Whether a board that detection found replaces the target entry: an empty entry does,
    and one that holds only what memory put there; a target the user typed stays."""
    return not target or target == recalled


@dataclass(frozen=True)
class Session:
    page: str | None = None
    window: Geometry | None = None  # the normal size and place, also when maximised
    maximized: bool | None = None
    source: str | None = None
    method: str | None = None
    # method -> what its entries held, and for which source
    fields: Mapping[str, Entered] = field(default_factory=dict)
    port: PortChoice | None = None
    monitor_port: PortChoice | None = None
    baud: str | None = None
    hexmode: bool | None = None
    line_ending: str | None = None  # the label of a serialmon.LineEnding
    timestamps: bool | None = None


def text(value: Any) -> str | None:
    """A text a user could have entered: printable, not blank, not absurdly long."""
    if isinstance(value, str) and value.strip() and len(value) <= TEXT_LIMIT \
            and value.isprintable():
        return value
    return None


def flag(value: Any) -> bool | None:
    return value if isinstance(value, bool) else None


def whole(value: Any) -> int | None:
    # JSON true/false would pass as 1/0 otherwise
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def geometry(value: Any) -> Geometry | None:
    if not isinstance(value, dict):
        return None
    numbers = [whole(value.get(key)) for key in ("width", "height", "x", "y")]
    if any(number is None for number in numbers) or numbers[0] <= 0 or numbers[1] <= 0:
        return None
    return Geometry(*numbers)


def identity(value: Any) -> tuple | None:
    """A device identity as saved: port, vendor id, product id, serial number, location."""
    if not isinstance(value, list) or len(value) != 5:
        return None
    port, vid, pid, serial, location = value
    if text(port) is None or not isinstance(serial, str) or not isinstance(location, str):
        return None
    for number in (vid, pid):
        if number is not None and (whole(number) is None or not 0 <= number <= 0xFFFF):
            return None
    return (port, vid, pid, serial, location)


def port_choice(value: Any, typed: bool) -> PortChoice | None:
    """A saved port; a name without an identity only where the user may type one."""
    if not isinstance(value, dict) or text(value.get("name")) is None:
        return None
    found = identity(value.get("identity"))
    if found is None and (not typed or value.get("identity") is not None):
        return None
    if found is not None and found[0] != value["name"]:
        return None
    return PortChoice(value["name"], found)


def method_fields(value: Any) -> dict[str, Entered]:
    """Entries per method; those saved without their source (by an older version) are left
    out, since nothing says which image they belong to."""
    if not isinstance(value, dict):
        return {}
    kept: dict[str, Entered] = {}
    for method in labels():
        entry = value.get(method)
        if not isinstance(entry, dict) or text(entry.get("source")) is None:
            continue
        digest = entry.get("sha256", "")
        if not (isinstance(digest, str) and _DIGEST.fullmatch(digest)):
            continue
        values = {field.key: entry[field.key] for field in method_record(method).fields
                  if text(entry.get(field.key)) is not None}
        if values:
            kept[method] = Entered(entry["source"], digest, values)
    return kept


def line_ending(monitor: dict) -> str | None:
    """The saved line ending; a session of an older version kept only whether a newline
    was appended, which is LF."""
    ending = LineEnding.named(monitor.get("line_ending"))
    if ending is None:
        appended = flag(monitor.get("newline"))
        ending = None if appended is None else LineEnding.LF if appended else LineEnding.NONE
    return None if ending is None else ending.label


def parse(value: Any, pages: tuple[str, ...]) -> Session:
    """The session saved under KEY; anything unknown or of the wrong kind is left out."""
    if not isinstance(value, dict):
        return Session()
    monitor = value.get("monitor")
    if not isinstance(monitor, dict):
        monitor = {}
    baud = monitor.get("baud")
    return Session(
        page=value.get("page") if value.get("page") in pages else None,
        window=geometry(value.get("window")),
        maximized=flag(value.get("maximized")),
        source=text(value.get("source")),
        method=value.get("method") if value.get("method") in labels() else None,
        fields=method_fields(value.get("methods")),
        port=port_choice(value.get("port"), typed=False),
        monitor_port=port_choice(monitor.get("port"), typed=True),
        baud=baud if isinstance(baud, str) and baud_rate(baud) is not None else None,
        hexmode=flag(monitor.get("hex")),
        line_ending=line_ending(monitor),
        timestamps=flag(monitor.get("timestamps")),
    )


def dump_port(choice: PortChoice | None) -> dict | None:
    if choice is None:
        return None
    return {"name": choice.name,
            "identity": None if choice.identity is None else list(choice.identity)}


def dump(session: Session) -> dict[str, Any]:
    """The JSON form that `parse` reads back."""
    window = session.window
    return {
        "page": session.page,
        "window": None if window is None else {"width": window.width, "height": window.height,
                                               "x": window.x, "y": window.y},
        "maximized": session.maximized,
        "source": session.source,
        "method": session.method,
        "methods": {method: {"source": entered.source, "sha256": entered.sha256,
                             **entered.values}
                    for method, entered in session.fields.items()},
        "port": dump_port(session.port),
        "monitor": {"port": dump_port(session.monitor_port), "baud": session.baud,
                    "hex": session.hexmode, "line_ending": session.line_ending,
                    "timestamps": session.timestamps},
    }
