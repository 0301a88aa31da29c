"""Firmware Tools page: what a firmware file holds, and where, on its memory map."""

from __future__ import annotations

import os
import tkinter as tk
from tkinter import ttk

from tuftwillow.autodetect import build_images
from tuftwillow.errors import FlasherError
from tuftwillow.formats import Image, inspect_file
from tuftwillow.texts import failure_text, report
from tuftwillow.ui.analysis import ANALYSING, analyse_later, takes_long
from tuftwillow.ui.context import Context
from tuftwillow.ui.memmap import SPAN_LIMIT, MemoryMap, Span, joined
from tuftwillow.ui.page import Page
from tuftwillow.ui.widgets import body, header, pad, put, textview

# A scattered image may hold millions of ranges; past this many, the map joins neighbours
# in equal groups (taken from the image's runs) instead of closing the narrowest gaps.
MAP_RANGES = 100_000


def firmware_findings(path: str) -> tuple[str, list[Span]]:
    """The Firmware Tools text and memory map of a file; touches no widget, so that it may
    run on a worker."""
    try:
        image = inspect_file(path)
    except FlasherError as exc:
        return failure_text(exc), []
    return report(path, image), map_spans(path, image)


def map_spans(path: str, image: Image) -> list[Span]:
    """What the memory map draws: the image's ranges joined to at most SPAN_LIMIT spans (here,
    so that a worker does it for a large image, never the window), or for a raw image of an
    ESP-IDF build every image that the build's flasher_args.json places."""
    ranges = image.ranges
    if len(ranges) > MAP_RANGES:  # only analysis makes that many: they are Ranges
        groups = ranges.groups(-(-len(ranges) // SPAN_LIMIT))
        return [Span(start, end, parts=count, data=data) for start, end, count, data in groups]
    if ranges:
        return joined([Span(start, end) for start, end in ranges], SPAN_LIMIT)
    spans = []
    for address, file in build_images(path):
        try:
            size = os.path.getsize(file)
        except OSError:
            continue  # a listed file that is missing has no extent to draw
        if size:
            spans.append(Span(address, address + size, os.path.basename(file)))
    return spans


class FirmwarePage(Page):
    def __init__(self, parent: tk.Misc, context: Context) -> None:
        super().__init__(parent, context)
        header(self, "Firmware Tools")
        page = body(self)
        ttk.Button(page, text="Analyze firmware\u2026", command=self.analyze).pack(
            anchor="w", pady=pad(page, 0, 10))
        self.fw_output = textview(page, 8)
        self.firmware_request = 0  # the newest analysis; older results are dropped
        self.fw_map = MemoryMap(page)
        # Below the view in packing order first, so a short window shrinks the view instead.
        self.fw_map.canvas.pack(side="bottom", fill="x", pady=pad(page, 10, 0),
                                before=self.fw_output.master)
        context.listen("firmware", self.on_firmware)

    def analyze(self) -> None:
        path = self.context.dialogs.ask_file("Select file")
        if not path:
            return
        self.firmware_request += 1
        if takes_long(path):
            put(self.fw_output, ANALYSING, True)
            self.fw_map.show([])
            analyse_later(self.context.post, "firmware", self.firmware_request,
                          lambda: firmware_findings(path))
        else:
            self.show_firmware(firmware_findings(path))

    def on_firmware(self, value: tuple[int, object]) -> None:
        request, findings = value
        if request != self.firmware_request:
            return  # a newer file was chosen meanwhile
        if isinstance(findings, Exception):
            findings = (self.context.faults.user_text(findings, "while analysing firmware"), [])
        self.show_firmware(findings)

    def show_firmware(self, findings: tuple[str, list[Span]]) -> None:
        text, spans = findings
        put(self.fw_output, text, True)
        self.fw_map.show(spans)
