"""The memory map under the Firmware Tools report: address ranges on one horizontal axis.

The axis runs from the lowest to the highest address. Between neighbouring boundaries each
piece, filled or gap, gets at least a few pixels and the rest of the width in proportion to
its length, so a small range or a narrow gap never vanishes beside a large one.
"""

from __future__ import annotations

import tkinter as tk
from tkinter import font as tkfont
from collections.abc import Sequence
from dataclasses import dataclass

from tuftwillow.texts import hex_address
from tuftwillow.ui.widgets import ACCENT, FONT, GOLD, LINE, MUTED, VIEW_BG, px

BLOCK_MIN = 2  # pixels at 96 DPI; a piece is never drawn narrower
SPAN_LIMIT = 128  # ranges drawn apart; more are joined across their narrowest gaps
HEIGHT = 104
PAD = 12
BAND_TOP = 30
BAND_HEIGHT = 34
LABEL_FONT = (FONT, 9)


@dataclass(frozen=True)
class Span:
    """One range on the map, end exclusive; `name` is shown on hover when set."""

    start: int
    end: int
    name: str = ""
    parts: int = 1  # ranges joined into this one for the picture
    data: int = -1  # their bytes; -1 for end - start


def _data(span: Span) -> int:
    return span.end - span.start if span.data < 0 else span.data


def describe(span: Span) -> str:
    text = f"{hex_address(span.start)} \u2013 {hex_address(span.end)} \u00b7 {_data(span):,} bytes"
    if span.parts > 1:
        text += f" in {span.parts} ranges"
    return f"{span.name} \u00b7 {text}" if span.name else text


def piece_widths(lengths: Sequence[int], total: float, minimum: float) -> list[float]:
    """Widths in proportion to `lengths` that add up to `total`, none below `minimum`.

    Pieces that would fall below the minimum get exactly the minimum and the others share
    what is left. When even the minimum does not fit, every piece gets an equal share.
    """
    if not lengths:
        return []
    if minimum * len(lengths) >= total:
        return [total / len(lengths)] * len(lengths)
    small: set[int] = set()
    while True:
        free = total - minimum * len(small)
        rest = sum(length for i, length in enumerate(lengths) if i not in small)
        more = {i for i, length in enumerate(lengths)
                if i not in small and length * free < minimum * rest}
        if not more:
            break
        small |= more
    return [minimum if i in small else length * free / rest for i, length in enumerate(lengths)]


@dataclass(frozen=True)
class Piece:
    """The stretch between two neighbouring boundaries and how many spans cover it."""

    start: int
    end: int
    cover: int
    left: float
    right: float


def pieces(spans: Sequence[Span], left: float, width: float, minimum: float) -> list[Piece]:
    """The axis cut at every span boundary, each piece placed in pixels."""
    change: dict[int, int] = {}
    for span in spans:
        change[span.start] = change.get(span.start, 0) + 1
        change[span.end] = change.get(span.end, 0) - 1
    bounds = sorted(change)
    cuts = list(zip(bounds, bounds[1:]))
    widths = piece_widths([end - start for start, end in cuts], width, minimum)
    placed = []
    x = left
    cover = 0
    for (start, end), size in zip(cuts, widths):
        cover += change[start]
        placed.append(Piece(start, end, cover, x, x + size))
        x += size
    return placed


def joined(spans: Sequence[Span], limit: int) -> list[Span]:
    """Disjoint spans cut down to `limit` by closing the narrowest gaps first.

    Only the picture is simplified: thousands of ranges cannot be told apart on a few
    hundred pixels, and drawing each one would stall the window.
    """
    ordered = sorted(spans, key=lambda span: span.start)
    if len(ordered) <= limit:
        return ordered
    gaps = sorted(range(1, len(ordered)),
                  key=lambda i: ordered[i].start - ordered[i - 1].end)
    closed = set(gaps[:len(ordered) - limit])
    out: list[Span] = []
    for index, span in enumerate(ordered):
        if index in closed:
            out[-1] = Span(out[-1].start, span.end, parts=out[-1].parts + span.parts,
                           data=_data(out[-1]) + _data(span))
        else:
            out.append(span)
    return out


class MemoryMap:
    """A canvas that draws spans and shows the one under the pointer."""

    def __init__(self, parent: tk.Misc) -> None:
        self.shown: list[Span] = []  # what show() was given, at most SPAN_LIMIT when disjoint
        self.spans: list[Span] = []  # what the current width has room for
        self.disjoint = True
        self.canvas = tk.Canvas(parent, height=px(parent, HEIGHT), bg=VIEW_BG, highlightthickness=1,
                                highlightbackground=LINE, borderwidth=0)
        self.canvas.bind("<Configure>", lambda _event: self.draw())

    def show(self, spans: Sequence[Span]) -> None:
        ordered = sorted(spans, key=lambda span: (span.start, span.end))
        self.disjoint = all(a.end <= b.start for a, b in zip(ordered, ordered[1:]))
        self.shown = joined(ordered, SPAN_LIMIT) if self.disjoint else ordered
        self.draw()

    def draw(self) -> None:
        canvas = self.canvas
        canvas.delete("all")
        if not self.shown:
            return
        width = max(canvas.winfo_width(), px(canvas, 200))
        left, right = px(canvas, PAD), width - px(canvas, PAD)
        minimum = px(canvas, BLOCK_MIN)
        # n disjoint spans make 2n - 1 pieces, each at least the minimum wide.
        fit = int((right - left) / minimum + 1) // 2
        self.spans = joined(self.shown, fit) if self.disjoint else self.shown
        top, bottom = px(canvas, BAND_TOP), px(canvas, BAND_TOP + BAND_HEIGHT)
        canvas.create_text(left, px(canvas, PAD), anchor="nw", fill=MUTED, font=LABEL_FONT,
                           text="", tags=("info",))
        cut = pieces(self.spans, left, right - left, minimum)
        edge = {piece.start: piece.left for piece in cut} | {cut[-1].end: cut[-1].right}
        canvas.create_line(left, bottom, right, bottom, fill=LINE, tags=("axis",))
        for index, span in enumerate(self.spans):
            x0, x1 = edge[span.start], edge[span.end]
            tag = f"span{index}"
            canvas.create_rectangle(x0, top, max(x1, x0 + minimum), bottom,
                                    fill=GOLD, width=0, tags=("block", tag))
            canvas.tag_bind(tag, "<Enter>", lambda _event, span=span: self.hover(span))
            canvas.tag_bind(tag, "<Leave>", lambda _event: self.hover())
        for piece in cut:
            if piece.cover > 1:
                shared = [span for span in self.spans
                          if span.start <= piece.start and piece.end <= span.end]
                item = canvas.create_rectangle(piece.left, top, piece.right, bottom, fill=ACCENT,
                                               width=0, tags=("overlap",))
                canvas.tag_bind(item, "<Enter>", lambda _event, shared=shared:
                                self.hover(*shared))
                canvas.tag_bind(item, "<Leave>", lambda _event: self.hover())
        self.labels(left, right, bottom + px(canvas, 6), [edge[span.start] for span in self.spans])

    def labels(self, left: float, right: float, y: float, starts: list[float]) -> None:
        """The lowest and highest address at the axis ends, and each span's start where
        it does not run into a neighbour's label."""
        measure = tkfont.Font(root=self.canvas, font=LABEL_FONT).measure
        last = hex_address(max(span.end for span in self.spans))
        gap = px(self.canvas, 8)
        limit = right - measure(last) - gap
        taken = left - gap
        for span, x in zip(self.spans, starts):
            text = hex_address(span.start)
            x = max(x, left)
            if x < taken + gap or x + measure(text) > limit:
                continue
            self.canvas.create_text(x, y, anchor="nw", fill=MUTED, font=LABEL_FONT, text=text,
                                    tags=("label",))
            taken = x + measure(text)
        self.canvas.create_text(right, y, anchor="ne", fill=MUTED, font=LABEL_FONT, text=last,
                                tags=("label",))

    def hover(self, *spans: Span) -> None:
        """The spans under the pointer, or nothing when it left them."""
        self.canvas.itemconfigure("info", text="; ".join(map(describe, spans)))
