"""The programming methods: one record each, and the preflight that the window and the
command line share.

`METHOD_TABLE` is the one place that lists the methods, in the order the Flash page offers
them; everything else reads it when it is asked, never a copy made at import.
"""
from __future__ import annotations

import os
from collections.abc import Mapping

from tuftwillow import formats, tools
from tuftwillow.autodetect import BUILD_KIND
from tuftwillow.devices import Device
from tuftwillow.engine import NOT_A_PATH, Plan
from tuftwillow.errors import PlanError, ToolPathError
from tuftwillow.findings import Findings, source_findings
from tuftwillow.methods import arduino, arm, avrdude, cmake, espressif, platformio, raspberry
from tuftwillow.methods.record import (ADDRESS, TARGET, Derived, DeviceKind, Field, Method,
                                       Request)

__all__ = ["ADDRESS", "TARGET", "Derived", "DeviceKind", "Field", "Method", "Request",
           "METHOD_TABLE", "labels", "method_record", "method_serving", "method_for_image",
           "make_plan", "derive", "defaults", "preflight", "analysis_only",
           "analysis_only_notice", "source_notice",
           "programming_tools", "board_jobs"]

METHOD_TABLE: tuple[Method, ...] = (espressif.METHOD, avrdude.METHOD, raspberry.METHOD,
                                    arm.METHOD, arduino.METHOD, platformio.METHOD,
                                    cmake.METHOD)

TRUST_FIRST = "Confirm that you trust the project first."


def labels() -> tuple[str, ...]:
    return tuple(method.label for method in METHOD_TABLE)


def method_record(name: str) -> Method:
    """The record of a method's id or label; fails with "Unknown adapter" for any other text."""
    found = next((m for m in METHOD_TABLE if name in (m.id, m.label)), None)
    if found is None:
        raise PlanError("Unknown adapter")
    return found


def method_serving(kind: str, from_image: bool) -> Method | None:
    """The method that an analysed image or project of this kind selects, if any."""
    return next((m for m in METHOD_TABLE
                 if kind in (m.images if from_image else m.projects)), None)


def method_for_image(image: formats.Image) -> Method | None:
    """The method that an analysed image selects: of its kind, and one the method accepts."""
    return next((m for m in METHOD_TABLE if _programs(m, image)), None)


def _programs(method: Method, image: formats.Image) -> bool:
    return image.kind in method.images and (method.accepts is None or method.accepts(image))


def _folder_method(findings: Findings) -> Method | None:
    """The method that a folder's analysis selects: an ESP-IDF build's, or its project's."""
    if isinstance(findings, list):
        return method_serving(BUILD_KIND, from_image=True)
    if isinstance(findings, formats.Project):
        return method_serving(findings.kind, from_image=False)
    return None


def programming_tools() -> frozenset[str]:
    """The catalog tools that some method programs or builds with."""
    return frozenset(name for method in METHOD_TABLE for name in method.tools)


def board_jobs() -> Method | None:
    """The method that saves and erases a connected board's flash."""
    return next((m for m in METHOD_TABLE if m.save is not None and m.erase is not None), None)


def analysis_only(findings: Findings) -> bool:
    """An image, or an ESP-IDF build, that no method programs."""
    if isinstance(findings, tuple):
        return method_for_image(findings[0]) is None
    if isinstance(findings, list):
        return method_serving(BUILD_KIND, from_image=True) is None
    return False


def source_notice(findings: Findings, overrides: Mapping[str, str] | None = None) -> str:
    """What the Flash page says under an analysed source that cannot be programmed as it
    stands: that no method programs it, or which tool the method that does is missing;
    "" otherwise."""
    if analysis_only(findings):
        return analysis_only_notice()
    if not isinstance(findings, tuple):
        return ""
    method = method_for_image(findings[0])
    if method is None:
        return ""
    wanted = [name for name in method.tools if name not in method.optional_tools]
    try:
        missing = [name for name in wanted if tools.resolve(name, overrides) is None]
    except ToolPathError as exc:
        return str(exc)
    # Its plans run with any one of its tools.
    if not wanted or len(missing) < len(wanted):
        return ""
    if len(missing) == 1:
        return f"{missing[0]} was not found; install it or set its path on Toolchains"
    return (f"{', '.join(missing[:-1])} and {missing[-1]} were not found; install one of them "
            "or set its path on Toolchains")


def analysis_only_notice() -> str:
    offers = [f"{method.offer} with {method.label}" for method in METHOD_TABLE if method.offer]
    return f"Analysis only: program {', '.join(offers)}, or choose a project folder"


def make_plan(method: str, source: str | os.PathLike[str], device: Device | None = None,
              target: str = "", address: str = "",
              overrides: Mapping[str, str] | None = None,
              values: Mapping[str, str] | None = None) -> Plan:
    """Check the user's choices and turn them into an immutable plan, or fail with a message.

    `values` holds entries by field key; `target` and `address` are the two the Flash page
    has always shown."""
    path = formats.source_path(source)
    if not tools.is_path(str(path)):
        raise PlanError(NOT_A_PATH)
    path = path.resolve()
    record = method_record(method)
    entries = {TARGET: target, ADDRESS: address, **(values or {})}
    request = Request(path, device, {key: text.strip() for key, text in entries.items()},
                      overrides)
    return record.build(record, request)


def derive(method: Method, source: str | os.PathLike[str], findings: Findings) -> Derived:
    """What the analysed source gives the method's fields."""
    return method.derive(formats.source_path(source).resolve(), findings)


def defaults(method: Method, derived: Derived, values: Mapping[str, str]) -> dict[str, str]:
    """The entries to plan with: what the user typed, else what the source gives, else what
    a blank field stands for. (A field the source decides is checked by the plan.)"""
    filled = {}
    for field in method.fields:
        typed = values.get(field.key, "").strip()
        filled[field.key] = typed or derived.values.get(field.key, "") or field.default
    return filled


def preflight(method: str, source: str | os.PathLike[str], device: Device | None,
              values: Mapping[str, str], trusted: bool,
              overrides: Mapping[str, str] | None = None,
              findings: Findings | None = None) -> Plan:
    """The checks before a plan, in the order the user meets them, and then the plan: the
    same for the Flash page and the command line. `findings` is the analysis the caller has
    already made of the source, if any."""
    path = str(formats.source_path(source))
    if findings is None:
        findings = source_findings(path)
    if analysis_only(findings):
        raise PlanError(analysis_only_notice())
    record = method_record(method)
    if isinstance(findings, tuple) and record.images:
        image = findings[0]
        serving = method_for_image(image)
        if serving is not None and not _programs(record, image):
            raise PlanError(f"{record.label} does not program this image; choose "
                            f"{serving.label}")
    elif record.images and not record.projects:  # a method for files, given a folder
        serving = _folder_method(findings)
        if serving is not None and serving is not record:
            raise PlanError(f"{record.label} does not program this source; choose "
                            f"{serving.label}")
    derived = derive(record, path, findings)
    filled = defaults(record, derived, values)
    for field in record.fields:
        if field.required and field.key not in derived.fixed and not filled[field.key]:
            raise PlanError(field.required)
    if record.needs_trust and not trusted:
        raise PlanError(TRUST_FIRST)
    return make_plan(record.label, source, device if record.needs_device else None,
                     overrides=overrides, values=filled)
