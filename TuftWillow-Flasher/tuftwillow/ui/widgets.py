"""Palette, fonts, themed styles and the small widget builders every page uses."""

from __future__ import annotations

import sys
import tkinter as tk
from tkinter import ttk

BG = "#181819"
SIDE = "#202022"
PANEL = "#202023"
FIELD = "#29292c"
LINE = "#3c3c40"
FG = "#eeeae5"
MUTED = "#a5a2a0"
ACCENT = "#8b2428"
GOLD = "#d2af77"

WHITE = "#ffffff"
BUTTON_ACTIVE = "#38383b"
BUTTON_DISABLED_FG = "#777779"
ACCENT_ACTIVE = "#a83a3d"
VIEW_BG = "#141416"

WINDOWS = sys.platform == "win32"
FONT = "Segoe UI" if WINDOWS else "DejaVu Sans"
MONO = "Consolas" if WINDOWS else "DejaVu Sans Mono"

# A view keeps at most MAX_LINES lines, then drops back to the newest KEEP_LINES.
MAX_LINES = 5000
KEEP_LINES = 4000


def style_setup(root: tk.Misc) -> ttk.Style:
    """Configure the clam theme with the window's palette."""
    style = ttk.Style(root)
    style.theme_use("clam")
    style.configure(".", font=(FONT, 10), background=BG, foreground=FG,
                    fieldbackground=FIELD, bordercolor=LINE, lightcolor=LINE,
                    darkcolor=LINE, selectbackground=ACCENT, selectforeground=FG)
    style.configure("TButton", background=FIELD, foreground=FG, padding=(11, 8), relief="flat")
    style.map("TButton",
              background=[("disabled", SIDE), ("active", BUTTON_ACTIVE)],
              foreground=[("disabled", BUTTON_DISABLED_FG)])
    style.configure("Accent.TButton", background=ACCENT, foreground=WHITE, padding=(18, 10))
    style.map("Accent.TButton", background=[("disabled", SIDE), ("active", ACCENT_ACTIVE)])
    style.configure("TEntry", padding=7, insertcolor=FG)
    style.configure("TCombobox", padding=6, arrowcolor=FG)
    style.map("TCombobox", fieldbackground=[("readonly", FIELD)], foreground=[("readonly", FG)])
    root.option_add("*TCombobox*Listbox.background", FIELD)
    root.option_add("*TCombobox*Listbox.foreground", FG)
    root.option_add("*TCombobox*Listbox.selectBackground", ACCENT)
    style.configure("TCheckbutton", background=BG, foreground=FG)
    style.map("TCheckbutton", background=[("active", BG)])
    style.configure("Treeview", background=PANEL, fieldbackground=PANEL, foreground=FG,
                    rowheight=31, borderwidth=0)
    style.map("Treeview", background=[("selected", ACCENT)])
    style.configure("Treeview.Heading", background=FIELD, foreground=FG, padding=7)
    for orient in ("Vertical", "Horizontal"):
        style.configure(f"{orient}.TScrollbar", background=FIELD, troughcolor=BG,
                        arrowcolor=MUTED, bordercolor=LINE)
    style.configure("Horizontal.TProgressbar", background=GOLD, troughcolor=FIELD,
                    bordercolor=FIELD)
    return style


def header(page: tk.Misc, title: str) -> tk.Frame:
    frame = tk.Frame(page, bg=BG)
    frame.pack(fill="x", padx=28, pady=(25, 16))
    tk.Label(frame, text=title, bg=BG, fg=FG, font=(FONT, 22, "bold"), anchor="w").pack(anchor="w")
    return frame


def body(page: tk.Misc) -> tk.Frame:
    frame = tk.Frame(page, bg=BG)
    frame.pack(fill="both", expand=True, padx=28, pady=(0, 24))
    return frame


def label(parent: tk.Misc, text: str | tk.Variable, muted: bool = False,
          wrap: int | None = None) -> tk.Label:
    """A left-aligned label showing fixed text or a bound variable."""
    options = {"textvariable": text} if isinstance(text, tk.Variable) else {"text": text}
    widget = tk.Label(parent, bg=BG, fg=MUTED if muted else FG, font=(FONT, 10),
                      anchor="w", justify="left", wraplength=wrap or 0, **options)
    widget.pack(fill="x", anchor="w")
    return widget


def section(parent: tk.Misc, number: str, title: str) -> tk.Frame:
    frame = tk.Frame(parent, bg=BG)
    frame.pack(fill="x", pady=(12, 7))
    tk.Label(frame, text=number, bg=BG, fg=GOLD, font=(FONT, 10, "bold")).pack(side="left")
    tk.Label(frame, text=title, bg=BG, fg=FG, font=(FONT, 11, "bold")).pack(side="left", padx=10)
    tk.Frame(frame, bg=LINE, height=1).pack(side="left", fill="x", expand=True, padx=(3, 0))
    return frame


def row(parent: tk.Misc) -> tk.Frame:
    frame = tk.Frame(parent, bg=BG)
    frame.pack(fill="x", pady=3)
    return frame


def textview(parent: tk.Misc, height: int = 8) -> tk.Text:
    """A read-only, scrolled monospaced view; the user can select and copy."""
    frame = tk.Frame(parent, bg=BG)
    frame.pack(fill="both", expand=True)
    view = tk.Text(frame, height=height, bg=VIEW_BG, fg=FG, insertbackground=FG,
                   font=(MONO, 9), relief="flat", borderwidth=0, highlightthickness=1,
                   highlightbackground=LINE, highlightcolor=GOLD, wrap="word",
                   padx=10, pady=8, state="disabled")
    bar = ttk.Scrollbar(frame, orient="vertical", command=view.yview)
    view.configure(yscrollcommand=bar.set)
    bar.pack(side="right", fill="y")
    view.pack(side="left", fill="both", expand=True)
    # A disabled Text does not take focus on click; the gold border should still follow it.
    view.bind("<Button-1>", lambda _event: view.focus_set(), add="+")
    return view


def put(view: tk.Text, text: str, clear: bool = False) -> None:
    """Append to a read-only view, keep it bounded and scrolled to the end."""
    view.configure(state="normal")
    if clear:
        view.delete("1.0", "end")
    view.insert("end", text)
    last = int(view.index("end-1c").split(".")[0])
    if last > MAX_LINES:
        view.delete("1.0", f"{last - KEEP_LINES}.0")
    view.see("end")
    view.configure(state="disabled")
