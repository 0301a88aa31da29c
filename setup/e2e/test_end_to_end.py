"""Setup, the installation script and the uninstaller, end to end under Wine.

The real TuftWillow-Flasher-Setup.exe runs the real install.ps1 under the Windows build of
PowerShell (behind the system's powershell.exe path), which writes the real registry entry
and the real Start-menu shortcut; the registered uninstall command then runs with its real
message boxes. Python, the launcher, the package manager and the tools are fake Windows
programs that record their arguments (fake_program.c). The cases run in file order on one
prefix: failed, partial and complete installation, then the uninstaller.
"""

from __future__ import annotations

import base64
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest
from PIL import Image

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = Path(os.environ.get("TW_BUILD_DIR", REPO / "build"))
WIN_BUILD = BUILD / "setup-win"
WORK = BUILD / "e2e"
SHOTS = Path(os.environ.get("TW_E2E_SCREENSHOTS", WORK / "screenshots"))
sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(HERE))

import winprefix  # noqa: E402
import xdisplay  # noqa: E402

sys.path.insert(0, str(REPO / "TuftWillow-Flasher"))
from tuftwillow import __version__  # noqa: E402
from tuftwillow.tools import WINGET_IDS  # noqa: E402

SETUP_CAPTION = "TuftWillow Flasher Setup"
APP_CAPTION = "TuftWillow Flasher"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TuftWillowFlasher"
TOOLS = {
    "Arduino": "arduino-cli.exe", "CMake": "cmake.exe", "Ninja": "ninja.exe", "Git": "git.exe",
    "ARM GCC": "arm-none-eabi-gcc.exe", "AVRDUDE": "avrdude.exe", "OpenOCD": "openocd.exe",
    "PlatformIO": "pio.exe", "Pico": "picotool.exe",
}
LAUNCHER_SELECTORS = ["-3.13", "-3.12", "-3.11", "-3.14", "-3"]

if sys.platform != "linux" or os.uname().machine != "x86_64":
    pytest.skip("Wine runs the x86-64 Windows build only on an x86-64 machine", allow_module_level=True)


@dataclass(frozen=True)
class Window:
    handle: str
    box: tuple[int, int, int, int]  # left, top, right, bottom in screen pixels
    texts: tuple[str, ...]  # the children's texts, in order

    @property
    def message(self) -> str:
        return max(self.texts, key=len)


@dataclass(frozen=True)
class Call:
    program: str  # full Windows path
    cwd: str
    args: tuple[str, ...]

    @property
    def name(self) -> str:
        return self.program.rsplit("\\", 1)[-1].lower()


class Machine:
    """The Wine prefix with its display, the fake programs and the steering files."""

    def __init__(self, prefix: Path, inputs: winprefix.Inputs):
        self.prefix = prefix
        self.inputs = inputs
        self.env = winprefix.wine_environment(prefix)
        self.drive = prefix / "drive_c"
        self.user = winprefix.user_folder(prefix)
        self.local = self.user / "AppData/Local"
        self.local_win = rf"C:\users\{self.user.name}\AppData\Local"
        self.root = self.local / "Programs/TuftWillow Flasher"
        self.root_win = self.local_win + r"\Programs\TuftWillow Flasher"
        self.menu = self.user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/TuftWillow Flasher"
        self.setup_log = self.local / "TuftWillow/Flasher Setup"
        self.fakes = self.drive / "tw-fake"
        # The package manager where Windows keeps it, on the user's registered search path.
        self.winget = self.local / "Microsoft/WindowsApps/winget.exe"
        self.winget_win = self.local_win + r"\Microsoft\WindowsApps\winget.exe"
        self.shots: dict[str, Path] = {}

    # --- programs -------------------------------------------------------------
    def wine(self, *args: str, timeout: float = 120) -> tuple[int, str, str]:
        return winprefix.capture([self.inputs.wine, *args], self.env, timeout)

    def start(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen([self.inputs.wine, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def install_fakes(self) -> None:
        fake = WIN_BUILD / "fake_program.exe"
        self.fakes.mkdir()
        for target in (self.drive / "windows/py.exe", self.drive / "Python313/python.exe",
                       *(self.drive / "tools" / name for name in TOOLS.values()),
                       self.drive / "tools/holder.exe"):
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(fake, target)
        for helper in ("window_probe.exe", "run_uninstall.exe"):
            shutil.copyfile(WIN_BUILD / helper, self.drive / helper)
        shutil.copyfile(WIN_BUILD / "TuftWillow-Flasher-Setup.exe", self.drive / "TuftWillow-Flasher-Setup.exe")
        Image.new("RGBA", (32, 32), (46, 125, 50, 255)).save(self.fakes / "icon.ico")
        self.winget.parent.mkdir(parents=True)
        for name, value in (("TW_FAKE_DIR", r"C:\tw-fake"),
                            ("PATH", self.local_win + r"\Microsoft\WindowsApps")):
            self.reg("add", r"HKCU\Environment", "/v", name, "/t", "REG_SZ", "/d", value, "/f")

    def steer(self, *, python: bool, winget: bool, tools: dict[str, str], exits: list[str] = ()) -> None:
        """Sets what the fake programs answer; clears the record of earlier calls."""
        for name in ("calls.log", "python.txt", "tools.txt", "exit.txt"):
            (self.fakes / name).unlink(missing_ok=True)
        if python:
            (self.fakes / "python.txt").write_text("C:\\Python313\\python.exe\r\n")
        if winget:
            shutil.copyfile(WIN_BUILD / "fake_program.exe", self.winget)
        else:
            self.winget.unlink(missing_ok=True)
        (self.fakes / "tools.txt").write_text("".join(f"{k}=C:\\tools\\{v}\n" for k, v in tools.items()))
        # The application's own table, as the real interpreter would answer from it.
        (self.fakes / "winget.txt").write_text("".join(f"{k}\t{v}\n" for k, v in WINGET_IDS.items()))
        (self.fakes / "exit.txt").write_text("".join(line + "\n" for line in exits))

    def calls(self) -> list[Call]:
        log = self.fakes / "calls.log"
        if not log.exists():
            return []
        lines = log.read_text(encoding="utf-8").splitlines()
        return [Call(parts[0], parts[1], tuple(parts[2:])) for parts in (line.split("\t") for line in lines)]

    def await_call(self, name: str, seconds: float = 60) -> None:
        """Waits until a program of that file name has recorded a run."""
        deadline = time.monotonic() + seconds
        while not any(c.name == name for c in self.calls()):
            if time.monotonic() > deadline:
                raise AssertionError(f"{name} did not run within {seconds} s")
            time.sleep(0.2)

    def reg(self, *args: str) -> str:
        code, out, err = self.wine("reg", *args)
        if code != 0:
            raise AssertionError(f"reg {args} failed: {err}")
        return out

    def uninstall_values(self) -> dict[str, tuple[str, str]] | None:
        code, out, _ = self.wine("reg", "query", UNINSTALL_KEY)
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            match = re.match(r"^ {4}(\S+) {4}(REG_\w+) {4}(.*)$", line)
            if match:
                values[match[1]] = (match[2], match[3])
        return values

    # --- windows --------------------------------------------------------------
    def window(self, cls: str, caption: str, owner: subprocess.Popen, skip: Window | None = None,
               seconds: int = 120) -> Window:
        """The first top-level window of that class and caption (other than skip) while the
        owner program runs."""
        deadline = time.monotonic() + seconds
        while True:
            ended = owner.poll()
            args = ["C:\\window_probe.exe", cls, caption, "3"] + ([skip.handle] if skip else [])
            code, out, _ = self.wine(*args)
            if code == 0:
                break
            if ended is not None:
                raise AssertionError(f"no {cls} window '{caption}': the program ended with {ended}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {cls} window '{caption}' appeared within {seconds} s")
        lines = out.splitlines()
        head = lines[0].split()
        texts = tuple(line.split("\t", 1)[1].replace("\\n", "\n") for line in lines[1:] if "\t" in line)
        return Window(head[1], tuple(int(v) for v in head[2:6]), texts)

    def press(self, key: str) -> None:
        subprocess.run(["xdotool", "key", key], check=True, timeout=30)

    def shoot(self, window: Window, name: str) -> None:
        """Keeps the window's picture as name.png, once per name."""
        if name in self.shots:
            return
        time.sleep(0.8)  # a window that has just appeared may not be painted yet
        left, top, right, bottom = window.box
        SHOTS.mkdir(parents=True, exist_ok=True)
        out = SHOTS / f"{name}.png"
        subprocess.run(["import", "-window", "root", "-crop", f"{right - left}x{bottom - top}+{left}+{top}",
                        "+repage", "+dither", "-colors", "48", "-define", "png:exclude-chunks=date,time",
                        "PNG8:" + str(out)], check=True, timeout=60)
        self.shots[name] = out


@dataclass(frozen=True)
class SetupRun:
    dialogs: list[Window]
    progress: Window
    log: str
    code: int | None  # setup's own exit code


# Setup's outcome dialogs by the start of their text, with the name of their screenshot.
OUTCOME_SHOTS = (
    ("Installation complete.", "setup-complete"),
    ("Flasher was installed, but", "setup-partial"),
    ("Open TuftWillow Flasher now?", "setup-partial-launch"),
    ("Installation could not be completed.", "setup-failed"),
)


def run_setup(machine: Machine, launch: bool = False) -> SetupRun:
    """Runs setup: Enter at the confirmation, OK on a warning, Yes or No at the launch prompt."""
    process = machine.start("C:\\TuftWillow-Flasher-Setup.exe")
    try:
        confirm = machine.window("#32770", SETUP_CAPTION, process)
        machine.shoot(confirm, "setup-confirm")
        machine.press("Return")
        progress = machine.window("Static", SETUP_CAPTION, process)
        machine.shoot(progress, "setup-progress")
        dialogs = [confirm]
        while True:
            box = machine.window("#32770", SETUP_CAPTION, process, skip=dialogs[-1], seconds=300)
            dialogs.append(box)
            machine.shoot(box, next((n for start, n in OUTCOME_SHOTS if box.message.startswith(start)),
                                    "setup-other"))
            if "&No" in box.texts:
                machine.press("Return" if launch else "n")
                break
            machine.press("Return")
            if not box.message.startswith("Flasher was installed, but"):
                break
        code = process.wait(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
    log = (machine.setup_log / "install.log").read_text(encoding="utf-8", errors="replace")
    return SetupRun(dialogs, progress, log, code)


def run_uninstall(machine: Machine, answer: str, shot: str = "") -> list[Window]:
    """Runs the registered uninstall command; answers the question with the key answer and
    the box that follows a Yes with OK, keeping its picture as shot."""
    process = machine.start("C:\\run_uninstall.exe", "TuftWillowFlasher")
    try:
        question = machine.window("#32770", APP_CAPTION, process)
        machine.shoot(question, "uninstall-confirm")
        machine.press(answer)
        boxes = [question]
        if answer != "n":
            box = machine.window("#32770", APP_CAPTION, process, skip=question)
            machine.shoot(box, shot)
            boxes.append(box)
            machine.press("Return")
        assert process.wait(timeout=120) == 0
    finally:
        if process.poll() is None:
            process.kill()
    return boxes


def read_shortcut(path: Path) -> dict[str, object]:
    """The fields of a shell link file, read by its published layout."""
    data = path.read_bytes()
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C
    flags = struct.unpack_from("<I", data, 20)[0]
    icon_index = struct.unpack_from("<i", data, 56)[0]
    at = 0x4C
    if flags & 0x01:  # target id list
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x02:  # link info: the local base path
        size, header = struct.unpack_from("<II", data, at)
        info_flags, _, base_offset = struct.unpack_from("<III", data, at + 8)
        if info_flags & 1:
            if header >= 0x24:  # the path in UTF-16 too
                start = end = at + struct.unpack_from("<I", data, at + 28)[0]
                while data[end:end + 2] != b"\0\0":
                    end += 2
                target = data[start:end].decode("utf-16-le")
            else:
                target = data[at + base_offset:data.index(b"\0", at + base_offset)].decode("latin-1")
        at += size
    fields = {}
    unicode = bool(flags & 0x80)
    for bit, name in ((0x04, "description"), (0x08, "relative"), (0x10, "working"),
                      (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            width = 2 if unicode else 1
            raw = data[at + 2:at + 2 + count * width]
            # Wine counts the terminating NUL in; Windows does not.
            fields[name] = raw.decode("utf-16-le" if unicode else "latin-1").removesuffix("\0")
            at += 2 + count * width
    return {"target": target, "icon_index": icon_index, **fields}


def uninstall_script() -> str:
    text = (REPO / "install/install.ps1").read_text()
    return re.search(r"^\$UninstallScript = @'\n(.*?)\n'@$", text, re.S | re.M)[1]


# --- the session ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def machine():
    try:
        inputs = winprefix.find_inputs(WIN_BUILD / "powershell_launcher.exe")
    except winprefix.PrefixError as missing:
        if os.environ.get("CI", "").lower() == "true":
            raise
        pytest.skip(f"cannot run: {missing}")
    started = time.monotonic()
    prefix, built = winprefix.fresh_prefix(inputs, WORK)
    print(f"prefix {'built' if built else 'copied from the cache'} in {time.monotonic() - started:.1f} s")
    display = xdisplay.start_display("1280x800x24")
    server = subprocess.Popen([inputs.wineserver, "-f", "-p"], env=winprefix.wine_environment(prefix),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        box = Machine(prefix, inputs)
        box.env["DISPLAY"] = os.environ["DISPLAY"]
        box.install_fakes()
        yield box
    finally:
        subprocess.run([inputs.wineserver, "-k"], env=winprefix.wine_environment(prefix), timeout=60)
        server.wait(timeout=60)
        display.terminate()


def test_without_python_or_package_manager_setup_reports_the_failure(machine):
    machine.steer(python=False, winget=False, tools=TOOLS)
    run = run_setup(machine)

    assert run.code == 0
    assert run.progress.texts == ("Installing TuftWillow Flasher...",
                                  "Installing programming tools and board packages.", "")
    log_path = machine.local_win + r"\TuftWillow\Flasher Setup\install.log"
    assert run.dialogs[0].message.startswith(
        f"Install TuftWillow Flasher {__version__} for your Windows account?")
    assert [d.message for d in run.dialogs[1:]] == [
        f"Installation could not be completed.\n\nexit status 1\n\nInstallation log:\n{log_path}"]
    assert run.log.splitlines()[-1] == (
        "Installation error: Python 3.11+ with Tk is required and winget is unavailable. Install Python "
        "from https://www.python.org/downloads/windows/ and run this setup again.")
    # The launcher was found by the command search and asked with every selector in turn.
    launcher = [c for c in machine.calls() if c.name == "py.exe"]
    assert [c.program.lower() for c in launcher] == ["c:\\windows\\py.exe"] * 5
    assert [c.args[0] for c in launcher] == LAUNCHER_SELECTORS
    assert not machine.root.exists()


def test_a_component_that_fails_gives_the_partial_outcome(machine):
    tools = {k: v for k, v in TOOLS.items() if k != "CMake"}
    machine.steer(python=True, winget=True, tools=tools, exits=["winget.exe\tKitware.CMake\t1"])
    run = run_setup(machine)

    log_path = machine.local_win + r"\TuftWillow\Flasher Setup\install.log"
    assert run.code == 0
    assert [d.message for d in run.dialogs[1:]] == [
        "Flasher was installed, but some components could not be installed. See the installation log:\n"
        + log_path,
        "Open TuftWillow Flasher now?"]
    winget = [c for c in machine.calls() if c.name == "winget.exe"]
    assert [c.args for c in winget] == [(
        "install", "--id", "Kitware.CMake", "--exact", "--source", "winget", "--silent",
        "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity")], run.log
    assert f"CMake : Command failed (1): {machine.winget_win}" in run.log
    missing = (machine.setup_log / "missing-components.txt").read_bytes()
    assert missing == b"\xef\xbb\xbfCMake\r\n"
    # No launch was asked for.
    assert not [c for c in machine.calls() if c.name == "pythonw.exe"]


def test_a_complete_installation_reports_success_and_starts_the_application(machine):
    machine.steer(python=True, winget=True, tools=TOOLS)
    run = run_setup(machine, launch=True)

    assert run.code == 0
    machine.await_call("pythonw.exe")  # setup does not wait for the application
    assert [d.message for d in run.dialogs[1:]] == ["Installation complete. Open TuftWillow Flasher now?"]
    assert run.log.splitlines()[-1] == "Installation complete. Open TuftWillow Flasher from the Start menu."
    assert "WARNING" not in run.log and "\x1b" not in run.log
    assert not (machine.setup_log / "missing-components.txt").exists()
    calls = machine.calls()
    assert not [c for c in calls if c.name == "winget.exe"]
    env_python = machine.root_win + r"\.venv\Scripts\python.exe"
    assert [c.args[-1] for c in calls if c.program == env_python and c.args[:2] == ("-m", "pip")] == [
        "platformio>=6,<7", "pyocd"]
    arduino = [c.args for c in calls if c.name == "arduino-cli.exe"]
    assert arduino[0] == ("core", "update-index") and [a[2] for a in arduino[1:]][-1] == "STMicroelectronics:stm32"
    assert len(arduino) == 11
    # The one launch: the windowless interpreter with the entry script, in the install root.
    launches = [c for c in calls if c.name == "pythonw.exe"]
    assert [(c.program, c.args, c.cwd.rstrip("\\")) for c in launches] == [
        (machine.root_win + r"\.venv\Scripts\pythonw.exe", (machine.root_win + r"\main.py",), machine.root_win)]


def test_the_uninstall_entry_holds_the_eight_values(machine):
    values = machine.uninstall_values()
    icon = machine.root_win + r"\assets\tuftwillow.ico"
    command = values.pop("UninstallString")
    assert values == {
        "DisplayName": ("REG_SZ", "TuftWillow Flasher"),
        "DisplayVersion": ("REG_SZ", __version__),
        "Publisher": ("REG_SZ", "TuftWillow"),
        "InstallLocation": ("REG_SZ", machine.root_win),
        "DisplayIcon": ("REG_SZ", icon),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    kind, text = command
    prefix = '"C:\\windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe" -NoProfile -WindowStyle Hidden -EncodedCommand '
    assert kind == "REG_SZ" and text.startswith(prefix)
    assert base64.b64decode(text[len(prefix):], validate=True).decode("utf-16-le") == uninstall_script()


def test_the_shortcut_starts_the_application_with_the_icon(machine):
    fields = read_shortcut(machine.menu / "TuftWillow Flasher.lnk")
    assert fields["target"].lower() == (machine.root_win + r"\.venv\Scripts\pythonw.exe").lower()
    assert fields["arguments"] == f'"{machine.root_win}\\main.py"'
    assert fields["working"] == machine.root_win
    assert fields["description"] == f"TuftWillow Flasher {__version__}"
    assert (fields["icon"], fields["icon_index"]) == (machine.root_win + r"\assets\tuftwillow.ico", 0)
    # Wine made no menu entry of its own for it in the real home.
    assert not list((Path.home() / ".local/share/applications/wine").glob("**/TuftWillow*"))


def test_the_application_files_are_in_place(machine):
    tree = REPO / "TuftWillow-Flasher"
    with zipfile.ZipFile(BUILD / "payload.zip") as payload:
        names = {n.split("/", 1)[1] for n in payload.namelist() if not n.endswith("/")}
    wanted = {n for n in names if n.split("/")[0] in (
        "main.py", "flasher.cmd", "tuftwillow", "docs", "README.md", "assets")}
    installed = {str(p.relative_to(machine.root)) for p in machine.root.rglob("*")
                 if p.is_file() and ".venv" not in p.parts}
    assert installed == wanted | {"assets/tuftwillow.ico", "assets/source.json"}
    assert (machine.root / "main.py").read_bytes() == (tree / "main.py").read_bytes()
    assert (machine.root / "assets/tuftwillow.ico").read_bytes() == (machine.fakes / "icon.ico").read_bytes()
    assert {p.name for p in (machine.root / ".venv/Scripts").iterdir()} >= {"python.exe", "pythonw.exe"}


@pytest.mark.parametrize("path", [r"C:\some path\fw.bin", r"C:\Program Files (x86)\fw (1).bin"])
def test_flasher_cmd_hands_its_arguments_to_the_environment_python(machine, path):
    """cmd.exe runs flasher.cmd from the installed folder; the environment's interpreter gets
    each argument as it was given, and its exit code comes back through the batch file."""
    machine.steer(python=True, winget=False, tools=TOOLS, exits=["python.exe\t--json\t7"])
    code, out, err = winprefix.capture([machine.inputs.wine, "cmd.exe", "/c", "flasher.cmd", "inspect",
                                        path, "--json"], machine.env, 120, cwd=machine.root)
    assert code == 7, (out, err)
    assert [(c.program, c.cwd.rstrip("\\"), c.args) for c in machine.calls()] == [
        (machine.root_win + r"\.venv\Scripts\python.exe", machine.root_win,
         ("-m", "tuftwillow", "inspect", path, "--json"))]


def snapshot(machine: Machine) -> tuple:
    files = sorted(str(p.relative_to(machine.local)) for p in machine.local.rglob("*"))
    menu = sorted(str(p.relative_to(machine.menu.parent)) for p in machine.menu.parent.rglob("*"))
    return files, menu, machine.uninstall_values()


def test_no_at_the_uninstall_question_changes_nothing(machine):
    data = machine.local / "TuftWillow/Flasher"
    data.mkdir(parents=True)
    (data / "settings.json").write_text('{"tools": {}}')
    before = snapshot(machine)
    boxes = run_uninstall(machine, "n")
    assert boxes[0].message == "Uninstall TuftWillow Flasher? Settings and programming history will be retained."
    assert snapshot(machine) == before


def test_a_locked_file_gives_the_failure_box_and_keeps_the_entry(machine):
    (machine.fakes / "hold.txt").write_text(machine.root_win + r"\main.py")
    holder = machine.start("C:\\tools\\holder.exe")
    try:
        machine.await_call("holder.exe")
        time.sleep(1)  # the record comes just before the file is opened
        boxes = run_uninstall(machine, "Return", "uninstall-failed")
    finally:
        holder.kill()
        holder.wait(timeout=60)
    assert boxes[1].message.startswith("Uninstall failed. Close Flasher and try again.\n")
    assert len(boxes[1].message.splitlines()) >= 2
    assert machine.uninstall_values() is not None
    assert (machine.menu / "TuftWillow Flasher.lnk").exists()
    assert (machine.root / "main.py").exists()


def test_yes_removes_files_shortcut_and_entry_and_keeps_the_data(machine):
    boxes = run_uninstall(machine, "Return", "uninstall-done")
    assert boxes[1].message == "TuftWillow Flasher has been uninstalled."
    assert not machine.root.exists()
    assert not machine.menu.exists()
    assert machine.uninstall_values() is None
    assert (machine.local / "TuftWillow/Flasher/settings.json").read_text() == '{"tools": {}}'
    assert (machine.setup_log / "install.log").exists()
