"""A PlatformIO folder: one environment built and uploaded by PlatformIO."""
from __future__ import annotations

import re

from tuftwillow.engine import Command, Plan, Role
from tuftwillow.errors import PlanError
from tuftwillow.methods.arduino import RESULT
from tuftwillow.methods.projects import project_at, project_targets
from tuftwillow.methods.record import TARGET, Field, Method, Request

TOOL = "PlatformIO"
_ENVIRONMENT = re.compile(r"[\w.-]+")


def _plan(method: Method, request: Request) -> Plan:
    found = project_at(request.source, "PlatformIO")
    if request.device is None:
        raise PlanError("Select serial port; debug-probe and OTA upload are not supported here")
    target = method.value(request, TARGET)
    if target not in found.targets or not _ENVIRONMENT.fullmatch(target):
        declared = ", ".join(found.targets)
        raise PlanError("Select a declared PlatformIO environment"
                        + (f": declared are {declared}" if declared else ""))
    pio = request.tool(TOOL)
    root = str(found.root)
    # The build runs inside the upload target, so the whole phase counts as writing.
    command = Command("Build and upload",
                      (pio, "run", "-d", root, "-e", target, "-t", "upload", "--upload-port",
                       request.device.port), cwd=root, timeout=1800, writing=True,
                      role=Role.BUILD_UPLOAD)
    return Plan(method.label, request.source, request.device, target, None, (command,),
                result=method.result)


METHOD = Method(
    "platformio", "PlatformIO project", _plan, RESULT, caption="PlatformIO environment",
    projects=("PlatformIO",), fields=(Field(TARGET, "Environment"),), derive=project_targets,
    tools=(TOOL,))
