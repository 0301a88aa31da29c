#!/usr/bin/python3
"""Screenshots of the window on a private Xvfb display at 96 DPI, with two simulated serial
devices and the test suite's fake esptool:

    /usr/bin/python3 scripts/screenshot.py [OUTPUT_FOLDER]

writes flash-idle.png, flash-job.png and devices.png (default folder build/screenshots) and
copies the idle Flash page to TuftWillow-Flasher/docs/screenshot.png.
Needs Debian's xvfb and imagemagick (for `import`)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from xdisplay import start_display

ROOT = Path(__file__).resolve().parent.parent
APP = ROOT / "TuftWillow-Flasher"
FAKES = APP / "tests" / "fakes"


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "screenshots"
    out.mkdir(parents=True, exist_ok=True)
    server = start_display("1280x860x24", 96)
    try:
        shoot(out)
    finally:
        server.terminate()
        server.wait()
    shutil.copyfile(out / "flash-idle.png", APP / "docs" / "screenshot.png")
    print(f"screenshots in {out}; docs/screenshot.png updated")


def shoot(out: Path) -> None:
    sys.path.insert(0, str(APP))
    from tkinter import messagebox

    from tuftwillow import devices
    from tuftwillow.devices import Device
    from tuftwillow.storage import Store
    from tuftwillow.ui import App

    board = Device("/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001,
                   "F4:12:FA:6C:3E:10", "1-1.2")
    bridge = Device("/dev/ttyUSB0", "CP2102N USB to UART Bridge Controller", 0x10C4, 0xEA60,
                    "0001", "1-1.4")
    listed = [board]
    devices.discover = lambda: list(listed)

    demo = Path(tempfile.gettempdir()) / "tuftwillow-demo"
    shutil.rmtree(demo, ignore_errors=True)
    build = demo / "blink" / "build"
    build.mkdir(parents=True)
    image = build / "blink.bin"
    image.write_bytes(bytes(range(256)) * 700)
    (build / "flasher_args.json").write_text(
        json.dumps({"flash_files": {"0x10000": "blink.bin"}}), encoding="utf-8")
    os.environ.update(FAKE_ESPTOOL_FLASH=str(demo / "flash.bin"), FAKE_ESPTOOL_DELAY="6")

    app = App(Store(demo / "data"))
    app.overrides["Espressif"] = str(FAKES / "esptool")

    def pump(seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            app.update()
            time.sleep(0.01)

    def capture(name: str) -> None:
        app.update()
        # No date chunks, so an unchanged window gives an unchanged file; a small palette
        # keeps the pictures a fraction of their size inside the setup program.
        subprocess.run(["import", "-window", app.wm_frame(), "+dither", "-colors", "48",
                        "-define", "png:exclude-chunks=date,time", "PNG8:" + str(out / name)],
                       check=True)

    pump(0.5)
    app.source.set(str(image))
    pump(0.6)
    capture("flash-idle.png")

    messagebox.askokcancel = lambda *args, **kwargs: True  # the plan is confirmed
    app.start()
    deadline = time.monotonic() + 30
    while app.status.get() != "Program" or app.log.get("1.0", "end").count("Writing at") < 12:
        assert time.monotonic() < deadline, app.status.get()
        pump(0.05)
    capture("flash-job.png")
    while app.busy:
        pump(0.1)

    listed.append(bridge)
    pump(2.5)  # the next scan lists both devices
    app.show("Devices")
    app.dev_tree.selection_set(app.dev_tree.get_children()[0])
    pump(0.3)
    capture("devices.png")
    app.close()


if __name__ == "__main__":
    main()
