#!/usr/bin/python3
"""Pictures of every page in a fixed state, and a pixel-by-pixel comparison of two sets:

    /usr/bin/python3 scripts/compare-screenshots.py shoot OUTPUT_FOLDER
    /usr/bin/python3 scripts/compare-screenshots.py compare BEFORE_FOLDER AFTER_FOLDER

`shoot` takes each page at 96 DPI on 1920 x 1080, at 192 DPI on 2560 x 1600 and at 96 DPI on
800 x 600 (`<screen>-<page>.png`), on a private Xvfb display each, with two listed devices, an
analysed image on the Flash page, a selected device and two History rows of a fixed date.
Nothing in them depends on the time or the machine's load, so an unchanged window gives
unchanged pictures. `compare` names every picture that differs or is missing on one side
and exits 1 when any does. Needs Debian's xvfb, imagemagick (for `import`) and python3-pil.
"""

from __future__ import annotations

import datetime
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from xdisplay import start_display

ROOT = Path(__file__).resolve().parent.parent
APP = ROOT / "TuftWillow-Flasher"
SCREENS = (("96dpi", 96, "1920x1080"), ("192dpi", 192, "2560x1600"), ("800x600", 96, "800x600"))


def walk(widget):
    for child in widget.winfo_children():
        yield child
        yield from walk(child)


def settle(app, rounds: int = 30) -> None:
    """Let geometry and redraws run out; what is on screen no longer changes after this."""
    import time
    for _ in range(rounds):
        app.update()
        time.sleep(0.01)


def shoot_screen(out: Path, name: str) -> None:
    """Every page on the display already started; pictures named `name`-<page>.png."""
    sys.path.insert(0, str(APP))
    from tkinter import ttk
    from tuftwillow import devices, storage
    from tuftwillow.devices import Device
    from tuftwillow.storage import Store
    from tuftwillow.ui import App

    listed = [Device("/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001,
                     "F4:12:FA:6C:3E:10", "1-1.2"),
              Device("/dev/ttyUSB0", "CP2102N USB to UART Bridge Controller", 0x10C4, 0xEA60,
                     "0001", "1-1.4")]
    scans = []

    def discover() -> list:
        # One scan answers; later scans never do, so that no rescan redraws the table.
        scans.append(1)
        if len(scans) > 1:
            threading.Event().wait()
        return list(listed)

    devices.discover = discover

    class Fixed(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2026, 3, 14, 9, 26, 53)

    storage.datetime = type("clock", (), {"datetime": Fixed})
    base = Path(tempfile.gettempdir()) / "tuftwillow-compare"
    subprocess.run(["rm", "-rf", str(base)], check=True)
    (base / "blink").mkdir(parents=True)
    image = base / "blink" / "blink.bin"
    image.write_bytes(bytes(range(256)) * 700)
    store = Store(base / "data")
    store.add(str(base / "weather"), "esp32dev", "PlatformIO project", "Flashed and verified",
              48.3, str(base / "data" / "none.log"))
    store.add(str(base / "motor"), "", "CMake build", "Build complete (not flashed)", 12.0,
              str(base / "data" / "none.log"))
    app = App(store)
    settle(app)
    titles = list(app.pages)
    entry = next(w for w in walk(app.pages[titles[0]]) if isinstance(w, ttk.Entry))
    entry.insert(0, str(image))
    for title in titles:
        app.show(title)
        settle(app)
        if title == "Devices":
            tree = next(w for w in walk(app.pages[title]) if isinstance(w, ttk.Treeview))
            tree.selection_set(tree.get_children()[0])
            settle(app)
        app.focus_force()
        settle(app)
        picture = out / f"{name}-{title.lower().replace(' ', '-')}.png"
        subprocess.run(["import", "-window", app.wm_frame(), "-define",
                        "png:exclude-chunks=date,time", "PNG24:" + str(picture)], check=True)
    app.destroy()


def shoot(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, dpi, screen in SCREENS:
        # One process per display: a Tk process cannot outlive an X server it has used.
        subprocess.run([sys.executable, __file__, "screen", str(out), name, str(dpi), screen],
                       check=True)
    print(f"{len(list(out.glob('*.png')))} pictures in {out}")


def compare(before: Path, after: Path) -> int:
    from PIL import Image, ImageChops

    names = sorted({p.name for p in before.glob("*.png")} | {p.name for p in after.glob("*.png")})
    differing = 0
    for name in names:
        if not (before / name).is_file() or not (after / name).is_file():
            print(f"{name}: only in {'after' if not (before / name).is_file() else 'before'}")
            differing += 1
            continue
        one, two = (Image.open(folder / name).convert("RGB") for folder in (before, after))
        if one.size != two.size:
            print(f"{name}: size {one.size} before, {two.size} after")
            differing += 1
            continue
        box = ImageChops.difference(one, two).getbbox()
        if box is not None:
            changed = sum(1 for a, b in zip(one.getdata(), two.getdata()) if a != b)
            print(f"{name}: {changed} pixels differ, within {box}")
            differing += 1
    print(f"{len(names)} pictures compared, {differing} differ")
    return 1 if differing else 0


def main() -> None:
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return
    if args[0] == "shoot" and len(args) == 2:
        shoot(Path(args[1]))
    elif args[0] == "compare" and len(args) == 3:
        raise SystemExit(compare(Path(args[1]), Path(args[2])))
    elif args[0] == "screen" and len(args) == 5:
        server = start_display(f"{args[4]}x24", int(args[3]))
        try:
            shoot_screen(Path(args[1]), args[2])
        finally:
            server.terminate()
            server.wait()
    else:
        raise SystemExit("compare-screenshots.py: see --help")


if __name__ == "__main__":
    main()
