"""CMake projects: configured and built in a folder of their own inside the project; nothing
is flashed."""
from __future__ import annotations

from tuftwillow.engine import BUILD, Command, Plan, Role
from tuftwillow.methods.projects import project_at
from tuftwillow.methods.record import DeviceKind, Method, Request

TOOL = "CMake"
BUILD_DIR = "tuftwillow-build"
RESULT = "Build complete (not flashed): {build}"


def _plan(method: Method, request: Request) -> Plan:
    found = project_at(request.source, "CMake")
    root = str(found.root)
    cmake = request.tool(TOOL)
    commands = (
        Command("Configure", (cmake, "-S", root, "-B", BUILD), cwd=root, role=Role.CONFIGURE),
        Command("Build", (cmake, "--build", BUILD), cwd=root, timeout=1800, role=Role.BUILD),
    )
    return Plan(method.label, request.source, None, "", None, commands, result=method.result,
                verified=True, build=found.root / BUILD_DIR)


METHOD = Method(
    "cmake", "CMake build", _plan, RESULT, caption="Build only", projects=("CMake",),
    tools=(TOOL,), device=DeviceKind.NONE, verified=True)
