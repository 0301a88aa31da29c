"""Measure the real window on the current display and print the figures as JSON.

Run as a child process by test_ui_layout.py, each time on a private Xvfb screen of its own
size and DPI (a process cannot outlive an X server it has talked to). For the initial and
the minimum window size it records, page by page, every mapped label and control that got
less room than it asked for, every table that holds more than it shows on a side without a
scrollbar there, what the Flash, History and Serial Monitor pages show of their main
views, and where the Serial Monitor's buttons end at the right.

    python3 layout_probe.py DATA_FOLDER
"""

from __future__ import annotations

import json
import sys
import time
import tkinter as tk
from pathlib import Path
from tkinter import font as tkfont
from tkinter import ttk

from tuftwillow import autodetect, devices
from tuftwillow.devices import Device
from tuftwillow.storage import Store
from tuftwillow.ui import App
from tuftwillow.ui.pages import PAGES

LONG = ("Intel HEX · 1,048,576 bytes · SHA-256 4f1c2a9b7d3e… · a remark long enough to need "
        "more than one line on every screen this window is tried on")
FOUND = [Device("/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001,
                "F4:12:FA:6C:3E:10", "1-1.2"),
         Device("/dev/ttyUSB0", "CP2102N USB to UART Bridge Controller", 0x10C4, 0xEA60,
                "0001", "1-1.4")]
# More ports than the Devices table shows on a small screen.
FOUND += [Device(f"/dev/ttyS{number}", f"ttyS{number}") for number in range(20)]
# Controls that must keep their full size; entries and lists stretch and may be narrower.
FIXED = (tk.Label, tk.Button, ttk.Button, ttk.Checkbutton)


def walk(root: tk.Misc):
    for child in root.winfo_children():
        yield child
        yield from walk(child)


def squeezed(page: tk.Misc) -> list[str]:
    """Mapped fixed-size widgets narrower or lower than they asked to be."""
    found = []
    for widget in walk(page):
        if isinstance(widget, FIXED) and widget.winfo_ismapped():
            if (widget.winfo_reqwidth() > widget.winfo_width()
                    or widget.winfo_reqheight() > widget.winfo_height()):
                found.append(f"{widget.cget('text') or widget.winfo_class()}: "
                             f"{widget.winfo_reqwidth()}x{widget.winfo_reqheight()} in "
                             f"{widget.winfo_width()}x{widget.winfo_height()}")
    return found


def hidden(page: tk.Misc) -> list[str]:
    """Packed widgets that pack left unmapped for want of room (inside a shown parent: a
    view the user has switched off, such as the monitor's plot, hides its children)."""
    return [str(widget.cget("text") if isinstance(widget, FIXED) else widget)
            for widget in walk(page)
            if widget.winfo_manager() == "pack" and not widget.winfo_ismapped()
            and widget.master.winfo_ismapped()]


def unreachable(page: tk.Misc) -> list[str]:
    """Sides of mapped tables that hold more than they show with no scrollbar on the screen
    to reach the rest, and scrollbars shown with nothing to scroll."""
    found = []
    window = page.winfo_toplevel()
    for tree in walk(page):
        if not isinstance(tree, ttk.Treeview) or not tree.winfo_ismapped():
            continue
        name = f"table of {tree.heading(tree.cget('columns')[0], 'text')}"
        bars = {str(bar.cget("orient")): bar for bar in tree.master.winfo_children()
                if isinstance(bar, ttk.Scrollbar) and bar.winfo_ismapped()}
        for orient, (first, last) in (("horizontal", tree.xview()), ("vertical", tree.yview())):
            more = first > 0 or last < 1
            if more and not (orient in bars and inside(bars[orient], window)):
                found.append(f"{name}: {orient}ly more than shown, no scrollbar")
            elif orient in bars and not more:
                found.append(f"{name}: {orient} scrollbar with nothing to scroll")
    return found


def lines_shown(view: tk.Text) -> int:
    inner = view.winfo_height() - 2 * (view.winfo_pixels(view.cget("highlightthickness"))
                                       + view.winfo_pixels(view.cget("pady")))
    return inner // tkfont.Font(font=view.cget("font")).metrics("linespace")


def inside(widget: tk.Misc, outer: tk.Misc) -> bool:
    """The widget lies wholly within `outer` on the screen."""
    x, y = widget.winfo_rootx(), widget.winfo_rooty()
    ox, oy = outer.winfo_rootx(), outer.winfo_rooty()
    return (x >= ox and y >= oy and x + widget.winfo_width() <= ox + outer.winfo_width()
            and y + widget.winfo_height() <= oy + outer.winfo_height())


def rows_shown(tree: ttk.Treeview) -> int:
    tree.delete(*tree.get_children())
    for number in range(20):
        tree.insert("", "end", iid=f"probe{number}", values=(f"row {number}",))
    tree.update_idletasks()
    count = 0
    for number in range(20):
        box = tree.bbox(f"probe{number}")
        if box and box[1] + box[3] <= tree.winfo_height():
            count += 1
    return count


def measure(app: App) -> dict:
    pages = {}
    for name in (entry.title for entry in PAGES):
        app.show(name)
        app.update()
        page = app.pages[name]
        pages[name] = {"squeezed": squeezed(page), "hidden": hidden(page),
                       "unreachable": unreachable(page)}
    app.show("Flash")
    app.update()
    status, cancel = app.pages["Flash"].status_line, app.pages["Flash"].cancel
    flash = {
        "log_lines": lines_shown(app.pages["Flash"].log),
        "progress": app.pages["Flash"].progress.winfo_ismapped() and app.pages["Flash"].progress.winfo_height() > 0
                    and inside(app.pages["Flash"].progress, app),
        "log_inside": inside(app.pages["Flash"].log, app),
        "status_gap": cancel.winfo_rootx() - (status.winfo_rootx() + status.winfo_width()),
        "status_lines": status.winfo_height() // tkfont.Font(font=status.cget("font")).metrics(
            "linespace"),
    }
    app.show("History")
    app.update()
    history = rows_shown(app.pages["History"].hist)
    app.show("Serial Monitor")
    app.update()
    serial = lines_shown(app.pages["Serial Monitor"].serial_log)
    right = {str(w.cget("text")): w.winfo_rootx() + w.winfo_width()
             for w in walk(app.pages["Serial Monitor"]) if isinstance(w, ttk.Button)}
    return {"pages": pages, "flash": flash, "history_rows": history, "serial_lines": serial,
            "serial_right": right,
            "nav": [app.nav.winfo_width(), squeezed(app.nav)],
            "size": [app.winfo_width(), app.winfo_height()]}


def main() -> None:
    devices.discover = lambda: list(FOUND)
    autodetect.detect_arduino = lambda port, overrides=None: ""
    app = App(Store(Path(sys.argv[1])))
    end = time.monotonic() + 0.5  # the first scan fills the port lists
    while time.monotonic() < end:
        app.update()
        time.sleep(0.01)
    app.pages["Flash"].inspect_text.set(LONG)
    app.pages["Flash"].device_text.set(LONG)
    app.pages["Flash"].status.set("Failed / unconfirmed: " + LONG)
    app.update()
    figures = {}
    figures["initial"] = measure(app)
    width, height = app.wm_minsize()
    app.geometry(f"{width}x{height}")
    app.update()
    figures["minimum"] = measure(app)
    app.destroy()
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
