"""A tool's process tree: started apart from the application, and gone when its run ends.

Outside Windows the tool leads its own session and process group, and its environment
carries a mark unique to the run, so that descendants which left the group (a daemon that
started its own session) are found too. On Windows the tool runs in a job object that
kills every process in it when it is closed.
"""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import uuid
from pathlib import Path

KILL_TIMEOUT = 10
RUN_MARK = "TUFTWILLOW_RUN"


class Tree:
    """One run's process tree, from `start` to `close`."""

    def __init__(self, args, cwd: str | None) -> None:
        self.mark = uuid.uuid4().hex
        env = dict(os.environ, **{RUN_MARK: self.mark})
        if os.name == "nt":
            options = {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP
                       | subprocess.CREATE_NO_WINDOW}
        else:
            options = {"start_new_session": True}
        self.process = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        bufsize=0, **options)
        self.job = _WindowsJob(self.process) if os.name == "nt" else None

    def stop(self) -> None:
        """Stop the tool itself, if it still runs, with everything it started."""
        process = self.process
        if os.name == "nt":
            if not (self.job is not None and self.job.terminate()):
                _taskkill(process.pid)
            if process.poll() is None:
                process.terminate()
        else:
            self._kill_group()
        process.wait()

    def close(self) -> None:
        """Whatever is left of the tree goes; called once the run is over, in every case."""
        if os.name == "nt":
            if self.job is not None:
                self.job.close()
            return
        # While any member lives, the group id cannot be given to another process.
        self._kill_group()
        stop_marked(self.mark)

    def _kill_group(self) -> None:
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass  # the group has ended (a zombie leader may refuse with EPERM on some systems)


def stop_marked(mark: str) -> None:
    """SIGKILL to this user's processes whose environment holds the variable with this run's
    mark (Linux).

    Each process is held by a pidfd before its environment is read, so a process number that
    is freed and given to another process meanwhile is never signalled.
    """
    if not sys.platform.startswith("linux"):
        return
    needle = f"\0{RUN_MARK}={mark}\0".encode()
    try:
        entries = os.listdir("/proc")
    except OSError:
        return
    own_pid, own_uid = os.getpid(), os.getuid()
    for entry in entries:
        if not entry.isdigit() or int(entry) == own_pid:
            continue
        try:
            held = os.pidfd_open(int(entry))
        except OSError:
            held = None  # ended meanwhile, or a kernel before 5.3: the number has to serve
        try:
            with open(f"/proc/{entry}/environ", "rb") as handle:
                if (os.fstat(handle.fileno()).st_uid != own_uid
                        or needle not in b"\0" + handle.read() + b"\0"):
                    continue
            if held is None:
                os.kill(int(entry), signal.SIGKILL)
            else:
                signal.pidfd_send_signal(held, signal.SIGKILL)
        except OSError:
            continue  # ended meanwhile, or not ours to read or stop
        finally:
            if held is not None:
                os.close(held)


def _taskkill(pid: int) -> None:
    killer = Path(os.environ.get("SystemRoot", r"C:\Windows"), "System32", "taskkill.exe")
    if not killer.is_file():
        return
    try:
        subprocess.run([str(killer), "/PID", str(pid), "/T", "/F"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=KILL_TIMEOUT, creationflags=subprocess.CREATE_NO_WINDOW)
    except (OSError, subprocess.SubprocessError):
        pass  # the caller terminates the tool itself


class _WindowsJob:
    """A job object holding the tool; closing it kills every process still in it.

    The tool is assigned right after Popen returns, because Popen cannot start it suspended
    (it closes the thread handle that a resume would need). A process the tool starts in that
    instant stays outside the job and may outlive the run.
    """

    def __init__(self, process: subprocess.Popen) -> None:
        import ctypes
        from ctypes import wintypes

        class Limits(ctypes.Structure):  # JOBOBJECT_EXTENDED_LIMIT_INFORMATION
            _fields_ = [("PerProcessUserTimeLimit", ctypes.c_int64),
                        ("PerJobUserTimeLimit", ctypes.c_int64),
                        ("LimitFlags", wintypes.DWORD),
                        ("MinimumWorkingSetSize", ctypes.c_size_t),
                        ("MaximumWorkingSetSize", ctypes.c_size_t),
                        ("ActiveProcessLimit", wintypes.DWORD),
                        ("Affinity", ctypes.c_size_t),
                        ("PriorityClass", wintypes.DWORD),
                        ("SchedulingClass", wintypes.DWORD),
                        ("IoCounters", ctypes.c_uint64 * 6),
                        ("ProcessMemoryLimit", ctypes.c_size_t),
                        ("JobMemoryLimit", ctypes.c_size_t),
                        ("PeakProcessMemoryUsed", ctypes.c_size_t),
                        ("PeakJobMemoryUsed", ctypes.c_size_t)]

        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.CreateJobObjectW.restype = wintypes.HANDLE
        kernel32.CreateJobObjectW.argtypes = (wintypes.LPVOID, wintypes.LPCWSTR)
        kernel32.SetInformationJobObject.argtypes = (wintypes.HANDLE, ctypes.c_int,
                                                     wintypes.LPVOID, wintypes.DWORD)
        kernel32.AssignProcessToJobObject.argtypes = (wintypes.HANDLE, wintypes.HANDLE)
        kernel32.TerminateJobObject.argtypes = (wintypes.HANDLE, wintypes.UINT)
        kernel32.CloseHandle.argtypes = (wintypes.HANDLE,)
        for function in (kernel32.SetInformationJobObject, kernel32.AssignProcessToJobObject,
                         kernel32.TerminateJobObject, kernel32.CloseHandle):
            function.restype = wintypes.BOOL
        self.kernel32 = kernel32
        self.handle = kernel32.CreateJobObjectW(None, None)
        if not self.handle:
            return
        limits = Limits(LimitFlags=0x2000)  # JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
        extended_limit_information = 9
        if not (kernel32.SetInformationJobObject(self.handle, extended_limit_information,
                                                 ctypes.byref(limits), ctypes.sizeof(limits))
                and kernel32.AssignProcessToJobObject(self.handle, int(process._handle))):
            self.close()  # the tree killer serves instead

    def terminate(self) -> bool:
        return bool(self.handle) and bool(self.kernel32.TerminateJobObject(self.handle, 1))

    def close(self) -> None:
        if self.handle:
            self.kernel32.CloseHandle(self.handle)
            self.handle = None
