#!/usr/bin/python3
"""Screenshots of the window on a private Xvfb display, with two simulated serial devices and
the test suite's fake esptool:

    /usr/bin/python3 scripts/screenshot.py [OUTPUT_FOLDER] [--dpi N] [--help]

writes flash-idle.png, flash-job.png, flash-failed.png (the same job failing while it writes),
devices.png, memory-map.png (an image with gaps),
memory-map-esp-idf.png (an ESP-IDF build), history.png, serial-monitor.png (a board's
boot messages with timestamps, scrolled up so that following pauses), monitor-hex.png (binary
frames as HEX rows), monitor-crash.png (a
panic decoded against an ELF built by the Xtensa compiler) and monitor-plot.png (four series
plotted beside the text; default folder build/screenshots). At 96 DPI (the default) it copies the idle Flash page to
TuftWillow-Flasher/docs/screenshot.png, and flash-job.png (a write half-way, its progress
bar determinate) and the last six to docs/ under their names.

    /usr/bin/python3 scripts/screenshot.py [OUTPUT_FOLDER] --boards [--dpi N]

shows the AVR and Raspberry Pi methods instead: for each, the Flash page with its source and
board (avr-flash.png, rp2-flash.png), the plan's confirmation (avr-confirm.png,
rp2-confirm.png) and the page after the verified job (avr-done.png, rp2-done.png); the AVR
board is the tests' bootloader simulator on a pseudo-terminal, written by the real avrdude,
the Raspberry Pi board the tests' picotool stand-in. Nothing is copied to docs/.

    /usr/bin/python3 scripts/screenshot.py [OUTPUT_FOLDER] --esp-idf [--dpi N]

shows a whole ESP-IDF build written in one job instead: the Flash page with the build folder
(esp-idf-flash.png), the confirmation listing every image (esp-idf-confirm.png) and the page
after the verified job (esp-idf-done.png); then the Devices page with its board jobs
(devices-board-jobs.png) and the confirmation of "Erase flash…" (devices-erase-confirm.png).
Nothing is copied to docs/.

    /usr/bin/python3 scripts/screenshot.py [OUTPUT_FOLDER] --small-screens

shows the Flash page after a finished job on other screens instead: at 192 DPI on
2560 x 1600 (flash-192dpi.png) and at its minimum size on an 800 x 600 screen at 96 DPI
(flash-800x600.png), and copies both to docs/. On both screens it also takes the Devices and
Toolchains pages at the window's minimum size (devices-192dpi.png, toolchains-192dpi.png,
devices-800x600.png, toolchains-800x600.png), left in the output folder.
Needs Debian's xvfb and imagemagick (for `import`)."""

from __future__ import annotations

import contextlib
import hashlib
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


DOCS = ("flash-job.png", "flash-failed.png", "memory-map.png", "memory-map-esp-idf.png",
        "history.png", "serial-monitor.png", "monitor-hex.png", "monitor-crash.png",
        "monitor-plot.png")
# name, DPI, screen, at the minimum window size
SMALL_SCREENS = (("flash-192dpi.png", 192, "2560x1600", False),
                 ("flash-800x600.png", 96, "800x600", True))


def option(args: list[str], name: str) -> str | None:
    """Take `name VALUE` out of the arguments."""
    if name not in args:
        return None
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def main() -> None:
    args = sys.argv[1:]
    if "-h" in args or "--help" in args:
        print(__doc__)  # and nothing else: a run would overwrite the pictures in docs/
        return
    dpi = int(option(args, "--dpi") or 96)
    screen = option(args, "--screen")
    flash_only = option(args, "--flash-only")  # a name: only the Flash page after a job
    minimum = "--minimum" in args
    small = "--small-screens" in args
    boards = "--boards" in args
    idf = "--esp-idf" in args
    args = [arg for arg in args
            if arg not in ("--minimum", "--small-screens", "--boards", "--esp-idf")]
    unknown = [arg for arg in args if arg.startswith("-")]
    if unknown:
        raise SystemExit(f"screenshot.py: unknown option {unknown[0]}; see --help")
    out = Path(args[0]) if args else ROOT / "build" / "screenshots"
    out.mkdir(parents=True, exist_ok=True)
    if small:
        # One process per display: a Tk process cannot outlive an X server it has used.
        for name, size_dpi, size, at_minimum in SMALL_SCREENS:
            subprocess.run([sys.executable, __file__, str(out), "--dpi", str(size_dpi),
                            "--screen", size, "--flash-only", name]
                           + (["--minimum"] if at_minimum else []), check=True)
            shutil.copyfile(out / name, APP / "docs" / name)
        print(f"screenshots in {out}; {', '.join(n for n, *_ in SMALL_SCREENS)} in docs/")
        return
    # The screen grows with the DPI so that the window keeps its room.
    server = start_display(f"{screen or f'{1280 * dpi // 96}x{860 * dpi // 96}'}x24", dpi)
    try:
        if flash_only:
            shoot_flash(out / flash_only, minimum)
        elif boards:
            shoot_boards(out)
        elif idf:
            shoot_esp_idf(out)
        else:
            shoot(out)
    finally:
        server.terminate()
        server.wait()
    if flash_only or boards or idf:
        return
    if dpi != 96:
        print(f"screenshots at {dpi} DPI in {out}")
        return
    shutil.copyfile(out / "flash-idle.png", APP / "docs" / "screenshot.png")
    for name in DOCS:
        shutil.copyfile(out / name, APP / "docs" / name)
    print(f"screenshots in {out}; docs/screenshot.png and {', '.join(DOCS)} updated")


def hex_records(chunks: list[tuple[int, bytes]]) -> str:
    """Intel HEX text placing each (address, data) chunk, 16 data bytes a record."""
    lines = []
    for address, data in chunks:
        upper = address >> 16
        lines.append(bytes([2, 0, 0, 4, upper >> 8, upper & 0xFF]))
        for at in range(0, len(data), 16):
            here = (address + at) & 0xFFFF
            lines.append(bytes([len(data[at:at + 16]), here >> 8, here & 0xFF, 0]) + data[at:at + 16])
    lines.append(bytes([0, 0, 0, 1]))
    return "".join(":" + (line + bytes([-sum(line) & 0xFF])).hex().upper() + "\n"
                   for line in lines)


def esp_build(folder: Path) -> Path:
    """An ESP-IDF build folder with its three images; gives the application image."""
    images = {"0x1000": ("bootloader/bootloader.bin", 26_384),
              "0x8000": ("partition_table/partition-table.bin", 3_072),
              "0x10000": ("weather.bin", 181_264)}
    for name, size in images.values():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(bytes(range(256)) * (size // 256) + bytes(size % 256))
    (folder / "flasher_args.json").write_text(json.dumps(
        {"flash_files": {address: name for address, (name, _size) in images.items()}}))
    return folder / "weather.bin"


def demo_folder() -> tuple[Path, Path]:
    """The demo's data folder and an Espressif image with its build manifest."""
    demo = Path(tempfile.gettempdir()) / "tuftwillow-demo"
    shutil.rmtree(demo, ignore_errors=True)
    build = demo / "blink" / "build"
    build.mkdir(parents=True)
    image = build / "blink.bin"
    image.write_bytes(bytes(range(256)) * 700)
    (build / "flasher_args.json").write_text(
        json.dumps({"flash_files": {"0x10000": "blink.bin"}}), encoding="utf-8")
    os.environ.update(FAKE_ESPTOOL_FLASH=str(demo / "flash.bin"), FAKE_ESPTOOL_DELAY="6")
    return demo, image


def demo_app(demo: Path, listed: list):
    """The window on the demo data, the serial ports being `listed`."""
    sys.path.insert(0, str(APP))
    from tuftwillow import devices
    from tuftwillow.storage import Store
    from tuftwillow.ui import App

    devices.discover = lambda: list(listed)
    # a debug probe without a serial port, as pyOCD lists it
    devices.listed_probes = lambda _lister: [devices.Device(
        "", "Arm DAPLink CMSIS-DAP", serial="0240000034544E45003A00", probe=devices.CMSIS_DAP)]
    app = App(Store(demo / "data"))
    app.context.overrides["Espressif"] = str(FAKES / "esptool")
    return app


def pump(app, seconds: float) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        app.update()
        time.sleep(0.01)


def capture(app, path: Path) -> None:
    app.update()
    # No date chunks, so an unchanged window gives an unchanged file; a small palette
    # keeps the pictures a fraction of their size inside the setup program.
    subprocess.run(["import", "-window", app.wm_frame(), "+dither", "-colors", "48",
                    "-define", "png:exclude-chunks=date,time", "PNG8:" + str(path)],
                   check=True)


def board_devices():
    sys.path.insert(0, str(APP))
    from tuftwillow.devices import Device

    return (Device("/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001,
                   "F4:12:FA:6C:3E:10", "1-1.2"),
            Device("/dev/ttyUSB0", "CP2102N USB to UART Bridge Controller", 0x10C4, 0xEA60,
                   "0001", "1-1.4"),
            Device("/dev/ttyACM1", "STM32 STLink", 0x0483, 0x374B, "066DFF485550755187121723",
                   "1-1.3", probe="ST-LINK"))


def shoot_flash(path: Path, minimum: bool) -> None:
    """The Flash page after a job that wrote and verified the demo image."""
    from tkinter import messagebox

    demo, image = demo_folder()
    os.environ["FAKE_ESPTOOL_DELAY"] = "0"
    app = demo_app(demo, [board_devices()[0]])
    if minimum:
        app.geometry("{}x{}".format(*app.wm_minsize()))
    pump(app, 0.5)
    app.pages["Flash"].source.set(str(image))
    pump(app, 0.6)
    messagebox.askokcancel = lambda *args, **kwargs: True  # the plan is confirmed
    app.pages["Flash"].start()
    deadline = time.monotonic() + 30
    while app.context.busy:
        assert time.monotonic() < deadline, app.pages["Flash"].status.get()
        pump(app, 0.1)
    pump(app, 0.3)
    capture(app, path)
    # The tables at the narrowest the window gets, each scrolled to its last column.
    app.geometry("{}x{}".format(*app.wm_minsize()))
    screen = path.stem.split("-", 1)[1]
    for page, tree in (("Devices", app.pages["Devices"].dev_tree), ("Toolchains", app.pages["Toolchains"].tooltree)):
        app.show(page)
        pump(app, 0.3)
        tree.xview_moveto(1)
        pump(app, 0.1)
        capture(app, path.with_name(f"{page.lower()}-{screen}.png"))
    app.close()


def shoot(out: Path) -> None:
    from tkinter import filedialog, messagebox

    board, bridge, probe = board_devices()
    listed = [board]
    demo, image = demo_folder()
    app = demo_app(demo, listed)

    pump(app, 0.5)
    app.pages["Flash"].source.set(str(image))
    pump(app, 0.6)
    capture(app, out / "flash-idle.png")

    messagebox.askokcancel = lambda *args, **kwargs: True  # the plan is confirmed
    app.pages["Flash"].start()
    deadline = time.monotonic() + 30
    # Half-way through writing; the tool's progress line is rewritten in place.
    while not app.pages["Flash"].status.get().startswith("Program") or float(app.pages["Flash"].progress.cget("value")) < 50:
        assert time.monotonic() < deadline, app.pages["Flash"].status.get()
        pump(app, 0.05)
    capture(app, out / "flash-job.png")
    while app.context.busy:
        pump(app, 0.1)
    # The same job once more, with a board that stops answering while it is written.
    os.environ["FAKE_ESPTOOL_FAIL"] = "write-flash"
    try:
        app.pages["Flash"].start()
        while app.context.busy:
            pump(app, 0.1)
    finally:
        del os.environ["FAKE_ESPTOOL_FAIL"]
    pump(app, 0.3)
    capture(app, out / "flash-failed.png")

    listed += [bridge, probe]
    pump(app, 2.5)  # the next scan lists them all
    app.show("Devices")
    app.pages["Devices"].dev_tree.selection_set(app.pages["Devices"].dev_tree.get_children()[0])
    pump(app, 0.3)
    capture(app, out / "devices.png")

    gaps = demo / "sensor.hex"
    gaps.write_text(hex_records([(0x08000000, bytes(range(256)) * 48),
                                 (0x08010000, bytes(2048)), (0x08030000, bytes(256))]))
    app.show("Firmware Tools")
    for name, path, block in (("memory-map.png", gaps, 1),
                              ("memory-map-esp-idf.png", esp_build(demo / "weather" / "build"), 2)):
        filedialog.askopenfilename = lambda path=path, **options: str(path)
        app.pages["Firmware Tools"].analyze()
        pump(app, 0.3)
        canvas = app.pages["Firmware Tools"].fw_map.canvas
        x0, y0, x1, y1 = canvas.coords(canvas.find_withtag("block")[block])
        canvas.event_generate("<Motion>", x=int((x0 + x1) / 2), y=int((y0 + y1) / 2))
        capture(app, out / name)

    app.store.add(str(demo / "weather"), "esp32dev", "PlatformIO project",
                  "Tool reported upload success; independent verification not confirmed", 48.3,
                  str(demo / "data" / "none.log"))
    app.store.add(str(demo / "motor"), "", "CMake build",
                  f"Build complete (not flashed): {demo / 'motor' / 'tuftwillow-build'}", 12.0,
                  str(demo / "data" / "none.log"))
    app.show("History")
    app.pages["History"].sort_history("duration")
    pump(app, 0.3)
    # The failed job's Result cell is too narrow for the tool's line: a tip shows it whole.
    x, y, _width, height = app.pages["History"].hist.bbox(app.pages["History"].hist.get_children()[0], "result")
    app.pages["History"].hist.event_generate("<Motion>", x=x + 8, y=y + height // 2)
    pump(app, 0.3)
    # The tip is a window of its own: the picture is taken from the screen.
    left, top = app.winfo_rootx(), app.winfo_rooty()
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{app.winfo_width()}x{app.winfo_height()}+{left}+{top}", "+repage",
                    "+dither", "-colors", "48", "-define", "png:exclude-chunks=date,time",
                    "PNG8:" + str(out / "history.png")], check=True)
    shoot_monitor(app, board, out / "serial-monitor.png")
    shoot_monitor_hex(app, board, out / "monitor-hex.png")
    shoot_monitor_views(app, board, demo, out)
    app.close()


def shoot_boards(out: Path) -> None:
    """Each board method's Flash page, its confirmation and its finished job."""
    sys.path[:0] = [str(APP), str(APP / "tests")]
    from avr_board import Board
    from formats_support import hex_image, uf2_data
    from tuftwillow import avr
    from tuftwillow.devices import Device

    demo = Path(tempfile.gettempdir()) / "tuftwillow-boards"
    shutil.rmtree(demo, ignore_errors=True)
    demo.mkdir()
    part = avr.PARTS["atmega328p"]
    board = Board("arduino", part.signature, part.flash)
    uno = Device(board.path, "Arduino Uno", 0x2341, 0x0043, "85736313934351F0E1A1", "1-1.2")
    listed = [uno]
    os.environ.update(FAKE_PICOTOOL_FLASH=str(demo / "pico-flash.bin"))
    app = demo_app(demo, listed)
    app.context.overrides["Pico"] = str(FAKES / "picotool")
    hexed = demo / "blink" / "blink.ino.hex"
    hexed.parent.mkdir()
    hexed.write_bytes(hex_image([(0, bytes(range(256)) * 3 + bytes(162))]))
    uf2 = demo / "pico-blink" / "blink.uf2"
    uf2.parent.mkdir()
    uf2.write_bytes(uf2_data(0x10000000, bytes(range(256)) * 40))
    try:
        pump(app, 2.0)  # the first scan finds the Uno
        for name, source, port in (("avr", hexed, uno.label), ("rp2", uf2, "")):
            page = app.pages["Flash"]
            page.source.set(str(source))
            pump(app, 0.6)
            if port:
                page.port.set(port)
                page.port_selected()
            pump(app, 0.3)
            capture(app, out / f"{name}-flash.png")
            confirmed_job(app, out / f"{name}-confirm.png", out / f"{name}-done.png")
    finally:
        app.close()
        board.close()
    print(f"board screenshots in {out}")


def shoot_esp_idf(out: Path) -> None:
    """A whole ESP-IDF build in one job, and the board jobs of the Devices page."""
    demo = Path(tempfile.gettempdir()) / "tuftwillow-esp-idf"
    shutil.rmtree(demo, ignore_errors=True)
    build = demo / "weather" / "build"
    esp_build(build)
    (build / "storage.bin").write_bytes(bytes(range(256)) * 48)
    manifest = json.loads((build / "flasher_args.json").read_text())
    manifest["flash_files"]["0x110000"] = "storage.bin"
    manifest["flash_settings"] = {"flash_mode": "dio", "flash_size": "4MB", "flash_freq": "80m"}
    manifest["extra_esptool_args"] = {"chip": "esp32c5"}
    (build / "flasher_args.json").write_text(json.dumps(manifest))
    os.environ.update(FAKE_ESPTOOL_FLASH=str(demo / "flash.bin"), FAKE_ESPTOOL_DELAY="0")
    board = board_devices()[0]
    app = demo_app(demo, [board])
    try:
        pump(app, 1.0)
        page = app.pages["Flash"]
        page.source.set(str(build))
        pump(app, 0.6)
        capture(app, out / "esp-idf-flash.png")
        confirmed_job(app, out / "esp-idf-confirm.png", out / "esp-idf-done.png")
        app.show("Devices")
        devices_page = app.pages["Devices"]
        pump(app, 0.3)
        tree = devices_page.dev_tree
        tree.selection_set(next(row for row in tree.get_children()
                                if tree.set(row, "port") == board.port))
        pump(app, 0.2)
        capture(app, out / "devices-board-jobs.png")
        # The confirmation names chip and port; it is cancelled, so nothing is erased.
        app.after(500, lambda: confirmed(app, out / "devices-erase-confirm.png", "cancel"))
        devices_page.erase_flash()
        deadline = time.monotonic() + 30
        while devices_page.asking is not None or not os.path.exists(out / "devices-erase-confirm.png"):
            assert time.monotonic() < deadline
            pump(app, 0.1)
    finally:
        app.close()
    print(f"ESP-IDF screenshots in {out}")


def confirmed_job(app, confirmation: Path, done: Path) -> None:
    """Start the Flash page's job, take its confirmation, and the page once it has ended."""
    page = app.pages["Flash"]
    app.after(800, lambda: confirmed(app, confirmation))
    page.start()
    deadline = time.monotonic() + 60
    while app.context.busy:
        assert time.monotonic() < deadline, page.status.get()
        pump(app, 0.1)
    pump(app, 0.3)
    capture(app, done)


def confirmed(app, path: Path, button: str = "ok") -> None:
    """Take the confirmation dialog from the screen, then press its OK (or another button)."""
    dialog = ".__tk__messagebox"
    app.update()
    if not int(app.tk.call("winfo", "exists", dialog)) or not int(
            app.tk.call("winfo", "ismapped", dialog)):
        app.after(200, lambda: confirmed(app, path, button))  # not shown yet
        return
    x, y = (int(app.tk.call("winfo", axis, dialog)) for axis in ("rootx", "rooty"))
    width, height = (int(app.tk.call("winfo", side, dialog)) for side in ("width", "height"))
    subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                    "+dither", "-colors", "48", "-define", "png:exclude-chunks=date,time",
                    "PNG8:" + str(path)], check=True)
    app.tk.call(f"{dialog}.{button}", "invoke")


@contextlib.contextmanager
def board_terminal(board):
    """A pseudo-terminal standing in for the board's port: the board's port name is opened as
    it, so the view names the board. Gives the board's end to write to."""
    import serial

    master, slave = os.openpty()
    real = serial.Serial
    serial.Serial = lambda port, *args, **options: real(
        os.ttyname(slave) if port == board.port else port, *args, **options)
    try:
        yield master
    finally:
        serial.Serial = real
        os.close(master)
        os.close(slave)


def shoot_monitor(app, board, path: Path) -> None:
    """The Serial Monitor on a pseudo-terminal standing in for the board's port."""
    with board_terminal(board) as master:
        app.show("Serial Monitor")
        app.pages["Serial Monitor"].serial_port.set(board.label)
        app.pages["Serial Monitor"].timestamps.set(True)
        app.pages["Serial Monitor"].connect()
        boot = ["ESP-ROM:esp32c5-20240603", "rst:0x1 (POWERON),boot:0x18 (SPI_FAST_FLASH_BOOT)",
                "load:0x40800000,len:0x15f8", "entry 0x408001d0",
                "I (24) boot: ESP-IDF v5.4 2nd stage bootloader",
                "I (25) boot: chip revision: v0.1", "I (31) boot: Partition Table:"]
        boot += [f"I ({40 + n}) boot: {n:2d} {name:<10} {kind:<6} 00 {0x9000 + n * 0x6000:08x}"
                 for n, (name, kind) in enumerate((("nvs", "data"), ("phy_init", "data"),
                                                   ("factory", "app")))]
        boot += [f"I ({120 + 35 * n}) blink: LED {'on' if n % 2 else 'off'}" for n in range(40)]
        for line in boot:
            os.write(master, (line + "\r\n").encode())
            pump(app, 0.02)
        pump(app, 0.3)
        app.pages["Serial Monitor"].serial_log.yview_scroll(-12, "units")  # the user scrolls back to read
        os.write(master, b"I (1560) blink: LED on\r\n")
        pump(app, 0.4)
        capture(app, path)
        app.pages["Serial Monitor"].disconnect()


def shoot_monitor_hex(app, board, path: Path) -> None:
    """The Serial Monitor's HEX rows of a board's binary frames and text."""
    page = app.pages["Serial Monitor"]
    with board_terminal(board) as master:
        app.show("Serial Monitor")
        page.clear_serial()
        page.timestamps.set(False)
        page.serial_port.set(board.label)
        page.connect()
        page.hexmode.set(True)
        for n in range(12):
            frame = bytes([0xAA, 0x55, n, 8]) + (n * 1000).to_bytes(4, "little") + b"T=21.%dC\r\n" % n
            os.write(master, frame)
            pump(app, 0.03)
        os.write(master, "µs ✓\x00\xff\xfe".encode("utf-8", "surrogateescape"))
        pump(app, 0.4)
        capture(app, path)
        page.disconnect()
        page.hexmode.set(False)


CRASHING = """
volatile int level;
int __attribute__((noinline)) read_sensor(volatile int *p) { return *(volatile int *)0 + *p; }
int __attribute__((noinline)) sample(int n) { int s = 0; while (n--) s += read_sensor(&level); return s; }
int app_main(void) { return sample(4); }
void _start(void) { app_main(); for (;;) {} }
"""


def shoot_monitor_views(app, board, demo: Path, out: Path) -> None:
    """A panic decoded against the build's ELF (monitor-crash.png), then the plot of a sketch
    printing four series (monitor-plot.png)."""
    import math

    folder = demo / "sensor-build"
    folder.mkdir()
    (folder / "main.c").write_text(CRASHING)
    elf = folder / "sensor.elf"
    subprocess.run(["xtensa-lx106-elf-gcc", "-mlongcalls", "-g", "-O1", "-nostdlib",
                    "-Wl,-Ttext=0x400d0020", "-o", str(elf), "main.c"], cwd=folder, check=True)
    names = subprocess.run(["xtensa-lx106-elf-nm", str(elf)], check=True, capture_output=True,
                           text=True).stdout.split()
    crash, caller = (int(names[names.index(name) - 2], 16) + 6 for name in ("read_sensor", "sample"))
    monitor = app.pages["Serial Monitor"]
    with board_terminal(board) as master:
        app.context.announce("job-source", str(elf), "")
        monitor.clear_serial()
        monitor.timestamps.set(False)
        monitor.connect()
        os.write(master, ("I (31) app_init: ELF file SHA256:  "
                          + hashlib.sha256(elf.read_bytes()).hexdigest()[:9] + "...\r\n"
                          "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception "
                          "was unhandled.\r\n\r\nCore  0 register dump:\r\n"
                          f"PC      : {crash:#010x}  PS      : 0x00060730  A0      : "
                          "0x800d0046  A1      : 0x3ffb2570  \r\n"
                          "EXCVADDR: 0x00000000  LBEG    : 0x4000c2e0  LEND    : 0x4000c2f6  "
                          f"\r\n\r\n\r\nBacktrace: {crash:#010x}:0x3ffb2570 {caller:#010x}:"
                          "0x3ffb2590 0x400d0070:0x3ffb25b0 0x4008a8e1:0x3ffb25d0\r\n\r\n\r\n"
                          "ELF file SHA256: "
                          + hashlib.sha256(elf.read_bytes()).hexdigest()[:16]
                          + "\r\n\r\nRebooting...\r\n").encode())
        pump(app, 1.0)
        capture(app, out / "monitor-crash.png")
        monitor.clear_serial()
        monitor.plotting.set(True)
        monitor.plot_toggled()
        os.write(master, b"temperature humidity pressure light\r\n")
        for n in range(600):
            values = (21 + 2 * math.sin(n / 40), 45 + 8 * math.sin(n / 70 + 1),
                      10 + 3 * math.cos(n / 25), 30 * (1 + math.sin(n / 90)) / 2)
            os.write(master, (" ".join(f"{v:.2f}" for v in values) + "\r\n").encode())
            if n % 25 == 0:
                pump(app, 0.02)
        pump(app, 0.6)
        capture(app, out / "monitor-plot.png")
        monitor.disconnect()


if __name__ == "__main__":
    main()
