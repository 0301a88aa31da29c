"""What the Flash page's entries held per method, and for which source: kept when another
method is shown, offered again when the method comes back, where it still holds."""

from __future__ import annotations

from collections.abc import Collection, Mapping
from dataclasses import dataclass, field

from tuftwillow.engine import parse_address
from tuftwillow.errors import PlanError
from tuftwillow.methods import ADDRESS, method_record
from tuftwillow.session import Analysed, Entered


@dataclass
class EntriesMemory:
    """Per method label, what its entries held; restored from and saved to the session."""

    kept: dict[str, Entered] = field(default_factory=dict)
    analysed: Analysed = field(default_factory=Analysed)  # the source the entries are for now

    def keep(self, method: str, entries: Mapping[str, str]) -> None:
        """What the method's entries hold now; a blank one is no choice (an analysis empties
        the entries)."""
        values = {name: entries[name] for name in method_fields(method)
                  if name in entries and entries[name].strip()}
        if values:
            entered = self.kept.get(method, Entered(self.analysed.source))
            self.kept[method] = entered.updated(self.analysed, values)

    def recall(self, method: str, fixed: Collection[str],
               declared: Collection[str]) -> dict[str, str]:
        """What the method had last for this source, where that still holds: none for a field
        the source fixes, and `declared` are the environments the analysed project names."""
        entered = self.kept.get(method)
        remembered = entered.recalled(self.analysed) if entered is not None else {}
        return {name: remembered[name] for name in method_fields(method)
                if name in remembered and name not in fixed
                and still_valid(method, name, remembered[name], declared)}


def method_fields(method: str) -> tuple[str, ...]:
    return tuple(field.key for field in method_record(method).fields)


def still_valid(method: str, name: str, value: str, declared: Collection[str]) -> bool:
    if name == ADDRESS:
        try:
            parse_address(value)
        except PlanError:
            return False
        return True
    record = method_record(method)
    if declared and not record.images and not record.identifies_board:
        # An environment counts only while the project still declares it; a board, by
        # contrast, may be one the project does not name.
        return value in declared
    return True
