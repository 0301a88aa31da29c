"""A Wine prefix in which setup runs the installation script under a Windows PowerShell.

The prefix is built once per set of inputs (Wine, the PowerShell tool, the Windows .NET
runtime packages, the launcher and this file) and kept as a base; every run starts from a
fresh copy of that base.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

PWSH_VERSION = "7.6.9"
RUNTIME_VERSION = "10.0.14"
RUNTIME_PACKAGES = ("microsoft.netcore.app.runtime.win-x64",
                    "microsoft.windowsdesktop.app.runtime.win-x64")
# Shell folders that Wine links to the real home by default; here they stay in the prefix.
SHELL_FOLDERS = ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Templates")
ENVIRONMENT = {
    # .NET 10 under Wine 8 fails inside Expand-Archive ("Internal CLR error") with W^X on.
    "DOTNET_EnableWriteXorExecute": "0",
    "NO_COLOR": "1",
    "POWERSHELL_TELEMETRY_OPTOUT": "1",
    "POWERSHELL_UPDATECHECK": "Off",
}


class PrefixError(RuntimeError):
    """The prefix could not be made; the text says what is missing."""


@dataclass(frozen=True)
class Inputs:
    wine: str
    wineserver: str
    launcher: Path  # the mingw PowerShell launcher
    pwsh_folder: Path  # the Windows build inside the PowerShell .NET tool
    runtimes: tuple[Path, ...]  # runtimes/win-x64 of each runtime package

    def key(self) -> str:
        digest = hashlib.sha256()
        version = subprocess.run([self.wine, "--version"], capture_output=True, text=True).stdout
        for part in (version, PWSH_VERSION, RUNTIME_VERSION, str(self.pwsh_folder),
                     *map(str, self.runtimes)):
            digest.update(part.encode() + b"\0")
        for path in (self.launcher, Path(__file__)):
            digest.update(path.read_bytes())
        return digest.hexdigest()


def find_inputs(launcher: Path) -> Inputs:
    wine = shutil.which("wine")
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    if not wine or not Path(wineserver).exists():
        raise PrefixError("Wine is not installed (see scripts/bootstrap)")
    store = Path.home() / ".dotnet/tools/.store/powershell" / PWSH_VERSION / "powershell" / PWSH_VERSION
    pwsh = store / "tools/net10.0/any/win"
    if not (pwsh / "pwsh.exe").is_file():
        raise PrefixError(f"the Windows build of PowerShell {PWSH_VERSION} is missing in {pwsh}")
    packages = Path(os.environ.get("NUGET_PACKAGES", Path.home() / ".nuget/packages"))
    runtimes = tuple(packages / name / RUNTIME_VERSION / "runtimes/win-x64" for name in RUNTIME_PACKAGES)
    for folder in runtimes:
        if not folder.is_dir():
            raise PrefixError(f"the .NET runtime package {folder.parents[1].name} {RUNTIME_VERSION} "
                              "is missing (see scripts/bootstrap)")
    if not launcher.is_file():
        raise PrefixError(f"the PowerShell launcher {launcher} has not been built")
    return Inputs(wine, wineserver, launcher, pwsh, runtimes)


def wine_environment(prefix: Path, **extra: str) -> dict[str, str]:
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mshtml=;winemenubuilder.exe=d")
    env.update(extra)
    return env


def capture(args: list[str], env: dict[str, str], timeout: float = 120,
            cwd: Path | None = None) -> tuple[int, str, str]:
    """Exit code, output and error output of a program. The streams are files, not pipes: a
    Wine helper that the program starts keeps them open after it has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=timeout, cwd=cwd).returncode
        out.seek(0)
        err.seek(0)
        return code, out.read().decode("utf-8", errors="replace"), err.read().decode(errors="replace")


def run(args: list[str], env: dict[str, str], timeout: float = 120) -> str:
    code, out, err = capture(args, env, timeout)
    if code != 0:
        raise PrefixError(f"{args} failed ({code}): {err}")
    return out


def user_folder(prefix: Path) -> Path:
    users = [p for p in (prefix / "drive_c/users").iterdir() if p.name != "Public"]
    if len(users) != 1:
        raise PrefixError(f"expected one user profile in {prefix}, found {users}")
    return users[0]


def link_tree(target: Path, sources: list[Path]) -> None:
    """target holds a link to every entry of every source folder."""
    target.mkdir(parents=True, exist_ok=True)
    for source in sources:
        for entry in source.iterdir():
            (target / entry.name).symlink_to(entry)


def build(inputs: Inputs, base: Path) -> None:
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    # No Mono and no Gecko: their install prompts would wait for ever.
    env = wine_environment(base, WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    try:
        run([inputs.wine, "wineboot", "-i"], env, timeout=300)
        user = user_folder(base)
        for name in SHELL_FOLDERS:
            folder = user / name
            if folder.is_symlink():
                folder.unlink()
            folder.mkdir(exist_ok=True)
        # The CLR's own images need the system's mscoree from here on: no override for it.
        env = wine_environment(base)
        settings = [
            (r"HKCU\Software\Wine", "Version", "REG_SZ", "win10"),
            (r"HKCU\Software\Wine\DllOverrides", "winemenubuilder.exe", "REG_SZ", ""),
            # Unmanaged windows: message boxes behave without a window manager.
            (r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ", "N"),
            *((r"HKCU\Environment", name, "REG_SZ", value) for name, value in ENVIRONMENT.items()),
        ]
        for key, name, kind, value in settings:
            run([inputs.wine, "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"], env)
        # A Windows dotnet root: host resolver and the two shared frameworks, linked from the
        # runtime packages; PowerShell's own folder linked as it is.
        programs = base / "drive_c/Program Files"
        netcore, desktop = inputs.runtimes
        (programs / f"dotnet/host/fxr/{RUNTIME_VERSION}").mkdir(parents=True)
        (programs / f"dotnet/host/fxr/{RUNTIME_VERSION}/hostfxr.dll").symlink_to(netcore / "native/hostfxr.dll")
        link_tree(programs / f"dotnet/shared/Microsoft.NETCore.App/{RUNTIME_VERSION}",
                  [netcore / "lib/net10.0", netcore / "native"])
        link_tree(programs / f"dotnet/shared/Microsoft.WindowsDesktop.App/{RUNTIME_VERSION}",
                  [desktop / "lib/net10.0", desktop / "native"])
        (programs / "PowerShell").mkdir(parents=True, exist_ok=True)
        (programs / "PowerShell/7").symlink_to(inputs.pwsh_folder)
        # Wine's own powershell.exe is a stub that does nothing.
        shutil.copyfile(inputs.launcher,
                        base / "drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe")
    finally:
        subprocess.run([inputs.wineserver, "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def fresh_prefix(inputs: Inputs, folder: Path) -> tuple[Path, bool]:
    """A new prefix in folder/prefix, copied from the base for these inputs; made first when
    there is none. Returns the prefix and whether the base was built in this call."""
    base, stamp, prefix = folder / "base", folder / "base.key", folder / "prefix"
    key = inputs.key()
    built = not (stamp.is_file() and stamp.read_text() == key and base.is_dir())
    if built:
        stamp.unlink(missing_ok=True)
        build(inputs, base)
        stamp.write_text(key)
    if prefix.exists():
        shutil.rmtree(prefix)
    subprocess.run(["cp", "-a", str(base), str(prefix)], check=True)
    return prefix, built
