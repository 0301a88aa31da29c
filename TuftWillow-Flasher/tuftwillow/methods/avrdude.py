"""AVR boards through their serial bootloader with AVRDUDE: the signature read and checked
before anything is written, the image written, the flash read back and every byte of the
image's ranges compared."""
from __future__ import annotations

from pathlib import Path

from tuftwillow import avr, contents, devices, formats
from tuftwillow.devices import Device
from tuftwillow.engine import (READBACK, Command, Plan, Region, Role, Runner, in_work_folder,
                               stage)
from tuftwillow.errors import NotVerified, PlanError
from tuftwillow.findings import Findings
from tuftwillow.methods import bootloader
from tuftwillow.methods.record import TARGET, Derived, Field, Method, Request

TOOL = "AVRDUDE"
RESULT = "Programmed and explicitly verified (byte-for-byte read-back)"
READBACK_FILE = "readback.hex"
SIGNATURE_TIMEOUT = 90  # AVRDUDE tries ten times, five seconds each, to reach a bootloader


def _target(text: str) -> str:
    return avr.target(text).label if text else ""


def _plan(method: Method, request: Request) -> Plan:
    device = request.device
    if device is None:
        raise PlanError("Select the board's serial port")
    text = method.value(request, TARGET)
    if not text:
        proposed = avr.proposal(device)
        if proposed is not None:
            raise PlanError(f"Choose the board: {device.port} looks like an {proposed.label} "
                            f"(target {proposed.key})")
        raise PlanError(avr.CHOOSE)
    preset = avr.target(text)
    if request.source.suffix.lower() == ".eep":
        raise PlanError("An .eep file holds EEPROM data; program the sketch's .hex")
    image = formats.inspect_file(request.source)
    if not avr.serves(image):
        raise PlanError("AVRDUDE programs Intel HEX images and ELF images for AVR")
    found = avr.flash_segments(image, request.source.read_bytes())
    if not found:
        raise PlanError("The image holds nothing for program memory")
    avr.check_fit(found, preset)
    avrdude = request.tool(TOOL)
    head = avr.arguments(avrdude, preset, device.port)
    # A bootloader started by the touch ends with each AVRDUDE run and starts the sketch
    # again, so every run that talks to the board is preceded by its own touch.
    touch = (Command("Start the bootloader", ("1200-baud touch", device.port), timeout=30,
                     role=Role.TOUCH),) if preset.touch else ()
    commands = (
        Command("Tool version", (avrdude, "-?"), timeout=15, role=Role.VERSION),
        *touch,
        # -F: the signature is compared here, so that a wrong board is named, not refused.
        Command("Identify the board", (*head, "-F"), timeout=SIGNATURE_TIMEOUT,
                role=Role.IDENTIFY),
        *touch,
        Command("Program", (*head, "-U", f"flash:w:{request.source}:{avr.file_format(image)}"),
                writing=True, role=Role.PROGRAM),
        *touch,
        Command("Read back", (*head, "-U", f"flash:r:{READBACK}:i"), writing=True,
                role=Role.READ_BACK),
    )
    end = max(start + len(data) for start, data in found)
    region = Region(0, request.source, end, image.sha256)
    start = min(at for at, _ in found)
    return Plan(method.label, request.source, device, preset.label, start, commands, (region,),
                RESULT, verified=True, executor=_execute)


def _execute(plan: Plan, runner: Runner) -> str:
    return in_work_folder(plan, runner, _carry_out)


def _carry_out(plan: Plan, runner: Runner, work: Path) -> str:
    preset = avr.target(plan.target)
    (staged,) = stage(plan, work)
    found = avr.flash_segments(formats.inspect_file(staged), staged.read_bytes())
    values = {str(plan.source): bootloader.renamed(staged, work), READBACK: READBACK_FILE}
    device: Device = plan.device
    for command in plan.commands:
        if command.role is Role.TOUCH:  # the running board's port, each time
            device = bootloader.bootloader_port(plan.device, command, runner)
            continue
        if command.writing:
            devices.ensure_present(device)
        # After a touch the bootloader's port stands where the plan names the board's.
        output = bootloader.run(runner, command, work, {**values, plan.device.port: device.port})
        if command.role is Role.VERSION:
            avr.version(output)
        elif command.role is Role.IDENTIFY:
            avr.check_signature(avr.signature(output), preset.part)
            runner.line(f"Confirmed MCU: {preset.part.label} "
                        f"(signature {preset.part.signature.hex(' ').upper()})")
        elif command.role is Role.READ_BACK:
            try:
                held = contents.intel_hex((work / READBACK_FILE).read_bytes())
            except OSError as exc:
                raise NotVerified("Read-back not confirmed: AVRDUDE wrote no file") from exc
            contents.compare(found, contents.sparse_reader(held))
    return plan.result


def _proposed(device: Device) -> str:
    found = avr.proposal(device)
    return found.label if found else ""


def _derive(_source: Path, _findings: Findings) -> Derived:
    # Offered, never filled in: a board is only chosen where the user sees it.
    return Derived(choices={TARGET: tuple(preset.label for preset in avr.PRESETS)})


METHOD = Method(
    "avr", "AVR (AVRDUDE)", _plan, RESULT, caption="Board preset or AVR part",
    images=("HEX", "ELF"), accepts=avr.serves, offer="an AVR HEX or ELF",
    fields=(Field(TARGET, "Board", check=_target),),
    derive=_derive, tools=(TOOL,), propose=_proposed, needs_trust=False, verified=True)
