"""Arm chips through a debug probe (ST-LINK, CMSIS-DAP, J-Link) with STM32CubeProgrammer,
pyOCD or OpenOCD: an ELF, an Intel HEX or a raw BIN at a typed address, the chip named by
its own registers, every range read back. The probe core is `tuftwillow.armprobe`."""
from __future__ import annotations

from pathlib import Path

from tuftwillow import armprobe
from tuftwillow.engine import Plan
from tuftwillow.findings import Findings
from tuftwillow.methods.record import ADDRESS, TARGET, Derived, DeviceKind, Field, Method, Request

TOOL = "tool"  # the field that names the probe tool
# Parts offered in the field, as the tools name them; any part armprobe knows may be typed.
OFFERED_PARTS = ("stm32f411ce", "stm32f407vg", "stm32f446re", "stm32f103c8", "stm32g071rb",
                 "nrf52840")


def _plan(method: Method, request: Request) -> Plan:
    return armprobe.plan(method.label, request.source, request.device,
                         request.values.get(TARGET, ""), request.values.get(ADDRESS, ""),
                         request.overrides, request.values.get(TOOL, ""), method.tools)


def _derive(_source: Path, findings: Findings) -> Derived:
    image = findings[0] if isinstance(findings, tuple) else None
    # Only a BIN takes an address; an ELF or a HEX carries its own.
    fixed = frozenset() if image is None or image.kind == "BIN" else frozenset({ADDRESS})
    return Derived(choices={TARGET: OFFERED_PARTS, TOOL: (armprobe.AUTO, *METHOD.tools)},
                   fixed=fixed)


METHOD = Method(
    "arm-probe", "Arm debug probe", _plan, armprobe.RESULT,
    caption="Part / Flash address (BIN only) / Probe tool", images=("ELF", "HEX", "BIN"),
    accepts=lambda image: image.kind != "ELF" or image.machine == armprobe.ARM_MACHINE,
    offer="an Arm ELF or HEX",
    fields=(Field(TARGET, "Part", required=armprobe.ENTER_PART),
            Field(ADDRESS, "Flash address"),
            Field(TOOL, "Probe tool", default=armprobe.AUTO)),
    derive=_derive,
    tools=("STM32", "pyOCD", "OpenOCD"),  # chosen in this order when the field is blank
    device=DeviceKind.PROBE, needs_trust=False, verified=True)
