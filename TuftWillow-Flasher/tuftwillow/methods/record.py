"""The record of one programming method, and what its plan builder is given."""
from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from enum import Enum
from pathlib import Path

from tuftwillow import formats
from tuftwillow.devices import Device
from tuftwillow.engine import Plan, require
from tuftwillow.findings import Findings

# The field keys the Flash page has always shown; a method may declare others.
TARGET = "target"
ADDRESS = "address"


class DeviceKind(Enum):
    """What a method programs through; the Flash page offers devices of this kind."""

    NONE = "none"  # a local build: nothing is connected
    SERIAL = "serial"  # a serial port the Devices page lists
    PROBE = "probe"  # a debug probe (ST-LINK, CMSIS-DAP, J-Link), on a serial port or not

    def offers(self, device: Device) -> bool:
        """Whether a listed device is one of this kind (a probe's serial port is both)."""
        if self is DeviceKind.PROBE:
            return bool(device.probe and device.serial)
        return self is DeviceKind.SERIAL and bool(device.port)


@dataclass(frozen=True)
class Field:
    """One entry of the method on the Flash page and its command-line option."""

    key: str  # also the command line's option: --target, --address, --preset
    caption: str
    required: str = ""  # the refusal for a blank entry that no default fills
    default: str = ""  # what a blank entry stands for ("auto": the board names its chip)
    # Validation: gives the value to plan with, or fails with a PlanError.
    check: Callable[[str], str] | None = None


@dataclass(frozen=True)
class Derived:
    """What a source gives a method's fields before the user changes them."""

    values: Mapping[str, str] = field(default_factory=dict)
    choices: Mapping[str, tuple[str, ...]] = field(default_factory=dict)  # offered values
    fixed: frozenset[str] = frozenset()  # fields that the source decides; entries disabled
    caption: str = ""  # in place of the method's hint, for what this source needs


NOTHING_DERIVED = Derived()


@dataclass(frozen=True)
class Request:
    """The user's choices, as the preflight hands them to a plan builder."""

    source: Path  # resolved
    device: Device | None  # None also when the method needs none
    values: Mapping[str, str]  # stripped entries by field key
    overrides: Mapping[str, str] | None = None  # the user's tool paths

    def tool(self, name: str) -> str:
        """The catalog tool's executable, or the failure that says where to set it up."""
        return require(name, self.overrides)


Builder = Callable[["Method", Request], Plan]
# Board jobs: the device, the chip it named when asked, (the file to save in,) tool paths.
EraseBuilder = Callable[["Method", Device, str, Mapping[str, str] | None], Plan]
SaveBuilder = Callable[["Method", Device, str, Path, Mapping[str, str] | None], Plan]
Identifier = Callable[[Device, Mapping[str, str] | None], str]


def _no_defaults(_source: Path, _findings: Findings) -> Derived:
    return NOTHING_DERIVED


@dataclass(frozen=True)
class Method:
    """One programming method and everything it does: what it serves, what the user fills
    in, how the source fills that in, how its plan is made and what its success says."""

    id: str  # stable: the command line's --method and the settings use it
    label: str  # shown, and kept in History
    build: Builder
    result: str  # the success text; "{build}" stands for the build folder
    caption: str = ""  # the hint under the fields
    images: tuple[str, ...] = ()  # image kinds that analysis derives this method from
    # Narrows `images` by what an image holds (an ELF's machine, a UF2's family); None: all.
    accepts: Callable[[formats.Image], bool] | None = None
    projects: tuple[str, ...] = ()  # project kinds likewise
    offer: str = ""  # how the "Analysis only" notice names what this method programs
    fields: tuple[Field, ...] = ()
    derive: Callable[[Path, Findings], Derived] = _no_defaults
    tools: tuple[str, ...] = ()  # catalog names of the tools its plans run
    optional_tools: frozenset[str] = frozenset()  # those of `tools` it can do without
    device: DeviceKind = DeviceKind.SERIAL
    # Narrows `device` to the listed devices it programs through (a running Pico's port);
    # None: every device of the kind.
    through: Callable[[Device], bool] | None = None
    # What a job reaches when no listed device is chosen (a board in BOOTSEL mode), from the
    # entries; a PlanError when they do not say. None: such a job reaches no board.
    reaches: Callable[["Method", Request], str] | None = None
    needs_trust: bool = True  # the project's own scripts run, so the user must trust them
    # A target that a device's USB identity suggests ("" for none): the Flash page fills it
    # into an empty entry, where the user sees it; a plan never takes it unseen.
    propose: Callable[[Device], str] | None = None
    identifies_board: bool = False  # the board on the port is asked for its target
    # A success needs no further confirmation: read back here byte for byte, or not flashed.
    verified: bool = False
    # Jobs on a connected board without a source: its whole flash into a file, or erased.
    identify: Identifier | None = None  # asks the board its chip before a board job
    save: SaveBuilder | None = None
    erase: EraseBuilder | None = None

    def field(self, key: str) -> Field | None:
        return next((f for f in self.fields if f.key == key), None)

    def value(self, request: Request, key: str) -> str:
        """A field's entry, through the field's validation when it has one."""
        text = request.values.get(key, "")
        found = self.field(key)
        return found.check(text) if found is not None and found.check is not None else text

    def offers(self, device: Device) -> bool:
        """Whether the Flash page offers this listed device for the method."""
        return self.device.offers(device) and (self.through is None or self.through(device))

    @property
    def needs_device(self) -> bool:
        return self.device is not DeviceKind.NONE
