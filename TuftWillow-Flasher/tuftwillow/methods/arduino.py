"""Arduino sketches through the Arduino CLI: compile, then upload with its verification."""
from __future__ import annotations

import re

from tuftwillow.engine import BUILD, Command, Plan, Role
from tuftwillow.errors import PlanError
from tuftwillow.methods.projects import project_at, project_targets
from tuftwillow.methods.record import TARGET, Field, Method, Request

TOOL = "Arduino"
RESULT = "Tool reported upload success; independent verification not confirmed"
_FQBN = re.compile(r"[\w.-]+:[\w.-]+:[\w.-]+(?::[\w.,=+/-]+)?")


def _fqbn(text: str) -> str:
    if not _FQBN.fullmatch(text):
        raise PlanError("Enter a valid Arduino FQBN (vendor:architecture:board)")
    return text


def _plan(method: Method, request: Request) -> Plan:
    root = str(project_at(request.source, "Arduino").root)
    if request.device is None:
        raise PlanError("Select serial port")
    fqbn = method.value(request, TARGET)
    cli = request.tool(TOOL)
    commands = (
        Command("Compile", (cli, "compile", "--fqbn", fqbn, "--output-dir", BUILD, root),
                cwd=root, timeout=1800, role=Role.COMPILE),
        Command("Upload with requested verification",
                (cli, "upload", "--fqbn", fqbn, "--port", request.device.port, "--input-dir",
                 BUILD, "--verify", root), cwd=root, writing=True, role=Role.UPLOAD),
    )
    return Plan(method.label, request.source, request.device, fqbn, None, commands,
                result=method.result)


METHOD = Method(
    "arduino", "Arduino project", _plan, RESULT, caption="Board (FQBN)", projects=("Arduino",),
    fields=(Field(TARGET, "Board (FQBN)", check=_fqbn),), derive=project_targets,
    tools=(TOOL,), identifies_board=True)
