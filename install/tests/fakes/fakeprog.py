#!/usr/bin/python3
"""Fake programs for the installation script's tests.

Each fake is a small stub file that imports this module and calls `run` with
its role. Fakes share one sandbox folder, named by TW_FAKE_DIR: they read
"config.json" there (written by the test) and append one JSON line per call to
"calls.jsonl". Lines a fake prints for its effect start with "[fake]" so the
tests can tell them from the script's own log lines.

Command line, for the tests' own setup:
  fakeprog.py stub PATH ROLE [OPTIONS_JSON]   write a stub that runs ROLE
  fakeprog.py venv FOLDER                     lay out a virtual environment
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROBE = "import sys, tkinter, venv; assert sys.version_info >= (3,11); print(sys.executable)"

# winget package id -> the executable the resolver looks for on this system.
WINGET_TOOLS = {
    "ArduinoSA.CLI": "arduino-cli",
    "Kitware.CMake": "cmake",
    "Ninja-build.Ninja": "ninja",
    "Git.Git": "git",
    "Arm.ArmGnuToolchain": "arm-none-eabi-gcc",
    "AVRDudes.AVRDUDE": "avrdude",
    "xpack-dev-tools.openocd-xpack": "openocd",
}

# What the fake package installer leaves behind: modules for the probes and the
# icon fetcher, programs in Scripts. Programs get both the Windows name the
# script runs and the bare name the resolver looks for off Windows.
PIP_MODULES = {
    "pyserial==3.5": ("serial", "VERSION = '3.5'\n"),
    "esptool>=5,<6": ("esptool", "__version__ = '5.1.0'\n"),
    "pyelftools>=0.29,<0.33": ("elftools", "__version__ = '0.31'\n"),
    "Pillow>=11,<13": ("PIL", ""),
    "svglib>=1.5,<2": ("svglib", ""),
    "reportlab>=4,<5": ("reportlab", ""),
    "rl-renderPM>=4,<5": ("rlPyCairo", ""),
}
PIP_PROGRAMS = {
    "platformio>=6,<7": "pio",
    "pyocd": "pyocd",
}

ENV_SEEN = ("ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS", "ARDUINO_METRICS_ENABLED",
            "PLATFORMIO_SETTING_ENABLE_TELEMETRY")


def sandbox() -> Path:
    return Path(os.environ["TW_FAKE_DIR"])


def config() -> dict:
    path = sandbox() / "config.json"
    return json.loads(path.read_text(encoding="utf-8")) if path.exists() else {}


def record(role: str, args: list[str], **extra: object) -> None:
    entry = {"role": role, "prog": Path(sys.argv[0]).name, "path": sys.argv[0], "args": args, **extra}
    with open(sandbox() / "calls.jsonl", "a", encoding="utf-8") as calls:
        calls.write(json.dumps(entry) + "\n")


def write_stub(path: Path, role: str, options: dict | None = None) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        "#!/usr/bin/python3\n"
        "import sys\n"
        "sys.dont_write_bytecode = True\n"
        f"sys.path.insert(0, {str(HERE)!r})\n"
        "import fakeprog\n"
        f"fakeprog.run({role!r}, {json.dumps(options or {})!r})\n",
        encoding="utf-8")
    path.chmod(0o755)


def site_packages(venv: Path) -> Path:
    return venv / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"


def make_venv(folder: Path, pythonw: bool = True) -> None:
    """A real environment of Debian's interpreter, laid out like a Windows one."""
    scripts = folder / "Scripts"
    scripts.mkdir(parents=True, exist_ok=True)
    (folder / "pyvenv.cfg").write_text(
        "home = /usr/bin\ninclude-system-site-packages = false\n", encoding="utf-8")
    names = ["python.exe", "pythonw.exe"] if pythonw else ["python.exe"]
    for name in names:
        link = scripts / name
        if not link.exists():
            link.symlink_to("/usr/bin/python3")
    write_stub(site_packages(folder) / "pip" / "__main__.py", "pip")
    (site_packages(folder) / "pip" / "__init__.py").write_text("", encoding="utf-8")


def fail(code: int, message: str) -> None:
    print(message, file=sys.stderr)
    sys.exit(code)


def base_python(args: list[str], options: dict) -> None:
    """An installed interpreter: answers the probe and creates environments.

    Options: "passes" (default true) for the probe, "prints" to answer with
    another path than its own.
    """
    record("python", args)
    if args[:2] == ["-c", PROBE]:
        if not options.get("passes", True):
            fail(1, "ModuleNotFoundError: No module named 'tkinter'")
        print(options.get("prints") or os.path.abspath(sys.argv[0]))
    elif args[:2] == ["-m", "venv"] and len(args) == 3:
        make_venv(Path(args[2]), pythonw=not config().get("venv_without_pythonw"))
    else:
        fail(2, f"fake python: unexpected arguments {args}")


def launcher(args: list[str], options: dict) -> None:
    """py.exe: hands the rest of the command to the interpreter a selector names."""
    record("launcher", args)
    target = options.get(args[0]) if args else None
    if target is None:
        fail(103, "No suitable Python runtime found")
    sys.exit(subprocess.run([target, *args[1:]]).returncode)


def winget(args: list[str], options: dict) -> None:
    record("winget", args)
    settings = config()
    package = args[args.index("--id") + 1]
    if package in settings.get("winget_hang", []):
        time.sleep(600)
    if package in settings.get("winget_fail", []):
        fail(7, f"fake winget: installing {package} failed")
    print(f"[fake] winget installed {package}")
    if package in settings.get("winget_no_exe", []):
        return
    local = Path(os.environ["LOCALAPPDATA"])
    if package == "Python.Python.3.13":
        write_stub(local / "Programs" / "Python" / "Python313" / "python.exe", "python")
    else:
        write_stub(local / "Microsoft" / "WinGet" / "Links" / WINGET_TOOLS[package], "tool")


def pip(args: list[str], options: dict) -> None:
    """`python -m pip` inside a fake environment."""
    record("pip", args)
    settings = config()
    requirements = args[2:] if args[:2] == ["install", "--disable-pip-version-check"] else []
    if not requirements:
        fail(2, f"fake pip: unexpected arguments {args}")
    for requirement in requirements:
        if requirement in settings.get("pip_hang", []):
            time.sleep(600)
        if requirement in settings.get("pip_fail", []):
            fail(1, f"ERROR: No matching distribution found for {requirement}")
    site = Path(sys.argv[0]).resolve().parent.parent  # -m pip: argv[0] is pip/__main__.py
    scripts = Path(sys.executable).parent
    for requirement in requirements:
        if requirement in settings.get("pip_no_effect", []):
            continue
        if requirement in PIP_MODULES:
            name, source = PIP_MODULES[requirement]
            (site / name).mkdir(exist_ok=True)
            (site / name / "__init__.py").write_text(source, encoding="utf-8")
        if requirement in PIP_PROGRAMS:
            base = PIP_PROGRAMS[requirement]
            write_stub(scripts / f"{base}.exe", "tool")
            write_stub(scripts / base, "tool")
        print(f"[fake] pip installed {requirement}")


def tool(args: list[str], options: dict) -> None:
    """A development tool (arduino-cli, pio, ...): records and succeeds."""
    record("tool", args, env={name: os.environ.get(name) for name in ENV_SEEN})
    call = " ".join([Path(sys.argv[0]).name, *args])
    if call in config().get("hang_calls", []):
        time.sleep(600)
    if call in config().get("fail_calls", []):
        fail(3, f"fake tool: {call} failed")
    print(f"[fake] {call}")


def fetcher(args: list[str], options: dict) -> None:
    """packaging/fetch_brand.py: the offered icon decides what it needs."""
    import importlib.util

    record("fetcher", args, pid=os.getpid())
    if config().get("fetcher_hangs"):
        time.sleep(600)
    offered = config().get("icon", "ico")
    needs = {"ico": [], "png": ["PIL"], "svg": ["PIL", "svglib"], "none": None}[offered]
    missing = None if needs is None else [m for m in needs if importlib.util.find_spec(m) is None]
    if needs is None or missing:
        fail(1, "Official website icon unavailable. Download the original icon manually and run: "
                "python packaging/fetch_brand.py PATH_TO_ICON. No substitute icon will be generated.")
    assets = Path(sys.argv[0]).resolve().parent.parent / "assets"
    assets.mkdir(exist_ok=True)
    (assets / "tuftwillow.ico").write_bytes(f"ico from {offered}".encode())
    if offered != "ico":
        (assets / "tuftwillow.png").write_bytes(f"png from {offered}".encode())
    source = f"https://tuftwillow.com/favicon.{offered}"
    (assets / "source.json").write_text(json.dumps({"source": source}, indent=2), encoding="utf-8")
    print(f"[fake] TuftWillow icon prepared from {source}")


ROLES = {"python": base_python, "launcher": launcher, "winget": winget, "pip": pip,
         "tool": tool, "fetcher": fetcher}


def run(role: str, options_json: str) -> None:
    ROLES[role](sys.argv[1:], json.loads(options_json))


def main(argv: list[str]) -> int:
    if argv[0] == "stub":
        write_stub(Path(argv[1]), argv[2], json.loads(argv[3]) if len(argv) > 3 else None)
    elif argv[0] == "venv":
        make_venv(Path(argv[1]))
    else:
        raise SystemExit(f"unknown command {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
