"""History rows as the History page and the command line show them, and the CSV export."""

from __future__ import annotations

import io

import pytest

from tuftwillow.texts import CSV_HEADER, history_csv, history_row

HEAD = ("2026-12-20 10:00:00", "/fw/app.bin")


@pytest.mark.parametrize(("target", "board", "shown_target", "device"), [
    ("auto", ("COM5", "5A3F", "24:0a:c4:12:34:56", "esp32s3"), "esp32s3", "COM5 · MAC 24:0a:c4:12:34:56"),
    ("auto", ("/dev/ttyACM0", "5A3F", "", ""), "auto", "/dev/ttyACM0 · S/N 5A3F"),
    ("arduino:avr:uno", ("/dev/ttyS0", "", "", ""), "arduino:avr:uno", "/dev/ttyS0"),
    ("", ("", "", "", ""), "\u2014", "\u2014"),  # a local build
    ("auto", (None, None, None, None), "auto", "\u2014"),  # recorded before boards were kept
    ("stm32f411ce", ("", "0240000034544E45", "", ""), "stm32f411ce", "S/N 0240000034544E45"),
], ids=["esptool-confirmed", "usb-serial", "no-identity", "no-board", "older-row",
        "probe-without-port"])
def test_the_row_shows_the_board_and_the_confirmed_chip(target, board, shown_target, device):
    record = (*HEAD, target, "Espressif BIN", "ok", 2.25, "/x.log", *board)
    assert history_row(record) == (HEAD[0], "Espressif BIN", "app.bin", shown_target, device, "2.2 s",
                                   "ok")


def test_the_csv_keeps_its_columns_with_the_board_facts_stored():
    record = (*HEAD, "auto", "Espressif BIN", "ok", 2.5, "/x.log")
    out, plain = io.StringIO(newline=""), io.StringIO(newline="")
    history_csv(out, [(*record, "COM5", "5A3F", "24:0a:c4:12:34:56", "esp32s3")])
    history_csv(plain, [record])
    assert out.getvalue() == plain.getvalue()
    assert out.getvalue().split("\r\n")[:2] == [",".join(CSV_HEADER),
                                                 "2026-12-20 10:00:00,/fw/app.bin,auto,Espressif BIN,ok,2.5,/x.log"]
