"""What the project methods share: the project at the chosen path and its preselected target."""
from __future__ import annotations

from pathlib import Path

from tuftwillow import formats
from tuftwillow.errors import PlanError
from tuftwillow.findings import Findings
from tuftwillow.methods.record import TARGET, Derived


def project_at(path: Path, expected: str) -> formats.Project:
    found = formats.project(path)
    if found is None or found.kind != expected:
        raise PlanError(f"No {expected} project detected at selected path")
    return found


def project_targets(source: Path, findings: Findings) -> Derived:
    """A project's preselected target among the ones it declares."""
    found = findings if isinstance(findings, formats.Project) else None
    if found is None:
        try:
            found = formats.project(source)
        except formats.FormatError:
            found = None  # the plan reports the project failure in its own order
    if found is None:
        return Derived()
    return Derived({TARGET: formats.preselected(found)}, {TARGET: found.targets})
