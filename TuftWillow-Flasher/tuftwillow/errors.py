"""The product's errors: one tree whose every text is the message the user sees.

Anything raised that is not a `FlasherError` is an internal fault: it goes to flasher.log and
the user sees `INTERNAL` instead of a Python message.
"""
from __future__ import annotations

INTERNAL = "Internal error \u2014 details in flasher.log"


class FlasherError(Exception):
    """Root of the product errors; str() is the user-facing message, unchanged."""


class FormatError(FlasherError, ValueError):
    """A file or project that analysis refuses. Still a ValueError for the callers that
    catch the analysis failures as such.

    `position` and `unit` say where in the file the fault sits when that is known, for
    example 12 and "line" for a HEX record or 3 and "block" for a UF2 block; the message
    text itself never changes with them.
    """

    def __init__(self, message: str, *, position: int | None = None, unit: str = "") -> None:
        super().__init__(message)
        self.position = position
        self.unit = unit


class PlanError(FlasherError):
    """The user's choices do not make a plan, or a job cannot start (preflight)."""


class ToolPathError(PlanError):
    """A configured tool path that cannot be used."""


class DeviceError(FlasherError):
    """Serial devices cannot be listed."""


class DeviceChanged(DeviceError):
    """The selected device is gone or another one sits on its port."""


class ToolFailed(FlasherError):
    """A tool could not be started or ended with a non-zero status."""

    def __init__(self, message: str, *, phase: str = "", code: int | None = None) -> None:
        super().__init__(message)
        self.phase = phase
        self.code = code

    @classmethod
    def exit(cls, phase: str, code: int, said: str = "") -> ToolFailed:
        """`said` is the tool's own error line, when it printed one."""
        text = f"{phase}: tool exit code {code}"
        return cls(f"{text} \u2014 {said}" if said else text, phase=phase, code=code)


class ToolTimedOut(FlasherError):
    """A tool ran past its time limit and was stopped."""


class Cancelled(FlasherError):
    """The user asked to cancel and the job honoured it."""


class NotVerified(FlasherError):
    """An interlock could not confirm what it guards (version, chip, capacity, image,
    read-back); nothing further is written."""


class StorageError(FlasherError):
    """The settings file, the history database or a job log cannot be used."""


class DatabaseInUse(StorageError):
    """Another program holds the history database locked; a later try may succeed."""
