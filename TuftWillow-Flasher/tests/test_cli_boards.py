"""The command line with AVR and Raspberry Pi boards: jobs, their logs, History rows and exit
codes, as the window runs them."""
from __future__ import annotations

import json
import shutil
from pathlib import Path

import pytest

from avr_board import Board
from formats_support import hex_image, uf2_data
from test_cli import Cli, cli  # noqa: F401 - the command line in a private data folder
from tuftwillow import avr

VERIFIED = "Programmed and explicitly verified (byte-for-byte read-back)"
UPLOADED = "Uploaded; verification not confirmed by this product"
CODE = bytes(range(256)) * 8


def history(cli: Cli) -> tuple[tuple, str]:
    [(_stamp, source, target, method, result, _duration, logfile)] = cli.store.history()
    return (source, target, method, result), Path(logfile).read_text(encoding="utf-8")


@pytest.mark.skipif(shutil.which("avrdude") is None, reason="needs avrdude")
def test_an_uno_is_programmed_and_verified(cli):
    part = avr.PARTS["atmega328p"]
    board = Board("arduino", part.signature, part.flash)
    try:
        cli.env["FAKE_SERIAL_PORTS"] = json.dumps([{
            "device": board.path, "description": "Arduino Uno", "vid": 0x2341, "pid": 0x0043,
            "serial_number": "8573531", "location": "1-2"}])
        source = cli.root / "blink.hex"
        source.write_bytes(hex_image([(0, CODE)]))
        done = cli.run("flash", "--method", "avr", "--source", str(source), "--port", board.path,
                       "--target", "uno", "--yes")
        assert board.image(0, len(CODE)) == CODE
    finally:
        board.close()
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == VERIFIED
    row, log = history(cli)
    assert row == (str(source), "Arduino Uno / Nano", "AVR (AVRDUDE)", VERIFIED)
    assert "Confirmed MCU: ATmega328P (signature 1E 95 0F)" in log
    assert "avrdude: device signature = 0x1e950f" in log


def test_the_bootsel_drive_route_ends_unconfirmed_with_exit_code_3(cli):
    drive = cli.root / "RPI-RP2"
    drive.mkdir()
    (drive / "INFO_UF2.TXT").write_text("UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\n"
                                        "Board-ID: RPI-RP2\n")
    source = cli.root / "blink.uf2"
    source.write_bytes(uf2_data(0x10000000, CODE))
    done = cli.run("flash", "--method", "rp2", "--source", str(source), "--target", str(drive),
                   "--yes")
    assert done.returncode == 3, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == UPLOADED
    assert (drive / "firmware.uf2").read_bytes() == source.read_bytes()
    row, log = history(cli)
    assert row == (str(source), str(drive), "Raspberry Pi UF2", UPLOADED)
    assert f"BOOTSEL drive of an RP2040: {drive}" in log
