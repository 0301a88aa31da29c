"""Words for what the core finds: reports, fault positions, port columns and history rows.

Both the window and the command line show these texts, so they live outside the window and
need no Tk. The core gives numbers exactly as the formats define them; names are only shown
beside them, so an unknown number still reads as before.
"""

from __future__ import annotations

import itertools
import ntpath
import os
from collections.abc import Iterable, Sequence

from tuftwillow.autodetect import BUILD_KIND
from tuftwillow.errors import FormatError
from tuftwillow.formats import Image, Project

# The analysis report is needed where nothing else is (inspect on the command line): the
# devices' texts load the devices' module when they are made, and typing is for the type
# checker only (it reads TYPE_CHECKING as true).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TextIO

    from tuftwillow.devices import Device

# e_machine values of the ELF specification and its processor supplements.
ELF_MACHINES = {
    2: "SPARC", 3: "x86", 4: "Motorola 68000", 8: "MIPS", 20: "PowerPC", 21: "PowerPC64",
    22: "S/390", 40: "ARM", 42: "SuperH", 43: "SPARC V9", 50: "IA-64", 62: "x86-64",
    83: "AVR", 92: "OpenRISC", 94: "Xtensa", 105: "MSP430", 113: "Nios II", 183: "AArch64",
    185: "AVR32", 189: "MicroBlaze", 220: "Z80", 243: "RISC-V", 247: "BPF", 258: "LoongArch",
}

# Family ids of the public UF2 family list, by their short names.
UF2_FAMILIES = {
    0x00FF6919: "STM32L4", 0x04240BDF: "STM32L5", 0x06D1097B: "STM32F411xC",
    0x16573617: "ATMEGA32", 0x1851780A: "SAML21", 0x1B57745F: "NRF52", 0x1C5F21B0: "ESP32",
    0x1E1F432D: "STM32L1", 0x202E3A91: "STM32L0", 0x21460FF0: "STM32WL",
    0x22E0D6FC: "RTL8710B", 0x2ABC77EC: "LPC55", 0x2B88D29C: "ESP32C2",
    0x2DC309C5: "STM32F411xE", 0x300F5633: "STM32G0", 0x31D228C6: "GD32F350",
    0x332726F6: "ESP32H2", 0x3379CFE2: "RTL8720D", 0x3D308E94: "ESP32P4",
    0x4C71240A: "STM32G4", 0x4FB2D5BD: "MIMXRT10XX", 0x51E903A8: "XR809",
    0x53B80F00: "STM32F7", 0x540DDF62: "ESP32C6", 0x55114460: "SAMD51",
    0x57755A57: "STM32F4", 0x5A18069B: "FX2", 0x5D1A0A2E: "STM32F2", 0x5EE21072: "STM32F1",
    0x621E937A: "NRF52833", 0x647824B6: "STM32F0", 0x68ED2B88: "SAMD21",
    0x6B846188: "STM32F3", 0x6D0922FA: "STM32F407", 0x6DB66082: "STM32H7",
    0x6F752678: "NRF52832xxAB", 0x70D16653: "STM32WB", 0x72721D4E: "NRF52832xxAA",
    0x7EAB61ED: "ESP8266", 0x7F83E793: "KL32L2", 0x8FB060FE: "STM32F407VG",
    0x9AF03E33: "GD32VF103", 0xA0C97B8E: "AT32F415", 0xADA52840: "NRF52840",
    0xBFDD4EEE: "ESP32S2", 0xC47E5767: "ESP32S3", 0xD42BA06C: "ESP32C3", 0xDE1270B7: "BL602",
    0xE08F7564: "RTL8720C", 0xE48BFF56: "RP2040", 0xE48BFF57: "RP2XXX_ABSOLUTE",
    0xE48BFF58: "RP2XXX_DATA", 0xE48BFF59: "RP2350_ARM_S", 0xE48BFF5A: "RP2350_RISCV",
    0xE48BFF5B: "RP2350_ARM_NS",
}


def hex_address(value: int) -> str:
    """An address as the report and the memory map write it: at least eight hex digits."""
    return f"0x{value:08x}"


def detail_text(image: Image) -> str:
    """The image's detail, with the name of the machine or family when it is known."""
    name = ELF_MACHINES.get(image.machine) or UF2_FAMILIES.get(image.family)
    return f"{image.detail} ({name})" if name else image.detail


def failure_text(exc: BaseException) -> str:
    """An analysis failure's message, followed by where in the file it happened when known."""
    if isinstance(exc, FormatError) and exc.position is not None and exc.unit:
        return f"{exc} ({exc.unit} {exc.position})"
    return str(exc)


# --- Sources --------------------------------------------------------------------------

def __getattr__(name: str) -> str:
    """ANALYSIS_ONLY names what the methods offer: it is made from the method table when it is
    first read, so that analysis on the command line never loads the table."""
    if name == "ANALYSIS_ONLY":
        from tuftwillow.methods import analysis_only_notice

        return analysis_only_notice()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def project_line(found: Project) -> str:
    from tuftwillow.methods import method_serving

    text = f"{found.kind} project · {', '.join(found.targets) or 'target not yet confirmed'}"
    if method_serving(found.kind, from_image=False) is None:
        return text + " · Unsupported project"
    return text


def build_line(images: list[tuple[int, str]]) -> str:
    """A folder with an ESP-IDF build but no project: its images, each programmable alone."""
    return f"{BUILD_KIND} · " + ", ".join(f"{hex(address)} {os.path.basename(image)}"
                                           for address, image in images)


# --- Firmware report ------------------------------------------------------------------

# A scattered image may hold millions of ranges; the report lists the first ones.
REPORT_RANGES = 1000


def report(path: str, image: Image) -> str:
    """The Firmware Tools text for an analysed file; no line end after the last range."""
    head = [
        path,
        "",
        f"Type: {image.kind}",
        f"Data: {image.size} bytes",
        f"SHA-256: {image.sha256}",
        detail_text(image),
        "",
        "Memory ranges (exclusive end):",
    ]
    ranges = [f"{hex_address(start)} \u2013 {hex_address(end)} ({end - start} bytes)"
              for start, end in itertools.islice(image.ranges, REPORT_RANGES)]
    if len(image.ranges) > REPORT_RANGES:
        ranges.append(f"\u2026 and {len(image.ranges) - REPORT_RANGES} more ranges")
    return "\n".join(head) + "\n" + "\n".join(ranges)


# --- Serial ports ---------------------------------------------------------------------



def usb_id(device: Device) -> str:
    from tuftwillow.devices import NO_VALUE

    if device.vid is None or device.pid is None:
        return NO_VALUE
    return f"{device.vid:04X}:{device.pid:04X}"


def port_count(count: int) -> str:
    return "1 serial port" if count == 1 else f"{count} serial ports"


def device_count(found: Sequence[Device]) -> str:
    """Serial ports and, when there are any, debug probes (a probe on a port is both)."""
    text = port_count(sum(1 for device in found if device.port))
    probes = sum(1 for device in found if device.probe)
    if probes:
        text += " \u00b7 " + ("1 debug probe" if probes == 1 else f"{probes} debug probes")
    return text


def probe_text(device: Device) -> str:
    """What the Devices page and the command line say a debug probe is."""
    return f"{device.probe} debug probe" if device.probe else ""


# --- History --------------------------------------------------------------------------

CSV_HEADER = ("timestamp", "source", "target", "method", "result", "duration", "log")


def source_name(source: Any) -> str:
    """The file or folder name of a recorded source path, whichever system wrote it."""
    text = str(source or "").rstrip("/\\")
    return ntpath.basename(text) or text


def device_text(port: Any, serial: Any, mac: Any) -> str:
    """The Device cell: the port and the identity the job confirmed, the MAC that esptool
    printed before the USB serial number (a debug probe without a port has only its serial
    number); a dash for a job without a board, or one recorded before boards were kept."""
    from tuftwillow.devices import NO_VALUE

    identity = f"MAC {mac}" if mac else f"S/N {serial}" if serial else ""
    if not port:
        return identity or NO_VALUE
    return f"{port} \u00b7 {identity}" if identity else str(port)


def history_row(record: Sequence) -> tuple[str, ...]:
    """One History table row of a record with the board's facts
    (`Store.history(board=True)`); the confirmed chip stands for a target of "auto", an
    empty cell shows an em dash."""
    from tuftwillow.devices import NO_VALUE

    timestamp, source, target, method, result, duration, _log, port, serial, mac, chip = record
    seconds = NO_VALUE if duration is None else f"{float(duration):.1f} s"
    return (str(timestamp), str(method), source_name(source) or NO_VALUE,
            str(chip or target or "") or NO_VALUE, device_text(port, serial, mac), seconds,
            str(result))


def history_csv(out: TextIO, records: Iterable[Sequence]) -> None:
    """The CSV rows of the history, header first, into a text stream opened without
    newline translation: minimal quoting, CR LF after every row."""
    import csv  # only the export needs it; the command line's inspect does not

    writer = csv.writer(out, lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow(CSV_HEADER)
    for timestamp, source, target, method, result, duration, logfile, *_board in records:
        # repr gives the shortest text that reads back as the same double (12.0, 1e-05);
        # a row recorded without a duration leaves its cell empty.
        seconds = "" if duration is None else repr(float(duration))
        writer.writerow((timestamp, source, target, method, result, seconds, logfile))
