"""Palette, fonts, themed styles and the small widget builders every page uses."""

from __future__ import annotations

import sys
import tkinter as tk
from collections.abc import Sequence
from tkinter import ttk

from tuftwillow.terminal import Terminal, Update

BG = "#181819"
SIDE = "#202022"
PANEL = "#202023"
FIELD = "#29292c"
LINE = "#3c3c40"
FG = "#eeeae5"
MUTED = "#a5a2a0"
ACCENT = "#8b2428"
GOLD = "#d2af77"
SUCCESS = "#7cc47f"  # a finished job's outcome when it succeeded; readable on BG
FAILURE = "#ff7b7f"  # a finished job's outcome when it failed; ACCENT is too dark on BG

WHITE = "#ffffff"
BUTTON_ACTIVE = "#38383b"
BUTTON_DISABLED_FG = "#8c8c8e"  # dimmer than MUTED, still 4.5:1 on the disabled button
ACCENT_ACTIVE = "#a83a3d"
VIEW_BG = "#141416"

WINDOWS = sys.platform == "win32"
FONT = "Segoe UI" if WINDOWS else "DejaVu Sans"
MONO = "Consolas" if WINDOWS else "DejaVu Sans Mono"

# A live view keeps at most MAX_LINES lines, then drops back to the newest KEEP_LINES; and any
# view at most MAX_CHARS characters (lines without a line end come in pieces of up to 16384),
# then the newest KEEP_CHARS.
MAX_LINES = 5000
KEEP_LINES = 4000
MAX_CHARS = 4_000_000
KEEP_CHARS = 3_000_000

POINTS_AT_96_DPI = 96 / 72  # Tk's scaling (pixels per point) on a 96-DPI display


def scale_factor(scaling: float) -> float:
    """Display DPI / 96, never below 1, from Tk's pixels per point."""
    return max(1.0, scaling / POINTS_AT_96_DPI)


def px(widget: tk.Misc, size: int) -> int:
    """A pixel size laid out for 96 DPI, on the display `widget` is shown on.

    Fonts are sized in points and grow with the display by themselves; every pixel size
    (paddings, gaps, widths, element sizes) goes through here so that it grows with them.
    """
    return round(size * scale_factor(float(widget.tk.call("tk", "scaling"))))


def pad(widget: tk.Misc, before: int, after: int) -> tuple[int, int]:
    """An uneven padding pair for pack/grid, scaled like `px`."""
    return px(widget, before), px(widget, after)


# Sizes the clam theme gives its elements at 96 DPI; they are scaled with everything else.
CLAM_ARROW = 14  # scrollbar width, combobox arrow
CLAM_INDICATOR = 10
CLAM_INDICATOR_MARGIN = (1, 1, 4, 1)
FOCUS_RING = 1

EMPTY_BAR = "Empty.Vertical.TScrollbar"
TABLE_KEY_STEP = 40  # what Left and Right scroll a table sideways (a unit is a pixel)


def style_setup(root: tk.Misc) -> ttk.Style:
    """Configure the clam theme with the window's palette."""
    def size(n: int) -> int:
        return px(root, n)

    style = ttk.Style(root)
    style.theme_use("clam")
    style.configure(".", font=(FONT, 10), background=BG, foreground=FG,
                    fieldbackground=FIELD, bordercolor=LINE, lightcolor=LINE,
                    darkcolor=LINE, selectbackground=ACCENT, selectforeground=FG,
                    focuscolor=GOLD, focusthickness=size(FOCUS_RING))
    # Selected text is FG on ACCENT, focused or not; the theme greys it out of focus.
    style.map(".", selectbackground=[], selectforeground=[])
    style.configure("TButton", background=FIELD, foreground=FG, padding=(size(11), size(8)),
                    relief="flat")
    style.map("TButton",
              background=[("disabled", SIDE), ("active", BUTTON_ACTIVE)],
              foreground=[("disabled", BUTTON_DISABLED_FG)])
    style.configure("Accent.TButton", background=ACCENT, foreground=WHITE,
                    padding=(size(18), size(10)))
    style.map("Accent.TButton", background=[("disabled", SIDE), ("active", ACCENT_ACTIVE)])
    # Fields show the keyboard focus by their border; the theme's blue would leave the palette.
    focused = [("focus", GOLD)]
    style.configure("TEntry", padding=size(7), insertcolor=FG)
    style.map("TEntry", bordercolor=focused, lightcolor=focused, darkcolor=focused)
    style.configure("TCombobox", padding=size(6), arrowcolor=FG, arrowsize=size(CLAM_ARROW))
    style.map("TCombobox", fieldbackground=[("readonly", FIELD)], foreground=[("readonly", FG)],
              bordercolor=focused, lightcolor=focused, darkcolor=focused)
    root.option_add("*TCombobox*Listbox.background", FIELD)
    root.option_add("*TCombobox*Listbox.foreground", FG)
    root.option_add("*TCombobox*Listbox.selectBackground", ACCENT)
    root.option_add("*TCombobox*Listbox.selectForeground", FG)
    style.configure("TCheckbutton", background=BG, foreground=FG,
                    indicatorsize=size(CLAM_INDICATOR),
                    indicatormargin=tuple(size(n) for n in CLAM_INDICATOR_MARGIN))
    style.map("TCheckbutton", background=[("active", BG)])
    style.configure("Treeview", background=PANEL, fieldbackground=PANEL, foreground=FG,
                    rowheight=size(31), borderwidth=0)
    style.map("Treeview", background=[("selected", ACCENT)], bordercolor=focused,
              lightcolor=focused, darkcolor=focused)
    style.configure("Treeview.Heading", background=FIELD, foreground=FG, padding=size(7))
    for orient in ("Vertical", "Horizontal"):
        style.configure(f"{orient}.TScrollbar", background=FIELD, troughcolor=BG,
                        arrowcolor=MUTED, bordercolor=LINE, arrowsize=size(CLAM_ARROW))
        # With nothing to scroll a bar is disabled; the theme would paint it light beige.
        style.map(f"{orient}.TScrollbar",
                  background=[("disabled", FIELD), ("active", BUTTON_ACTIVE)])
    # A text view's bar with nothing to scroll: the trough and its arrows, without a thumb.
    style.layout(EMPTY_BAR, [("Vertical.Scrollbar.trough", {"sticky": "ns", "children": [
        ("Vertical.Scrollbar.uparrow", {"side": "top", "sticky": ""}),
        ("Vertical.Scrollbar.downarrow", {"side": "bottom", "sticky": ""})]})])
    style.configure("Horizontal.TProgressbar", background=GOLD, troughcolor=FIELD,
                    bordercolor=FIELD, arrowsize=size(CLAM_ARROW))  # clam's bar thickness
    return style


def header(page: tk.Misc, title: str) -> tk.Frame:
    frame = tk.Frame(page, bg=BG)
    frame.pack(fill="x", padx=px(page, 28), pady=pad(page, 25, 16))
    tk.Label(frame, text=title, bg=BG, fg=FG, font=(FONT, 22, "bold"), anchor="w").pack(anchor="w")
    return frame


def body(page: tk.Misc) -> tk.Frame:
    frame = tk.Frame(page, bg=BG)
    frame.pack(fill="both", expand=True, padx=px(page, 28), pady=pad(page, 0, 24))
    return frame


def label(parent: tk.Misc, text: str | tk.Variable, muted: bool = False,
          wrap: int | None = None) -> tk.Label:
    """A left-aligned label showing fixed text or a bound variable.

    `wrap` is the longest line in pixels at 96 DPI; a narrower label wraps to its own width.
    """
    options = {"textvariable": text} if isinstance(text, tk.Variable) else {"text": text}
    widget = tk.Label(parent, bg=BG, fg=MUTED if muted else FG, font=(FONT, 10),
                      anchor="w", justify="left", **options)
    widget.pack(fill="x", anchor="w")
    if wrap is not None:
        wrap_to_width(widget, px(parent, wrap))
    return widget


def wrap_to_width(widget: tk.Label, longest: int | None = None) -> None:
    """Let a label's lines wrap at the width it is given, and never beyond `longest`."""
    widget.configure(wraplength=longest or 0)
    # Border, padding and highlight lie outside the wrapped text on both sides.
    frame = 2 * sum(widget.winfo_pixels(widget.cget(option))
                    for option in ("borderwidth", "padx", "highlightthickness"))

    def fit(event: tk.Event) -> None:
        width = max(1, event.width - frame)
        wanted = width if longest is None else min(longest, width)
        if widget.winfo_pixels(widget.cget("wraplength")) != wanted:
            widget.configure(wraplength=wanted)

    widget.bind("<Configure>", fit, add="+")


def section(parent: tk.Misc, number: str, title: str) -> tk.Frame:
    frame = tk.Frame(parent, bg=BG)
    frame.pack(fill="x", pady=pad(parent, 12, 7))
    tk.Label(frame, text=number, bg=BG, fg=GOLD, font=(FONT, 10, "bold")).pack(side="left")
    tk.Label(frame, text=title, bg=BG, fg=FG, font=(FONT, 11, "bold")).pack(
        side="left", padx=px(parent, 10))
    tk.Frame(frame, bg=LINE, height=px(parent, 1)).pack(side="left", fill="x", expand=True,
                                                         padx=pad(parent, 3, 0))
    return frame


def row(parent: tk.Misc) -> tk.Frame:
    frame = tk.Frame(parent, bg=BG)
    frame.pack(fill="x", pady=px(parent, 3))
    return frame


class Bar:
    """A row of controls that breaks into more lines when it is narrower than they are.

    Controls are children of `frame`, added in order with `add`, at the left or the right
    end, with a gap before them in pixels at 96 DPI; a `joined` control stays on the line of
    the one before it (a field beside its caption). While they fit, they lie exactly as if
    packed side by side into one row.
    """

    def __init__(self, parent: tk.Misc) -> None:
        self.frame = row(parent)
        self.items: list[tuple[tk.Widget, str, int, bool]] = []
        self.lines: list[tk.Frame] = []
        self.shape: list[int] = []
        self.frame.bind("<Configure>", lambda event: self.reflow(event.width), add="+")

    def add(self, widget: tk.Widget, side: str = "left", gap: int = 0,
            joined: bool = False) -> tk.Widget:
        self.items.append((widget, side, px(self.frame, gap), joined))
        self.reflow(max(self.frame.winfo_width(), 1), force=True)
        return widget

    def reflow(self, width: int, force: bool = False) -> None:
        # Which line each control goes on: greedily, as many as fit, a control together
        # with those joined to it.
        shape, line, used = [], 0, 0
        for index, (widget, _side, gap, joined) in enumerate(self.items):
            need = widget.winfo_reqwidth() + gap
            group = need
            for other, _other_side, other_gap, other_joined in self.items[index + 1:]:
                if not other_joined:
                    break
                group += other.winfo_reqwidth() + other_gap
            if used and not joined and used + group > width:
                line, used, need = line + 1, 0, widget.winfo_reqwidth()
            shape.append(line)
            used += need
        if len(set(shape)) > 1 and width <= 1:
            shape = [0] * len(shape)  # not laid out yet: one line until the width is known
        if shape == self.shape and not force:
            return
        self.shape = shape
        while len(self.lines) <= max(shape, default=0):
            self.lines.append(tk.Frame(self.frame, bg=BG))
        for number, holder in enumerate(self.lines):
            holder.pack_forget()
            if number in shape:
                holder.pack(fill="x")
        previous = -1
        for (widget, side, gap, _joined), number in zip(self.items, shape):
            first = number != previous
            previous = number
            padx = (0 if first else gap, 0) if side == "left" else (0, 0 if first else gap)
            widget.pack(in_=self.lines[number], side=side, padx=padx)
            widget.lift()  # above its line's frame; lifting in order keeps the Tab order


def table(parent: tk.Misc, columns: Sequence[tuple[str, str, int]],
          spread: bool = True) -> ttk.Treeview:
    """A headings-only table filling its parent: (column id, heading, width at 96 DPI) each.

    A column is never narrower than its width. Room left over goes to every column, or with
    `spread` off to the last one only. Where the table holds more than it shows, a scrollbar
    appears on that side; Left and Right scroll it sideways."""
    holder = tk.Frame(parent, bg=BG)
    holder.pack(fill="both", expand=True)
    holder.rowconfigure(0, weight=1)
    holder.columnconfigure(0, weight=1)
    tree = ttk.Treeview(holder, columns=[c for c, _h, _w in columns], show="headings")
    for column, heading, width in columns:
        tree.heading(column, text=heading, anchor="w")
        width = px(parent, width)
        tree.column(column, width=width, minwidth=width, anchor="w",
                    stretch=spread or column == columns[-1][0])
    tree.grid(row=0, column=0, sticky="nsew")
    for orient, view, option, (line, column, sticky) in (
            ("vertical", tree.yview, "yscrollcommand", (0, 1, "ns")),
            ("horizontal", tree.xview, "xscrollcommand", (1, 0, "ew"))):
        bar = ttk.Scrollbar(holder, orient=orient, command=view)
        bar.grid(row=line, column=column, sticky=sticky)
        bar.grid_remove()
        tree.configure(**{option: lambda first, last, bar=bar: shown_when_needed(bar, first, last)})
    step = px(parent, TABLE_KEY_STEP)

    def sideways(sign: int) -> str:
        tree.xview_scroll(sign * step, "units")
        return "break"  # the class binding opens and closes items, which a flat table has not

    tree.bind("<Left>", lambda _event: sideways(-1))
    tree.bind("<Right>", lambda _event: sideways(1))
    return tree


def shown_when_needed(bar: ttk.Scrollbar, first: str, last: str) -> None:
    """A table's scroll position: the bar shows it, and is there only while needed."""
    bar.set(first, last)
    needed = float(first) > 0 or float(last) < 1
    if needed and not bar.winfo_manager():
        bar.grid()
    elif not needed and bar.winfo_manager():
        bar.grid_remove()


class ViewBar(ttk.Scrollbar):
    """A text view's vertical bar; with nothing to scroll its thumb, which would fill the
    whole trough, is left out."""

    def set(self, first: float | str, last: float | str) -> None:
        super().set(first, last)
        style = "" if float(first) > 0 or float(last) < 1 else EMPTY_BAR
        if str(self.cget("style")) != style:
            self.configure(style=style)


def textview(parent: tk.Misc, height: int = 8) -> tk.Text:
    """A read-only, scrolled monospaced view; the user can select and copy."""
    frame = tk.Frame(parent, bg=BG)
    frame.pack(fill="both", expand=True)
    view = tk.Text(frame, height=height, bg=VIEW_BG, fg=FG, insertbackground=FG,
                   font=(MONO, 9), relief="flat", borderwidth=0,
                   highlightthickness=px(parent, 1), highlightbackground=LINE,
                   highlightcolor=GOLD, wrap="word", padx=px(parent, 10), pady=px(parent, 8),
                   selectbackground=ACCENT, selectforeground=FG, inactiveselectbackground=ACCENT,
                   state="disabled", takefocus=1)
    bar = ViewBar(frame, orient="vertical", command=view.yview)
    view.configure(yscrollcommand=bar.set)
    bar.pack(side="right", fill="y")
    view.pack(side="left", fill="both", expand=True)
    # A disabled Text does not take focus on click; the gold border should still follow it.
    view.bind("<Button-1>", lambda _event: view.focus_set(), add="+")
    # In the Tab order so the keyboard can scroll, select and copy (typing changes nothing).
    # Tab leaves it by Tk's own binding, Shift+Tab too where it is a key of its own (X11);
    # where it comes as Tab with Shift (Windows) the Text class binding swallows it.
    view.bind("<Shift-Tab>", "tk::TabToWindow [tk_focusPrev %W]; break")
    return view


def yielding(parent: tk.Misc) -> tuple[tk.Frame, tk.Frame]:
    """A part of a page that gives up its height first when the window is short.

    Gives (holder, inner): widgets go into `inner`; `holder` is packed across the top of
    `parent`. Siblings packed before it keep their height, and what no longer fits here
    scrolls, with a scrollbar only then. While everything fits it lays out exactly like a
    plain frame.
    """
    holder = tk.Frame(parent, bg=BG)
    holder.pack(side="top", fill="x")
    canvas = tk.Canvas(holder, bg=BG, width=1, height=1, highlightthickness=0, borderwidth=0)
    bar = ttk.Scrollbar(holder, orient="vertical", command=canvas.yview)
    canvas.configure(yscrollcommand=bar.set)
    canvas.pack(side="left", fill="both", expand=True)
    inner = tk.Frame(canvas, bg=BG)
    window = canvas.create_window(0, 0, window=inner, anchor="nw")

    def fit(_event: tk.Event | None = None) -> None:
        height = inner.winfo_reqheight()
        canvas.configure(height=height, scrollregion=(0, 0, 0, height))
        canvas.itemconfigure(window, width=canvas.winfo_width())
        if height > canvas.winfo_height() > 1:
            if not bar.winfo_ismapped():
                bar.pack(side="right", fill="y", before=canvas)
        elif bar.winfo_ismapped():
            bar.pack_forget()
            canvas.yview_moveto(0)

    def inside(widget: object) -> bool:
        return isinstance(widget, tk.Misc) and str(widget).startswith(str(inner) + ".")

    def follow(event: tk.Event) -> None:
        """Keep the control that takes the keyboard focus in view."""
        if not inside(event.widget) or not bar.winfo_ismapped():
            return
        total = max(1, inner.winfo_reqheight())
        top = event.widget.winfo_rooty() - inner.winfo_rooty()
        bottom = top + event.widget.winfo_height()
        shown = canvas.canvasy(0)
        if top < shown:
            canvas.yview_moveto(top / total)
        elif bottom > shown + canvas.winfo_height():
            canvas.yview_moveto((bottom - canvas.winfo_height()) / total)

    def wheel(event: tk.Event) -> None:
        # Only over the form's background and labels: lists and entries use the wheel.
        if not bar.winfo_ismapped() or not (event.widget is canvas or event.widget is inner
                                            or inside(event.widget)
                                            and isinstance(event.widget, (tk.Frame, tk.Label))):
            return
        step = -1 if event.num == 4 or getattr(event, "delta", 0) > 0 else 1
        canvas.yview_scroll(step, "units")

    inner.bind("<Configure>", fit, add="+")
    canvas.bind("<Configure>", fit, add="+")
    top = parent.winfo_toplevel()
    top.bind("<FocusIn>", follow, add="+")
    for sequence in ("<MouseWheel>", "<Button-4>", "<Button-5>"):
        top.bind(sequence, wheel, add="+")
    return holder, inner


def put(view: tk.Text, text: str, clear: bool = False, erase: bool = False,
        follow: bool = True, tags: tuple[str, ...] = (), every_line: bool = False) -> None:
    """Append to a read-only view and keep it bounded (not by its lines when `every_line`);
    `erase` empties the view's last line first, `follow` scrolls the view to the end, `tags`
    go on the new text."""
    view.configure(state="normal")
    if clear:
        view.delete("1.0", "end")
    elif erase:
        view.delete("end-1c linestart", "end-1c")
    view.insert("end", text, tags)
    last = int(view.index("end-1c").split(".")[0])
    if last > MAX_LINES and not every_line:
        view.delete("1.0", f"{last - KEEP_LINES}.0")
    # What the view holds at most, counted from the inserts: counting in Tk takes longer.
    held = (0 if clear else getattr(view, "held", 0)) + len(text)
    if held > MAX_CHARS:
        view.delete("1.0", f"end - {KEEP_CHARS} chars linestart")
        held = (view.count("1.0", "end", "chars") or (0,))[0]
    view.held = held
    if follow:
        view.see("end")
    view.configure(state="disabled")


class Writer:
    """Shows output in a text view as a terminal would: line ends and CR redraws take
    effect, escape sequences and other control characters do not show."""

    def __init__(self, view: tk.Text, every_line: bool = False) -> None:
        self.view = view
        self.terminal = Terminal()
        self.follow = True  # scroll to the end with each write
        self.tags: tuple[str, ...] = ()  # the view's tags for what is written from now on
        self.every_line = every_line  # for text bounded already: only MAX_CHARS applies

    def write(self, text: str) -> Update:
        """Output as written, in chunks split anywhere; gives what changed."""
        update = self.terminal.feed(text)
        if update.text or update.erase:
            put(self.view, update.text, erase=update.erase, follow=self.follow, tags=self.tags,
                every_line=self.every_line)
        return update

    def line(self, text: str) -> None:
        """A whole line of its own, after ending an open line."""
        self.write(self.terminal.own_line(text))

    def clear(self) -> None:
        self.terminal = Terminal()
        put(self.view, "", clear=True)


def buttons_below(page: tk.Misc, tree: ttk.Treeview) -> Bar:
    """A row of buttons under a table, placed first so that a short window shrinks the table."""
    bar = Bar(page)
    bar.frame.pack_configure(side="bottom", before=tree.master)
    return bar


def cancel_timers(root: tk.Misc) -> None:
    """Cancel every pending timer before the window goes: it would otherwise fire into a
    deleted interpreter state. Cancelled in Tcl: some are Tk's own (a button pressed by Space
    ends 100 ms later), which tkinter's after_cancel cannot take apart; destroy frees the
    Python callbacks."""
    for timer in root.tk.splitlist(root.tk.call("after", "info")):
        root.tk.call("after", "cancel", timer)
